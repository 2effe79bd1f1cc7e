// The framing rules a request must keep before its body is trusted to end where the loop found
// its end: a request that gives both a Transfer-Encoding and a Content-Length, or whose last
// transfer coding is not chunked, cannot be framed reliably (a peer in front of the server could
// frame it the other way, so the bytes after it would run as a request of their own). Such a
// request is answered 400 and its connection closed.
#pragma once

#include <string>

namespace shd {

// Why the headers of `request` (one HTTP request as read) cannot frame it; null when they can.
const char *FramingRefusal(const std::string &request);

// A whole HTTP answer: `status` with a text/plain body, the connection closing.
std::string PlainAnswer(int status, const char *reason, const std::string &text);

}  // namespace shd
