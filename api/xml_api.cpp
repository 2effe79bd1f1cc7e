// XML subtrees: fetch, add, replace, and their dump to and reload from a local file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/api_frame.h"

using namespace api;

namespace {

uint32_t SetXml(uint32_t callerId, const char *parentPath, const char *xml) {
  return Run([&]() -> uint32_t {
    if (callerId == 0 || !IsName(parentPath) || !IsName(xml)) return kInvalidArgument;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) { return c.SetXMLDataTree(parentPath, xml); });
  });
}

// Writes all bytes; false on any error.
bool WriteAll(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A dump file is replaced only once its new content is complete: the text goes to a temporary
// file beside it, which is renamed over the target after it was written, flushed and closed
// without error. On any failure the temporary file is removed and an earlier dump stays as it was.
// A symbolic link is written through (its target is replaced), and an existing target that is not
// a regular file (a device, a pipe) is written in place, since it cannot be replaced.
class CDumpFile {
 public:
  // False when the file cannot be created or opened.
  bool Create(const std::string &target) {
    m_sTarget = target;
    struct stat existing;
    bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
      m_fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      return m_fd >= 0;
    }
    if (exists) {
      char *resolved = ::realpath(target.c_str(), nullptr);
      if (resolved != nullptr) {
        m_sTarget = resolved;
        std::free(resolved);
      }
    }
    std::random_device random;
    for (int attempt = 0; attempt < 16 && m_fd < 0; ++attempt) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, ".~%06x", static_cast<unsigned>(random()) & 0xFFFFFFu);
      m_sTemp = m_sTarget + suffix;
      m_fd = ::open(m_sTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (m_fd < 0 && errno != EEXIST) break;
    }
    if (m_fd < 0) {
      m_sTemp.clear();
      return false;
    }
    if (exists) {
      // The new file keeps the old one's permissions and, where allowed, its owner.
      ::fchmod(m_fd, existing.st_mode & 07777);
      if (::fchown(m_fd, existing.st_uid, existing.st_gid) != 0) {
      }
    }
    return true;
  }

  // Each line feed of the text is written as a carriage return and a line feed.
  bool Write(const std::string &text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32 + 16);
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return WriteAll(m_fd, out.data(), out.size());
  }

  bool Commit() {
    bool ok = m_sTemp.empty() || ::fsync(m_fd) == 0;
    ok = ::close(m_fd) == 0 && ok;
    m_fd = -1;
    if (m_sTemp.empty()) return ok;  // written in place
    if (ok && std::rename(m_sTemp.c_str(), m_sTarget.c_str()) == 0) {
      m_sTemp.clear();
      return true;
    }
    return false;
  }

  ~CDumpFile() {
    if (m_fd >= 0) ::close(m_fd);
    if (!m_sTemp.empty()) ::unlink(m_sTemp.c_str());
  }

 private:
  std::string m_sTarget;
  std::string m_sTemp;
  int m_fd = -1;
};

// Largest reload file: the size of the largest answer a call accepts.
constexpr off_t kMaxReloadBytes = static_cast<off_t>(256) << 20;

// Reads a dump file into one text: every line (of any length) followed by one line feed, a
// carriage return right before a line feed dropped. False when the file cannot be read.
bool ReadReloadFile(const char *fileName, std::string &text) {
  if (fileName == nullptr || fileName[0] == '\0') return false;
  // Only a regular file of bounded size is read: a pipe or a device would hold the API lock.
  int fd = ::open(fileName, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxReloadBytes) {
    ::close(fd);
    return false;
  }
  std::string raw;
  raw.reserve(static_cast<size_t>(info.st_size));
  char chunk[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;  // a folder, or a read error
    if (n <= 0) break;
    raw.append(chunk, static_cast<size_t>(n));
    if (raw.size() > static_cast<size_t>(kMaxReloadBytes)) ok = false;  // grew while being read
    if (!ok) break;
  }
  ::close(fd);
  if (!ok) return false;
  text.clear();
  text.reserve(std::max<size_t>(65535, raw.size() + 1));
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\n', start);
    size_t stop = end == std::string::npos ? raw.size() : end;
    size_t lineEnd = stop;
    if (end != std::string::npos && lineEnd > start && raw[lineEnd - 1] == '\r') --lineEnd;
    text.append(raw, start, lineEnd - start);
    text += '\n';
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" {

SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetXMLDataTree(uint32_t callerId, const char *path, char *buffer,
                                                   uint32_t size) {
  return Run([&]() -> uint32_t {
    if (callerId == 0 || !IsName(path) || buffer == nullptr || size == 0) return kInvalidArgument;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) {
      std::string xml;
      uint32_t result = c.GetXMLDataTree(path, xml, false);
      return CopyExactCleared(buffer, size, xml, result);
    });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetXMLDataTree_W(uint32_t callerId, const SHDC_WCHAR *path, SHDC_WCHAR *buffer,
                                                     uint32_t size) {
  return Run([&]() -> uint32_t {
    if (callerId == 0 || !IsName(path) || buffer == nullptr || size == 0) return kInvalidArgument;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) {
      std::u16string xml;
      uint32_t result = c.GetXMLDataTree_W(path, xml);
      return CopyExactOrKeep(buffer, size, xml, result);
    });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_AddXMLDataTree(uint32_t callerId, const char *parentPath, const char *xml) {
  return Run([&]() -> uint32_t {
    if (callerId == 0 || !IsName(parentPath) || !IsName(xml)) return kInvalidArgument;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) { return c.AddXMLDataTree(parentPath, xml); });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_AddXMLDataTree_W(uint32_t callerId, const SHDC_WCHAR *parentPath,
                                                     const SHDC_WCHAR *xml) {
  return Run([&]() -> uint32_t {
    if (callerId == 0 || !IsName(parentPath) || !IsName(xml)) return kInvalidArgument;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) { return c.AddXMLDataTree_W(parentPath, xml); });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetXMLDataTree(uint32_t callerId, const char *parentPath, const char *xml) {
  return SetXml(callerId, parentPath, xml);
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetXMLDataTree_W(uint32_t callerId, const SHDC_WCHAR *parentPath,
                                                     const SHDC_WCHAR *xml) {
  return Run([&]() -> uint32_t {
    if (callerId == 0 || !IsName(parentPath) || !IsName(xml)) return kInvalidArgument;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) { return c.SetXMLDataTree_W(parentPath, xml); });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_Dump(uint32_t callerId, const char *path, const char *fileName) {
  return Run([&]() -> uint32_t {
    if (callerId == 0 || !IsName(path)) return kInvalidArgument;
    if (fileName == nullptr || fileName[0] == '\0') return kNotAvailable;
    CDumpFile file;
    if (!file.Create(fileName)) return kNotAvailable;
    CSOAPClientWrapper *client = CClientManager::GetInstance().GetClient(callerId);
    if (client == nullptr) return kNotAvailable;
    std::string xml;
    uint32_t result = client->GetXMLDataTree(path, xml, true);
    if (result != kOk) return result;
    if (!file.Write(xml) || !file.Commit()) return kNotAvailable;
    return kOk;
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_Reload(uint32_t callerId, const char *path, const char *fileName) {
  return Run([&]() -> uint32_t {
    std::string text;
    if (!ReadReloadFile(fileName, text)) return kNotAvailable;
    return SetXml(callerId, path, text.c_str());
  });
}

}  // extern "C"
