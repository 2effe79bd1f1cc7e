// Reader of INI files: "[section]" headers, then "key = value" lines, in UTF-8 or UTF-16 LE. Names compare
// without regard to ASCII letter case; the first section and the first key of a name win; ";" starts a
// comment only at the start of a line. The file is read once and never written. Not thread-safe: it is made,
// used and dropped by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CIniKey {
 public:
  CIniKey(std::string name, std::string value) : m_sName(std::move(name)), m_sValue(std::move(value)) {}
  const std::string &GetName() const { return m_sName; }
  const std::string &GetValue() const { return m_sValue; }

 private:
  std::string m_sName;
  std::string m_sValue;
};

class CIniSection {
 public:
  explicit CIniSection(std::string name) : m_sName(std::move(name)) {}
  const std::string &GetName() const { return m_sName; }
  void AddKey(CIniKey key) { m_Keys.push_back(std::move(key)); }
  // The first key of that name, or nullptr.
  const CIniKey *FindKey(const char *name) const;

 private:
  std::string m_sName;
  std::vector<CIniKey> m_Keys;
};

class CIniFile {
 public:
  CIniFile() = default;

  // Reads the file; true when it was read to its end. A null or empty path, or a file that cannot
  // be opened, gives false and no sections. The file is UTF-8 (or other 8-bit text), with or
  // without a UTF-8 byte order mark, or UTF-16 LE with byte order mark, read as UTF-8. Any other
  // file (UTF-16 BE, UTF-32, zero bytes without byte order mark) gives false and no sections, and
  // one line "Settings file '<path>' not understood (...)" on the debugger output (standard error),
  // whether the log is on or not.
  bool Load(const char *path);
  // The first section of that name, or nullptr.
  const CIniSection *FindSection(const char *name) const;
  // Copies the value (or the default, "" for a null default) into buffer, quotes and outer blanks
  // removed, cut to size - 1 characters; returns the characters written. Size below 2: 0, buffer
  // untouched.
  int32_t GetString(const char *section, const char *key, const char *defaultValue, char *buffer,
                    int32_t size) const;
  // The leading decimal digits of the value (0 when there are none, never negative; a run above
  // INT32_MAX gives INT32_MAX); the default only when the section or key is missing.
  int32_t GetInt(const char *section, const char *key, int32_t defaultValue) const;

 private:
  // Splits the decoded text into lines and sections.
  void Parse(const std::string &text);

  std::string m_sPath;
  std::vector<CIniSection> m_Sections;
};
