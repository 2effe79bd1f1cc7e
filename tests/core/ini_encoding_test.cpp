// The encodings of a settings file that the reader understands (UTF-8 with or without byte order
// mark, UTF-16 LE with byte order mark, as editors on Windows save them) and the ones it refuses
// with one line on the debugger output. Built for Linux and for Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/ini_file.h"
#ifdef _WIN32
#include "debug_output_capture.h"
using COutputCapture = CDebugOutputCapture;
#else
#include "fixtures/stderr_capture.h"
using COutputCapture = CStderrCapture;
#endif

namespace {

namespace fs = std::filesystem;

// A folder of its own under the temporary folder, removed with its files.
class CScratchFolder {
 public:
  CScratchFolder() {
    std::random_device random;
    // create_directory returns false without an error when the name already exists, so a clash
    // just draws another number. After 100 failed attempts m_path stays empty, which IsValid()
    // reports.
    for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
      fs::path candidate = fs::temp_directory_path() / ("shd-ini-encoding-" + std::to_string(random()));
      std::error_code error;
      if (fs::create_directory(candidate, error)) m_path = candidate;
    }
  }
  ~CScratchFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!m_path.empty()) fs::remove_all(m_path, ignored);
  }
  // Check this before Write(): with an empty m_path the file would land in the current directory.
  bool IsValid() const { return !m_path.empty(); }
  std::string Write(const std::string &name, const std::string &bytes) const {
    const fs::path path = m_path / name;
    // Binary mode keeps Windows from expanding each 0x0A byte, which would shift the UTF-16 cases.
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

 private:
  fs::path m_path;
};

// The same text as kText8; U+1F600 takes two units here, D83D DE00, and four bytes there.
const char16_t kText16[] = u"; settings\r\n[SHDCli]\r\nSRV_ADDR=h\u00e9 \U0001F600\r\nLOG=1\r\n";
const char kText8[] = "; settings\r\n[SHDCli]\r\nSRV_ADDR=h\xC3\xA9 \xF0\x9F\x98\x80\r\nLOG=1\r\n";
const char kValue8[] = "h\xC3\xA9 \xF0\x9F\x98\x80";

std::string Utf16(bool bigEndian) {
  std::string bytes;
  for (const char16_t *p = kText16; *p != 0; ++p) {
    // For U+00E9 low is E9 and high is 00: little endian writes E9 00, big endian 00 E9.
    const char low = static_cast<char>(*p & 0xFF);
    const char high = static_cast<char>(*p >> 8);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  }
  return bytes;
}

std::string Utf32Le() {
  std::string bytes;
  for (const char16_t *p = kText16; *p != 0; ++p)
    bytes += std::string(1, static_cast<char>(*p)) + std::string(3, '\0');
  return bytes;
}

TEST(IniEncodingTest, UnderstoodAndRefusedEncodings) {
  struct Case {
    const char *name;
    std::string bytes;
    bool understood;
  };
  // The UTF-32 LE mark starts with the UTF-16 LE one, FF FE, so those two bytes alone don't settle
  // the encoding. Its explicit length of 4 keeps the two zero bytes, at which a plain literal
  // would end.
  const Case cases[] = {
      {"UTF-8 without byte order mark", kText8, true},
      {"UTF-8 with byte order mark", "\xEF\xBB\xBF" + std::string(kText8), true},
      {"UTF-16 LE with byte order mark", "\xFF\xFE" + Utf16(false), true},
      {"UTF-16 BE with byte order mark", "\xFE\xFF" + Utf16(true), false},
      {"UTF-16 LE without byte order mark", Utf16(false), false},
      {"UTF-16 LE with an odd number of bytes", "\xFF\xFE" + Utf16(false) + "x", false},
      {"UTF-32 LE with byte order mark", std::string("\xFF\xFE\0\0", 4) + Utf32Le(), false},
  };
  CScratchFolder folder;
  ASSERT_TRUE(folder.IsValid());
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.Write("s" + std::to_string(index++) + ".ini", c.bytes);
    CIniFile ini;
    // Capturing starts just before Load and stops right after it, so the output checked below is
    // that of Load alone.
    COutputCapture capture;
    ASSERT_TRUE(capture.IsValid());
    const bool loaded = ini.Load(path.c_str());
    const std::string output = capture.Stop();
    char value[64];
    ini.GetString("SHDCli", "SRV_ADDR", "default", value, sizeof value);
    if (c.understood) {
      EXPECT_TRUE(loaded);
      EXPECT_STREQ(kValue8, value);
      EXPECT_EQ(1, ini.GetInt("SHDCli", "LOG", 0));
      EXPECT_EQ("", output);
    } else {
      EXPECT_FALSE(loaded);
      // A refused file must leave no section behind, so the lookup above falls back to its
      // default.
      EXPECT_EQ(nullptr, ini.FindSection("SHDCli"));
      EXPECT_STREQ("default", value);
      EXPECT_NE(std::string::npos, output.find("Settings file '" + path + "' not understood")) << output;
      EXPECT_EQ(1, std::count(output.begin(), output.end(), '\n')) << output;
    }
  }
}

}  // namespace
