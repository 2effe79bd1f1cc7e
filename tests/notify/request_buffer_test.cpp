// How the listener's request buffer decides that a request is whole, or refuses it early, fed in
// every split of the bytes (one block, and one byte at a time).
#include "support/request_buffer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using EState = CRequestBuffer::EState;

// Everything arrives in one Append, so the buffer has to pass through headers and body in a single
// call.
EState FeedWhole(const std::string &bytes, size_t limit) {
  CRequestBuffer buffer(limit);
  return buffer.Append(bytes.data(), bytes.size());
}

// Stops at the first state other than eIncomplete and reports how many bytes that took. Bytes
// after a complete request are therefore not fed, and an empty input gives eIncomplete with a
// count of 0.
EState FeedBytewise(const std::string &bytes, size_t limit, size_t &completeAt) {
  CRequestBuffer buffer(limit);
  EState state = EState::eIncomplete;
  completeAt = 0;
  for (size_t i = 0; i < bytes.size() && state == EState::eIncomplete; ++i) {
    state = buffer.Append(&bytes[i], 1);
    completeAt = i + 1;
  }
  return state;
}

// Attributes(2) gives "<x a0 a1/>". The attributes have no values, so the guard has to count bare
// names too.
std::string Attributes(unsigned n) {
  std::string tag = "<x";
  for (unsigned i = 0; i < n; ++i) tag += " a" + std::to_string(i);
  return tag + "/>";
}

TEST(RequestBufferTest, FramingAndRefusals) {
  // Ends without the blank line, so each case can add its own headers before closing the block.
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\n";
  // 12 bytes long. A Content-Length of 12 therefore fits exactly, 13 leaves the request one byte
  // short, and the chunked cases give the size as hexadecimal C or split it into 5 and 7.
  const std::string body = "<a>hello</a>";
  struct Case {
    const char *label;
    std::string bytes;
    // A declared size above this is refused before any body byte arrives: with a limit of 100,
    // both a Content-Length of 101 and a chunk size of 65, which is hexadecimal for 101, give
    // eTooLarge. The "65 attributes" case stays below its limit of 1000, so there it is the
    // attribute count that refuses, long before the 999 declared bytes are in.
    size_t limit;
    EState expected;
    size_t completeAt;  // for eComplete: the length of the request (0: all bytes)
  } cases[] = {
      {"length", head + "Content-Length: 12\r\n\r\n" + body, 100, EState::eComplete, 0},
      {"length, lower case name", head + "content-length:12\r\n\r\n" + body, 100, EState::eComplete, 0},
      {"length, more bytes than it says", head + "Content-Length: 3\r\n\r\n" + body, 100, EState::eComplete,
       (head + "Content-Length: 3\r\n\r\n").size() + 3},
      {"length, LF only", "POST / HTTP/1.1\nContent-Length: 12\n\n" + body, 100, EState::eComplete, 0},
      {"length missing bytes", head + "Content-Length: 13\r\n\r\n" + body, 100, EState::eIncomplete, 0},
      {"no framing: no body", head + "\r\n", 100, EState::eComplete, 0},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n5\r\n<a>he\r\n7;ext=1\r\nllo</a>\r\n0\r\n\r\n",
       100, EState::eComplete, 0},
      {"chunked with trailer",
       head + "Transfer-Encoding: chunked\r\n\r\nC\r\n" + body + "\r\n0\r\nX-T: 1\r\n\r\n", 100,
       EState::eComplete, 0},
      {"chunked wins over length", head + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       100, EState::eComplete, 0},
      {"chunked, last chunk missing", head + "Transfer-Encoding: chunked\r\n\r\nC\r\n" + body + "\r\n", 100,
       EState::eIncomplete, 0},
      {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 100, EState::eMalformed, 0},
      {"chunk without its line end", head + "Transfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", 100,
       EState::eMalformed, 0},
      {"bad length", head + "Content-Length: 1x\r\n\r\n", 100, EState::eMalformed, 0},
      {"two lengths", head + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 100, EState::eMalformed, 0},
      {"length over the limit", head + "Content-Length: 101\r\n\r\n", 100, EState::eTooLarge, 0},
      {"chunks over the limit", head + "Transfer-Encoding: chunked\r\n\r\n65\r\n", 100, EState::eTooLarge, 0},
      {"headers over their limit", head + "X: " + std::string(CRequestBuffer::kMaxHeaderBytes, 'x'), 100,
       EState::eTooLarge, 0},
      {"64 attributes",
       head + "Content-Length: " + std::to_string(Attributes(64).size()) + "\r\n\r\n" + Attributes(64), 1000,
       EState::eComplete, 0},
      {"65 attributes", head + "Content-Length: 999\r\n\r\n" + Attributes(65), 1000, EState::eFlooded, 0},
      {"65 attributes, gzip body (checked when inflated)",
       head + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(Attributes(65).size()) +
           "\r\n\r\n" + Attributes(65),
       1000, EState::eComplete, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FeedWhole(c.bytes, c.limit), c.expected);
    size_t completeAt = 0;
    // The outcome must not depend on how the bytes were split, so the same state is expected as
    // from the single block.
    EXPECT_EQ(FeedBytewise(c.bytes, c.limit, completeAt), c.expected);
    if (c.expected == EState::eComplete) {
      // Completing one byte late would swallow the start of whatever follows. With a length of 3
      // and 12 bytes sent, the request has to end after the third body byte.
      EXPECT_EQ(completeAt, c.completeAt ? c.completeAt : c.bytes.size());
    }
  }
}

