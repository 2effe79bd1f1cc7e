// The library's settings, read once from SHDCli.ini beside the library file.
#pragma once

#include <cstdint>
#include <string>

struct CClientSettings {
  std::string sServerAddress = "127.0.0.1";  // SRV_ADDR
  uint32_t uiServerPort = 55000;             // SRV_PORT; 0 when it does not start with a number
  int32_t iServerTimeout = 500;              // SRV_TO, seconds (connect, send and receive)
  int32_t iRetryCount = 0;                   // CLI_RETRY
  int32_t iKeepAlive = 1;                    // CLI_KEEP_ALIVE; exactly 1 switches it on
  int32_t iThreadWaitEndTimeout = 5000;      // THREAD_WAITEND_NB_MS_TIMEOUT, milliseconds
  int32_t iLog = 0;                          // LOG; not 0 switches the log on
  std::string sListenerAddress = "127.0.0.1";  // CLI_ADDR
  // CLI_PORT; a value that does not start with a number gives 0, which lets the system choose
  // any free port for the listener.
  uint32_t uiListenerPort = 55001;
  int32_t iWithSSL = 1;                      // WITH_SSL
  int32_t iCompressionLevel = 1;             // COMPRESSION_LEVEL
  int32_t iListenerTimeout = 1;              // CLI_TO, seconds (accept time-out)
  std::string sKeyPassword;                  // SSL_KEY_PASSWORD
  std::string sCAFile;                       // SSL_CA_FILE

  // Reads section "SHDCli" of the file; a missing file, section or key leaves the defaults.
  static CClientSettings Read(const std::string &iniPath);
  // SHDCli.ini in the folder of the module path; "SHDCli.ini" (current folder) without a folder.
  static std::string ConfigPathFor(const std::string &modulePath);
  // "%u" conversion: blanks skipped, an optional sign, then digits; 0 when no digit follows.
  static uint32_t ParsePort(const char *text);
};
