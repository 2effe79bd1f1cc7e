// One HTTP request as the listener reads it, before the SOAP runtime sees any of it. The listener
// reads the bytes of many connections at once without blocking and appends them here; the buffer
// tells when a whole request has arrived (by its Content-Length or its chunked framing) and
// refuses early what the listener would refuse anyway: a request larger than the limit, headers
// larger than kMaxHeaderBytes, framing it cannot read, and a start tag with too many attributes
// (the shared CAttributeGuard sees every byte; for a compressed body the runtime's guard plugin
// checks the inflated text when the request is served). Not thread-safe: one per connection.
#pragma once

#include <cstddef>
#include <string>

#include "support/attribute_guard.h"

class CRequestBuffer {
 public:
  enum class EState {
    eIncomplete,  // more bytes are needed
    eComplete,    // a whole request is buffered (bytes after it are kept, not read)
    eTooLarge,    // headers or body over their limits
    eMalformed,   // framing that cannot be read (a bad length or chunk size)
    eFlooded,     // a start tag with more attributes than the guard allows
  };
  static constexpr size_t kMaxHeaderBytes = 64 * 1024;

  // maxBodyBytes bounds the body as sent (a compressed body is bounded again after inflation by
  // the runtime).
  explicit CRequestBuffer(size_t maxBodyBytes) : m_maxBody(maxBodyBytes) {}

  // Appends what was read; the state after it. Once the state is not eIncomplete it stays.
  EState Append(const char *data, size_t size);
  // The peer closed its side: a request without framing ends here; otherwise nothing changes.
  EState EndOfInput();
  EState State() const { return m_state; }
  bool HasBytes() const { return !m_data.empty(); }
  bool HeadersComplete() const { return m_headerEnd != 0; }
  const std::string &Data() const { return m_data; }
  // Hands Data() over without a copy; the buffer is spent (for one about to be replaced).
  std::string TakeData() { return std::move(m_data); }
  size_t Size() const { return m_data.size(); }
  // Once complete: the length of the request at the front of Data(); bytes after it belong to the
  // next request on the connection (a client that sends before it has its answer).
  size_t RequestSize() const;
  // Once complete: every byte of that request went through the attribute guard (headers and a
  // plain body, none of them cut off by an early state), so a reader of exactly those bytes needs
  // no guard of its own on them.
  bool Screened() const { return m_state == EState::eComplete && m_screened >= RequestSize(); }

 private:
  enum class EChunk { eSize, eSizeLf, eData, eDataCr, eDataLf, eTrailer };
  EState ParseHeaders();
  EState ParseChunks();
  // Feeds m_data[from, from + size) to the guard; false when a tag went over the limit.
  bool Screen(size_t from, size_t size);

  const size_t m_maxBody;
  std::string m_data;
  EState m_state = EState::eIncomplete;
  CAttributeGuard m_guard;
  bool m_bGuardBody = true;  // false for a compressed body: the inflated text is checked later
  size_t m_screened = 0;     // length of the front of m_data that the guard has seen
  size_t m_scan = 0;         // where the search for the end of the headers goes on
  size_t m_headerEnd = 0;    // offset of the first body byte; 0 until the headers are complete
  bool m_bChunked = false;
  bool m_bHasLength = false;
  size_t m_contentLength = 0;
  // Chunked framing: where parsing goes on, the state, and the size of the chunk in hand.
  size_t m_chunkPos = 0;
  EChunk m_chunk = EChunk::eSize;
  size_t m_chunkLeft = 0;
  size_t m_chunkDigits = 0;
  bool m_bChunkExtension = false;
  size_t m_trailerLine = 0;  // bytes of the trailer line in hand (0: at the start of a line)
  size_t m_bodyBytes = 0;    // chunk data bytes so far
  bool m_bEnded = false;     // completed by the end of input: the request is all of Data()
};
