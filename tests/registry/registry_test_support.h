// Helpers shared by the registry client tests: a log capture and the request element of a body.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/log_manager.h"

namespace regtest {

// Switches the log on and sends standard error (where log lines go) into a temporary file for
// the life of the object; Lines() returns what was written so far, one entry per line.
class CLogCapture {
 public:
  CLogCapture() {
    char path[] = "/tmp/shd-regtest-log-XXXXXX";
    m_fd = mkstemp(path);
    unlink(path);
    fflush(stderr);
    m_saved = dup(2);
    dup2(m_fd, 2);
    CLogManager::GetInstance().Enable();
  }
  ~CLogCapture() {
    CLogManager::GetInstance().Disable();
    fflush(stderr);
    dup2(m_saved, 2);
    close(m_saved);
    close(m_fd);
  }
  CLogCapture(const CLogCapture &) = delete;
  CLogCapture &operator=(const CLogCapture &) = delete;

  std::vector<std::string> Lines() const {
    std::string all;
    char buffer[4096];
    ssize_t got;
    off_t offset = 0;
    while ((got = pread(m_fd, buffer, sizeof buffer, offset)) > 0) {
      all.append(buffer, static_cast<size_t>(got));
      offset += got;
    }
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = all.find('\n', start)) != std::string::npos) {
      lines.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

 private:
  int m_fd = -1;
  int m_saved = -1;
};

// The content of <SOAP-ENV:Body> of a request document; empty when there is none.
inline std::string BodyContent(const std::string &document) {
  const std::string open = "<SOAP-ENV:Body>", close = "</SOAP-ENV:Body>";
  size_t begin = document.find(open), end = document.find(close);
  if (begin == std::string::npos || end == std::string::npos || end < begin) return std::string();
  return document.substr(begin + open.size(), end - begin - open.size());
}

}  // namespace regtest
