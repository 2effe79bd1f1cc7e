#include "core/ini_file.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

// Lines are read in pieces of at most this many bytes, terminating zero included (as a line-reading
// function with a buffer of this size reads them): a longer line arrives as several pieces and
// each piece counts as a line of its own.
constexpr int kLineBufferSize = 4096;

// ASCII-only case folding: the names of a configuration file must not change meaning with the
// application's locale.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(const std::string &a, const char *b) {
  size_t i = 0;
  for (; i < a.size(); ++i) {
    if (b[i] == '\0' || FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return b[i] == '\0';
}

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

std::string TrimBlanksAndTabs(const std::string &text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlankOrTab(text[begin])) ++begin;
  while (end > begin && IsBlankOrTab(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

void AppendUtf8(char32_t c, std::string &out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 LE units (without the byte order mark) as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf8OfUtf16Le(const std::string &bytes, size_t begin) {
  std::string out;
  out.reserve(bytes.size() - begin);
  auto unit = [&bytes](size_t at) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[at]) |
                                 (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  for (size_t i = begin; i + 1 < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 &&
        unit(i + 2) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(c, out);
  }
  return out;
}

// UTF-8 as UTF-16 (the form of the debugger output); a byte that starts no valid sequence becomes
// U+FFFD.
std::u16string Utf16OfUtf8(const std::string &text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80           ? 1
                          : (lead >> 5) == 0x6  ? 2
                          : (lead >> 4) == 0xE  ? 3
                          : (lead >> 3) == 0x1E ? 4
                                                : 0;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool valid = length > 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    static const char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!valid || c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += length;
  }
  return out;
}

bool StartsWith(const std::string &bytes, const char *prefix, size_t length) {
  return bytes.size() >= length && bytes.compare(0, length, prefix, length) == 0;
}

// The file's bytes as the 8-bit text that the reader parses: UTF-8 (a byte order mark dropped),
// other 8-bit text as it is, UTF-16 LE with byte order mark converted to UTF-8. Returns null, or
// what made the file unreadable (text then left empty).
const char *DecodeSettingsText(const std::string &bytes, std::string &text) {
  text.clear();
  if (StartsWith(bytes, "\xFF\xFE\0\0", 4) || StartsWith(bytes, "\0\0\xFE\xFF", 4)) return "UTF-32";
  if (StartsWith(bytes, "\xFE\xFF", 2)) return "UTF-16 big-endian";
  if (StartsWith(bytes, "\xFF\xFE", 2)) {
    if (bytes.size() % 2 != 0) return "UTF-16 with an odd number of bytes";
    text = Utf8OfUtf16Le(bytes, 2);
    if (text.find('\0') != std::string::npos) {
      text.clear();
      return "a zero character";
    }
    return nullptr;
  }
  // Without a byte order mark a zero byte means UTF-16 or UTF-32 text, or no text at all.
  if (bytes.find('\0') != std::string::npos)
    return "zero bytes, as in UTF-16 or UTF-32 without byte order mark";
  text = StartsWith(bytes, "\xEF\xBB\xBF", 3) ? bytes.substr(3) : bytes;
  return nullptr;
}

}  // namespace

const CIniKey *CIniSection::FindKey(const char *name) const {
  if (name == nullptr) return nullptr;
  for (const CIniKey &key : m_Keys) {
    if (EqualsIgnoringAsciiCase(key.GetName(), name)) return &key;
  }
  return nullptr;
}

bool CIniFile::Load(const char *path) {
  if (path == nullptr) return false;
  m_Sections.clear();
  m_sPath = path;
  if (m_sPath.empty()) return false;

  // Not inherited by a program that another thread of the host starts meanwhile.
  std::FILE *file = platform::OpenFileForReading(path);
  if (file == nullptr) return false;
  std::string bytes;
  char chunk[kLineBufferSize];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, n);
  bool bReadToEnd = std::ferror(file) == 0;
  std::fclose(file);

  std::string text;
  const char *problem = DecodeSettingsText(bytes, text);
  if (problem != nullptr) {
    // LOG is in the very file that cannot be read, so this line does not wait for the log.
    platform::DebugOutput(Utf16OfUtf8("Settings file '" + m_sPath + "' not understood (" + problem +
                                      "): every setting keeps its default. It is read as UTF-8, with or "
                                      "without byte order mark, or as UTF-16 LE with byte order mark"));
    return false;
  }
  Parse(text);
  return bReadToEnd;
}

void CIniFile::Parse(const std::string &text) {
  // The section being filled is kept aside and appended once complete, so that the order of the
  // sections is the order of their headers in the file.
  bool bSectionOpen = false;
  CIniSection openSection{std::string()};
  size_t next = 0;
  while (next < text.size()) {
    // One read of a line-reading function: up to and including the next line feed, at most
    // kLineBufferSize - 1 bytes.
    constexpr size_t kMaxPiece = kLineBufferSize - 1;
    size_t end = text.find('\n', next);
    end = end == std::string::npos ? text.size() : end + 1;
    if (end - next > kMaxPiece) end = next + kMaxPiece;
    size_t length = end - next;
    const char *piece = text.data() + next;
    next = end;
    while (length > 0 && (piece[length - 1] == '\n' || piece[length - 1] == '\r')) --length;
    std::string line = TrimBlanksAndTabs(std::string(piece, length));
    if (line.empty() || line[0] == ';') continue;

    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      if (bSectionOpen) m_Sections.push_back(std::move(openSection));
      openSection = CIniSection(line.substr(1, line.size() - 2));
      bSectionOpen = true;
      continue;
    }
    if (!bSectionOpen) continue;

    size_t equals = line.find('=');
    if (equals == std::string::npos) {
      openSection.AddKey(CIniKey(line, std::string()));
    } else {
      openSection.AddKey(
          CIniKey(TrimBlanksAndTabs(line.substr(0, equals)), TrimBlanksAndTabs(line.substr(equals + 1))));
    }
  }
  if (bSectionOpen) m_Sections.push_back(std::move(openSection));
}

