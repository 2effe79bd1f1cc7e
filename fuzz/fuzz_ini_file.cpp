// Any file content: the INI reader never overruns, and every lookup stays within its buffer.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/ini_file.h"
#include "core/settings.h"

// Writes the input to a file, loads that by path, looks up four keys and finally reads the client
// settings from it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The process ID keeps fuzzers running in parallel off each other's file.
  static const std::string path = "/tmp/shd-fuzz-ini-" + std::to_string(::getpid()) + ".ini";
  FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);

  CIniFile ini;
  ini.Load(path.c_str());
  char buffer[16];
  for (const char *key : {"SRV_ADDR", "a", "", "k"}) {
    std::memset(buffer, 0x5A, sizeof buffer);
    int32_t n = ini.GetString("SHDCli", key, "default", buffer, 8);
    // Only 8 of the 16 bytes are offered: "default" just fits with n = 7 and its zero at index 7,
    // so index 8 must keep its 0x5A.
    if (n < 0 || n > 7 || buffer[n] != '\0' || buffer[8] != 0x5A) __builtin_trap();
    ini.GetInt("SHDCli", key, -1);
  }
  CClientSettings::Read(path);
  return 0;
}
