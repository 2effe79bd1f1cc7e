#include "core/ini_file.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

// Lines are read in pieces of at most this many bytes, terminating zero included: a longer line
// arrives as several pieces and each piece counts as a line of its own.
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

  // The section being filled is kept aside and appended once complete, so that the order of the
  // sections is the order of their headers in the file.
  bool bSectionOpen = false;
  CIniSection openSection{std::string()};
  char buffer[kLineBufferSize];
  while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
    size_t length = std::strlen(buffer);
    if (length == 0) continue;
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) --length;
    std::string line = TrimBlanksAndTabs(std::string(buffer, length));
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
  bool bReadToEnd = std::ferror(file) == 0;
  std::fclose(file);
  return bReadToEnd;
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
