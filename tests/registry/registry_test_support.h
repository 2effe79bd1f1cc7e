// Helpers shared by the registry client tests: a log capture and the request element of a body.
#pragma once

#include <string>
#include <vector>

#include "fixtures/stderr_capture.h"
#include "support/log_manager.h"

namespace regtest {

// Switches the log on and captures standard error (where log lines go) for the life of the
// object; Lines() returns what was written so far, one entry per line.
class CLogCapture {
 public:
  CLogCapture() { CLogManager::GetInstance().Enable(); }
  ~CLogCapture() { CLogManager::GetInstance().Disable(); }
  CLogCapture(const CLogCapture &) = delete;
  CLogCapture &operator=(const CLogCapture &) = delete;

  std::vector<std::string> Lines() const {
    const std::string all = m_capture.Text();
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = all.find('\n', start)) != std::string::npos) {
      lines.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

 private:
  CStderrCapture m_capture;  // made before the log is switched on, restored after it is off
};

// The content of <SOAP-ENV:Body> of a request document; empty when there is none.
inline std::string BodyContent(const std::string &document) {
  const std::string open = "<SOAP-ENV:Body>", close = "</SOAP-ENV:Body>";
  size_t begin = document.find(open), end = document.find(close);
  if (begin == std::string::npos || end == std::string::npos || end < begin) return std::string();
  return document.substr(begin + open.size(), end - begin - open.size());
}

}  // namespace regtest
