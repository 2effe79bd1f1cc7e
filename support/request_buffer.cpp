#include "support/request_buffer.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// The value of one header line "Name: value" when its name is `name` (case-insensitive).
bool HeaderValue(const char *line, size_t length, const char *name, std::string &value) {
  const size_t nameLength = std::strlen(name);
  if (length <= nameLength || line[nameLength] != ':' || strncasecmp(line, name, nameLength) != 0)
    return false;
  size_t begin = nameLength + 1;
  while (begin < length && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
  size_t end = length;
  while (end > begin && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r')) --end;
  value.assign(line + begin, end - begin);
  return true;
}

bool ContainsToken(std::string value, const char *token) {
  for (char &c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value.find(token) != std::string::npos;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

CRequestBuffer::EState CRequestBuffer::Append(const char *data, size_t size) {
  if (m_state != EState::eIncomplete || size == 0) return m_state;
  const size_t before = m_data.size();
  m_data.append(data, size);
  // The guard sees the headers and an uncompressed body as they arrive.
  if (m_headerEnd == 0) {
    if (ParseHeaders() != EState::eIncomplete) return m_state;
    if (m_headerEnd == 0) {
      if (!Screen(before, size)) return m_state = EState::eFlooded;
      return m_state;
    }
    // The headers ended inside this block: the guard sees them, and the body if it is plain.
    const size_t headerPart = m_headerEnd > before ? m_headerEnd - before : 0;
    if (!Screen(before, headerPart)) return m_state = EState::eFlooded;
    if (m_bGuardBody && !Screen(before + headerPart, size - headerPart)) return m_state = EState::eFlooded;
  } else if (m_bGuardBody && !Screen(before, size)) {
    return m_state = EState::eFlooded;
  }
  if (m_bChunked) return ParseChunks();
  const size_t body = m_data.size() - m_headerEnd;
  if (m_bHasLength && body >= m_contentLength) return m_state = EState::eComplete;
  return m_state;
}

bool CRequestBuffer::Screen(size_t from, size_t size) {
  if (!m_guard.Feed(m_data.data() + from, size)) return false;
  if (from == m_screened) m_screened += size;
  return true;
}

CRequestBuffer::EState CRequestBuffer::EndOfInput() {
  // A request is framed by its length, by its chunks, or (without either) it has no body; so an
  // end of input completes nothing that was not complete. An incomplete request that ends is
  // served as it stands, and the runtime reports it as cut short.
  if (m_state == EState::eIncomplete && !m_data.empty()) {
    m_state = EState::eComplete;
    m_bEnded = true;
  }
  return m_state;
}

size_t CRequestBuffer::RequestSize() const {
  if (m_state != EState::eComplete || m_bEnded || m_headerEnd == 0) return m_data.size();
  size_t end = m_headerEnd;
  if (m_bChunked) {
    end = m_chunkPos;
  } else if (m_bHasLength) {
    end = m_headerEnd + m_contentLength;
  }
  return std::min(end, m_data.size());
}

CRequestBuffer::EState CRequestBuffer::ParseHeaders() {
  // The headers end at the first empty line (CRLF CRLF, or LF LF from lenient peers).
  size_t end = 0;
  for (size_t i = m_data.find('\n', m_scan); i != std::string::npos; i = m_data.find('\n', i + 1)) {
    if (i >= 1 && m_data[i - 1] == '\n') {
      end = i + 1;
      break;
    }
    if (i >= 2 && m_data[i - 1] == '\r' && m_data[i - 2] == '\n') {
      end = i + 1;
      break;
    }
  }
  if (end == 0) {
    m_scan = m_data.size() > 2 ? m_data.size() - 2 : 0;
    if (m_data.size() > kMaxHeaderBytes) m_state = EState::eTooLarge;
    return m_state;
  }
  if (end > kMaxHeaderBytes) return m_state = EState::eTooLarge;
  // Header lines after the request line.
  size_t line = m_data.find('\n');
  line = line == std::string::npos ? end : line + 1;
  std::string value;
  while (line < end) {
    size_t next = m_data.find('\n', line);
    if (next == std::string::npos || next >= end) next = end;
    const char *text = m_data.data() + line;
    const size_t length = next - line;
    if (HeaderValue(text, length, "Content-Length", value)) {
      if (value.empty() || value.size() > 12) return m_state = EState::eMalformed;
      size_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return m_state = EState::eMalformed;
        n = n * 10 + static_cast<size_t>(c - '0');
      }
      if (m_bHasLength && n != m_contentLength) return m_state = EState::eMalformed;
      m_bHasLength = true;
      m_contentLength = n;
    } else if (HeaderValue(text, length, "Transfer-Encoding", value)) {
      if (ContainsToken(value, "chunked")) m_bChunked = true;
    } else if (HeaderValue(text, length, "Content-Encoding", value)) {
      if (ContainsToken(value, "gzip") || ContainsToken(value, "deflate")) m_bGuardBody = false;
    }
    line = next + 1;
  }
  m_headerEnd = end;
  if (m_bChunked) {
    m_bHasLength = false;  // chunked framing wins over a length
    m_chunkPos = end;
  } else if (m_bHasLength && m_contentLength > m_maxBody) {
    return m_state = EState::eTooLarge;
  } else if (!m_bHasLength) {
    // No framing: a request without a body.
    return m_state = EState::eComplete;
  }
  return m_state;
}

CRequestBuffer::EState CRequestBuffer::ParseChunks() {
  while (m_chunkPos < m_data.size()) {
    const char c = m_data[m_chunkPos];
    switch (m_chunk) {
      case EChunk::eSize:
        if (c == '\r') {
          m_chunk = EChunk::eSizeLf;
        } else if (c == '\n') {
          m_chunk = EChunk::eSizeLf;
          continue;  // the same byte ends the size line
        } else if (c == ';') {
          m_bChunkExtension = true;
        } else if (!m_bChunkExtension) {
          const int digit = HexDigit(c);
          if (digit < 0 || ++m_chunkDigits > 8) return m_state = EState::eMalformed;
          m_chunkLeft = m_chunkLeft * 16 + static_cast<size_t>(digit);
        }
        break;
      case EChunk::eSizeLf:
        if (c != '\n' || m_chunkDigits == 0) return m_state = EState::eMalformed;
        m_bodyBytes += m_chunkLeft;
        if (m_bodyBytes > m_maxBody) return m_state = EState::eTooLarge;
        m_chunk = m_chunkLeft == 0 ? EChunk::eTrailer : EChunk::eData;
        m_chunkDigits = 0;
        m_bChunkExtension = false;
        m_trailerLine = 0;
        break;
      case EChunk::eData: {
        const size_t take = std::min(m_chunkLeft, m_data.size() - m_chunkPos);
        m_chunkLeft -= take;
        m_chunkPos += take;
        if (m_chunkLeft == 0) m_chunk = EChunk::eDataCr;
        continue;
      }
      case EChunk::eDataCr:
        if (c == '\n') {
          m_chunk = EChunk::eSize;
        } else if (c == '\r') {
          m_chunk = EChunk::eDataLf;
        } else {
          return m_state = EState::eMalformed;
        }
        break;
      case EChunk::eDataLf:
        if (c != '\n') return m_state = EState::eMalformed;
        m_chunk = EChunk::eSize;
        break;
      case EChunk::eTrailer:
        // Trailer lines up to an empty one.
        if (c == '\n') {
          if (m_trailerLine == 0) {
            m_chunkPos++;
            return m_state = EState::eComplete;
          }
          m_trailerLine = 0;
        } else if (c != '\r' || m_trailerLine != 0) {
          if (c != '\r') ++m_trailerLine;
        }
        if (m_trailerLine > kMaxHeaderBytes) return m_state = EState::eTooLarge;
        break;
    }
    ++m_chunkPos;
  }
  return m_state;
}
