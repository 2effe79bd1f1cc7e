/*
 * Decides from the raw header text whether a request's body length is stated in one unambiguous
 * way, and builds complete plain-text answers. The check walks the header lines once, noting which
 * length fields occur and the last transfer coding, and judges only after the walk, so the order
 * of the fields does not matter.
 */
#include "server/wire/http_framing.h"

#include <strings.h>

#include <cctype>

namespace shd {

namespace {

// A carriage return is dropped at the end only: fields are cut at the line feed, so a CRLF line
// leaves one behind its value.
std::string Trimmed(const std::string &text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
  return text.substr(begin, end - begin);
}

// The last transfer coding of a Transfer-Encoding value ("gzip, chunked" gives "chunked"),
// without its parameters; empty when the value names none.
std::string LastCoding(const std::string &value) {
  std::string last;
  size_t at = 0;
  // The bound is inclusive so that an empty value still gets one pass; after the final piece, at
  // becomes size + 1 and ends the loop. Empty pieces are passed over, so "chunked, " still gives
  // "chunked".
  while (at <= value.size()) {
    size_t comma = value.find(',', at);
    if (comma == std::string::npos) comma = value.size();
    std::string coding = value.substr(at, comma - at);
    coding = Trimmed(coding.substr(0, coding.find(';')));
    if (!coding.empty()) last = coding;
    at = comma + 1;
  }
  return last;
}

}  // namespace

const char *FramingRefusal(const std::string &request) {
  size_t end = request.find("\r\n\r\n");
  if (end == std::string::npos) end = request.find("\n\n");
  if (end == std::string::npos) end = request.size();
  bool length = false;
  bool encoding = false;
  std::string lastCoding;
  // Starting at the first line feed leaves out the request line, which is no header field.
  size_t line = request.find('\n');
  while (line != std::string::npos && line < end) {
    ++line;
    size_t next = request.find('\n', line);
    if (next == std::string::npos || next > end) next = end;
    const std::string field = request.substr(line, next - line);
    const size_t colon = field.find(':');
    if (colon != std::string::npos) {
      const std::string name = field.substr(0, colon);
      const std::string value = field.substr(colon + 1);
      if (strcasecmp(name.c_str(), "Content-Length") == 0) {
        length = true;
      } else if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
        encoding = true;
        // Several fields make one list: the last coding of the last field is the last coding.
        const std::string coding = LastCoding(value);
        if (!coding.empty()) lastCoding = coding;
      }
    }
    line = next < end ? next : std::string::npos;
  }
  if (!encoding) return nullptr;
  if (length) return "the request has both a Transfer-Encoding and a Content-Length";
  if (strcasecmp(lastCoding.c_str(), "chunked") != 0)
    return "the request's last transfer coding is not chunked";
  return nullptr;
}

std::string PlainAnswer(int status, const char *reason, const std::string &text) {
  // The newline joins the body before its size is taken: the text "no" is sent with Content-Length
  // 3.
  const std::string body = text + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace shd