// Screened() lets a reader of the complete request skip its own attribute guard, so it may only
// say yes when the guard saw every byte of that request.
TEST(RequestBufferTest, ScreenedOnlyWhenTheGuardSawTheWholeRequest) {
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\n";
  const std::string body = "<a b=\"1\">hello</a>";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  std::ostringstream chunkSize;
  // Chunk sizes are hexadecimal: the 18 bytes of the body must be written as "12", since "18"
  // would announce 24 bytes.
  chunkSize << std::hex << body.size();
  struct Case {
    const char *label;
    std::string bytes;
    // Not the same as being complete: the gzip case and the one without framing are both complete
    // but expect false.
    bool screened;
  } cases[] = {
      {"plain body by its length", head + length + "\r\n" + body, true},
      {"plain body, the next request's bytes after it", head + length + "\r\n" + body + "POST / HTTP/1.1\r\n",
       true},
      {"chunked plain body",
       head + "Transfer-Encoding: chunked\r\n\r\n" + chunkSize.str() + "\r\n" + body + "\r\n0\r\n\r\n", true},
      {"64 attributes",
       head + "Content-Length: " + std::to_string(Attributes(64).size()) + "\r\n\r\n" + Attributes(64), true},
      // Bytes the guard did not see, or a request that is not complete.
      {"gzip body", head + "Content-Encoding: gzip\r\n" + length + "\r\n" + body, false},
      {"no framing: completed by its headers", head + "\r\n", false},
      {"65 attributes", head + "Content-Length: 999\r\n\r\n" + Attributes(65), false},
      {"body missing bytes", head + length + "\r\n" + body.substr(1), false},
      {"length over the limit", head + "Content-Length: 5000\r\n\r\n" + body, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    CRequestBuffer whole(1000);
    whole.Append(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(whole.Screened(), c.screened);
    CRequestBuffer bytewise(1000);
    // The loop ends once the state is settled, so the next request's bytes reach only the buffer
    // fed in one block. Both buffers must still give the same answer.
    for (size_t i = 0; i < c.bytes.size() && bytewise.State() == EState::eIncomplete; ++i) {
      bytewise.Append(&c.bytes[i], 1);
    }
    EXPECT_EQ(bytewise.Screened(), c.screened);
  }
  // A request cut short by the end of input is served as it stands: every byte of it was seen.
  CRequestBuffer cut(1000);
  const std::string partial = head + length + "\r\n<a>";
  cut.Append(partial.data(), partial.size());
  // Three of the 18 declared body bytes are in, so the request is incomplete and the answer must
  // still be no, although the guard has seen everything so far.
  EXPECT_FALSE(cut.Screened());
  cut.EndOfInput();
  EXPECT_TRUE(cut.Screened());
}

TEST(RequestBufferTest, EndOfInputCompletesWhatHasBytesOnly) {
  CRequestBuffer empty(100);
  // With no bytes at all there is no request to serve, so the end of input must not turn an empty
  // buffer into a complete one.
  EXPECT_EQ(empty.EndOfInput(), EState::eIncomplete);
  CRequestBuffer cut(100);
  const std::string bytes = "POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\n<a>";
  EXPECT_EQ(cut.Append(bytes.data(), bytes.size()), EState::eIncomplete);
  EXPECT_EQ(cut.EndOfInput(), EState::eComplete);  // served as it stands: the runtime finds it cut short
  // The data is exactly what arrived, 3 body bytes under a header that still says 50, with nothing
  // padded or corrected.
  EXPECT_EQ(cut.Data(), bytes);
  // A refused request stays refused.
  CRequestBuffer refused(100);
  const std::string big = "POST / HTTP/1.1\r\nContent-Length: 500\r\n\r\n";
  // Refused from the headers alone, since 500 is over the limit of 100.
  EXPECT_EQ(refused.Append(big.data(), big.size()), EState::eTooLarge);
  EXPECT_EQ(refused.EndOfInput(), EState::eTooLarge);
  // Neither the end of input nor further bytes may lead out of a refusal, so a caller that keeps
  // reading cannot revive the request.
  EXPECT_EQ(refused.Append("x", 1), EState::eTooLarge);
}

}  // namespace
