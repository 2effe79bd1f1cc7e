#include "support/helpers.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

std::string helpers::Format(const char *format, ...) {
  char buffer[1024] = {0};
  if (format == nullptr) return std::string();
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return std::string(buffer);
}

namespace {

std::string Trimmed(const std::string &text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
  return text.substr(begin, end - begin);
}

std::string Lower(std::string text) {
  for (char &c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The weight of one list element's parameters ("q=0.5"); 1 without one, 0 for an unreadable one.
double Weight(const std::string &parameters) {
  size_t at = 0;
  while (at < parameters.size()) {
    size_t next = parameters.find(';', at);
    if (next == std::string::npos) next = parameters.size();
    const std::string parameter = Lower(Trimmed(parameters.substr(at, next - at)));
    if (parameter.size() >= 2 && parameter[0] == 'q' && parameter[1] == '=') {
      const std::string value = Trimmed(parameter.substr(2));
      char *end = nullptr;
      const double q = std::strtod(value.c_str(), &end);
      return end != nullptr && end != value.c_str() && *end == '\0' && q > 0 ? q : 0;
    }
    at = next + 1;
  }
  return 1;
}

}  // namespace

helpers::EGzip helpers::GzipAcceptance(const std::string &head) {
  bool bAsked = false;
  double gzip = -1, any = -1;          // weights of the entries for gzip and for "*"; -1: not listed
  size_t lineStart = head.find('\n');  // the request line is no header
  while (lineStart != std::string::npos && lineStart + 1 < head.size()) {
    ++lineStart;
    size_t lineEnd = head.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = head.size();
    const std::string line = head.substr(lineStart, lineEnd - lineStart);
    if (Trimmed(line).empty()) break;  // the end of the headers
    const size_t colon = line.find(':');
    if (colon != std::string::npos && Lower(Trimmed(line.substr(0, colon))) == "accept-encoding") {
      bAsked = true;
      const std::string list = line.substr(colon + 1);
      size_t at = 0;
      while (at <= list.size()) {
        size_t next = list.find(',', at);
        if (next == std::string::npos) next = list.size();
        const std::string element = list.substr(at, next - at);
        const size_t semicolon = element.find(';');
        const std::string coding = Lower(Trimmed(element.substr(0, semicolon)));
        const double q = semicolon == std::string::npos ? 1 : Weight(element.substr(semicolon + 1));
        if (coding == "gzip" || coding == "x-gzip") gzip = std::max(gzip, q);
        if (coding == "*") any = std::max(any, q);
        at = next + 1;
      }
    }
    lineStart = lineEnd;
  }
  if (!bAsked) return EGzip::eNotAsked;
  const double weight = gzip >= 0 ? gzip : any;
  return weight > 0 ? EGzip::eAccepted : EGzip::eRefused;
}