const CIniSection *CIniFile::FindSection(const char *name) const {
  if (name == nullptr) return nullptr;
  for (const CIniSection &section : m_Sections) {
    if (EqualsIgnoringAsciiCase(section.GetName(), name)) return &section;
  }
  return nullptr;
}

int32_t CIniFile::GetString(const char *section, const char *key, const char *defaultValue, char *buffer,
                            int32_t size) const {
  if (buffer == nullptr || size < 2) return 0;

  const CIniSection *found = FindSection(section);
  const CIniKey *foundKey = found != nullptr ? found->FindKey(key) : nullptr;
  std::string candidate;
  if (foundKey != nullptr)
    candidate = foundKey->GetValue();
  else if (defaultValue != nullptr)
    candidate = defaultValue;

  // One pair of surrounding quotes goes; a lone quote character is a pair that overlaps itself.
  if (!candidate.empty() && (candidate.front() == '\'' || candidate.front() == '"') &&
      candidate.back() == candidate.front()) {
    candidate = candidate.size() >= 2 ? candidate.substr(1, candidate.size() - 2) : std::string();
  }
  size_t begin = candidate.find_first_not_of(' ');
  if (begin == std::string::npos) {
    candidate.clear();
  } else {
    size_t end = candidate.find_last_not_of(' ');
    candidate = candidate.substr(begin, end - begin + 1);
  }

  size_t count = candidate.size();
  if (count > static_cast<size_t>(size) - 1) count = static_cast<size_t>(size) - 1;
  std::memcpy(buffer, candidate.data(), count);
  buffer[count] = '\0';
  return static_cast<int32_t>(count);
}

int32_t CIniFile::GetInt(const char *section, const char *key, int32_t defaultValue) const {
  const CIniSection *found = FindSection(section);
  const CIniKey *foundKey = found != nullptr ? found->FindKey(key) : nullptr;
  if (foundKey == nullptr) return defaultValue;

  // Only the leading digits count; a run too large for the result saturates at INT32_MAX rather
  // than wrapping to a small or negative number.
  int64_t value = 0;
  for (char c : foundKey->GetValue()) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return INT32_MAX;
  }
  return value > 0 ? static_cast<int32_t>(value) : 0;
}
