// The patched parts of the compiled SOAP runtime (cmake/patches). Compression: a context keeps its
// deflate and inflate states from one message to the next, and every message is still a complete
// gzip body of the configured level, byte for byte what a fresh compressor makes. Texts: runs of
// plain characters are copied in blocks, and every text still reads as it did character by
// character, wherever the input's reads end. Sending: a chunked compressed message goes to the
// transport in one piece (or one per full buffer), with the same bytes as before.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "stdsoap2.h"

namespace {

// Output and input of a context, kept in memory instead of a socket.
struct MemoryIo {
  std::string sent;
  std::string input;
  size_t offset = 0;
};

int MemorySend(struct soap *soap, const char *data, size_t n) {
  static_cast<MemoryIo *>(soap->user)->sent.append(data, n);
  return SOAP_OK;
}

size_t MemoryRecv(struct soap *soap, char *data, size_t n) {
  MemoryIo *io = static_cast<MemoryIo *>(soap->user);
  const size_t take = std::min(n, io->input.size() - io->offset);
  io->input.copy(data, take, io->offset);
  io->offset += take;
  return take;
}

struct SoapDeleter {
  void operator()(struct soap *soap) const {
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
  }
};
using SoapPtr = std::unique_ptr<struct soap, SoapDeleter>;

SoapPtr NewContext(MemoryIo &io, int level) {
  SoapPtr soap(soap_new1(SOAP_ENC_ZLIB));
  soap->z_level = static_cast<unsigned short>(level);
  soap->user = &io;
  soap->fsend = MemorySend;
  soap->frecv = MemoryRecv;
  return soap;
}

// One compressed message of `text` through the runtime's send path.
std::string Compress(struct soap *soap, MemoryIo &io, const std::string &text) {
  io.sent.clear();
  EXPECT_EQ(SOAP_OK, soap_begin_send(soap));
  EXPECT_EQ(SOAP_OK, soap_send_raw(soap, text.data(), text.size()));
  EXPECT_EQ(SOAP_OK, soap_end_send(soap));
  // The body is what follows the HTTP header the runtime writes ahead of it.
  const size_t end = io.sent.find("\r\n\r\n");
  return end == std::string::npos ? io.sent : io.sent.substr(end + 4);
}

// One compressed message through the runtime's receive path.
std::string Inflate(struct soap *soap, MemoryIo &io, const std::string &body) {
  io.input = body;
  io.offset = 0;
  EXPECT_EQ(SOAP_OK, soap_begin_recv(soap));
  std::string text;
  for (soap_wchar c = soap_getchar(soap); static_cast<int>(c) != EOF; c = soap_getchar(soap))
    text += static_cast<char>(c);
  EXPECT_EQ(SOAP_OK, soap_end_recv(soap));
  return text;
}

// gzip with zlib itself: the runtime's header (no name, no time, OS 255), a raw deflate stream
// of `level` with the runtime's parameters, CRC-32 and length.
std::string ReferenceGzip(const std::string &text, int level) {
  z_stream z{};
  EXPECT_EQ(Z_OK, deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY));
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef *>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
  out.resize(z.total_out);
  deflateEnd(&z);
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(text.data()), static_cast<uInt>(text.size()));
  std::string gzip("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
  gzip += out;
  for (uLong v : {crc, static_cast<uLong>(text.size())})
    for (int i = 0; i < 4; ++i) gzip += static_cast<char>((v >> (8 * i)) & 0xFF);
  return gzip;
}

std::string Text(size_t size, unsigned seed) {
  std::string text(size, ' ');
  for (char &c : text) {
    seed = seed * 1103515245u + 12345u;
    c = "<ns:value>abcdefgh 0123</ns:value>"[(seed >> 16) % 34];
  }
  return text;
}

TEST(ZlibRuntime, EachMessageIsTheGzipBodyOfAFreshCompressorAtTheSameLevel) {
  for (int level : {1, 6, 9}) {
    SCOPED_TRACE(level);
    MemoryIo io;
    SoapPtr soap = NewContext(io, level);
    // Small, larger than the runtime's buffer, and small again after the large one.
    for (const std::string &text : {Text(600, 1), Text(300000, 2), Text(600, 3), Text(1, 4)}) {
      const std::string body = Compress(soap.get(), io, text);
      EXPECT_TRUE(ReferenceGzip(text, level) == body) << text.size() << " bytes, " << body.size() << " sent";
    }
  }
}

TEST(ZlibRuntime, ContextKeepsItsCompressionStatesBetweenMessages) {
  MemoryIo io;
  SoapPtr soap = NewContext(io, 1);
  const std::string first = Compress(soap.get(), io, Text(2000, 5));
  ASSERT_NE(nullptr, soap->d_stream);
  // The deflate state stays allocated after the message: the next one resets it instead of
  // allocating a new one.
  EXPECT_NE(nullptr, soap->d_stream->state);
  const void *deflateState = soap->d_stream->state;
  EXPECT_TRUE(first == Compress(soap.get(), io, Text(2000, 5)));
  EXPECT_EQ(deflateState, soap->d_stream->state);

  EXPECT_TRUE(Text(2000, 5) == Inflate(soap.get(), io, first));
  EXPECT_NE(nullptr, soap->d_stream->state);
  const void *inflateState = soap->d_stream->state;
  EXPECT_NE(deflateState, inflateState);
  EXPECT_TRUE(Text(70000, 6) == Inflate(soap.get(), io, ReferenceGzip(Text(70000, 6), 1)));
  EXPECT_EQ(inflateState, soap->d_stream->state);

  // Sending after receiving goes back to the deflate state, which still makes whole messages.
  EXPECT_TRUE(ReferenceGzip(Text(900, 7), 1) == Compress(soap.get(), io, Text(900, 7)));
  EXPECT_EQ(deflateState, soap->d_stream->state);
}

TEST(ZlibRuntime, ACorruptBodyFailsAndTheNextMessageIsReadWhole) {
  MemoryIo io;
  SoapPtr soap = NewContext(io, 1);
  std::string body = ReferenceGzip(Text(5000, 8), 1);
  std::string corrupt = body;
  corrupt[corrupt.size() - 6] ^= 0x55;  // the CRC no longer matches
  io.input = corrupt;
  io.offset = 0;
  ASSERT_EQ(SOAP_OK, soap_begin_recv(soap.get()));
  while (static_cast<int>(soap_getchar(soap.get())) != EOF) {
  }
  EXPECT_NE(SOAP_OK, soap_end_recv(soap.get()));
  soap_closesock(soap.get());
  soap->error = SOAP_OK;
  EXPECT_TRUE(Text(5000, 8) == Inflate(soap.get(), io, body));
}

// Input handed out `piece` bytes per read, so that runs of plain characters end at every position.
struct PieceIo {
  std::string input;
  size_t offset = 0, piece = 1;
};

size_t PieceRecv(struct soap *soap, char *data, size_t n) {
  PieceIo *io = static_cast<PieceIo *>(soap->user);
  const size_t take = std::min({n, io->piece, io->input.size() - io->offset});
  io->input.copy(data, take, io->offset);
  io->offset += take;
  return take;
}

struct Namespaces {
  Namespace table[1] = {{nullptr, nullptr, nullptr, nullptr}};
};

SoapPtr TextContext(PieceIo &io, long maxLength) {
  static Namespaces namespaces;
  SoapPtr soap(soap_new1(SOAP_XML_IGNORENS));
  soap_set_namespaces(soap.get(), namespaces.table);
  soap->user = &io;
  soap->frecv = PieceRecv;
  soap->maxlength = maxLength;
  return soap;
}

// Reads the message <a>body</a> as a text element on `soap`; false when the runtime refused it.
bool ReadTextOn(struct soap *soap, PieceIo &io, const std::string &body, std::string &text) {
  io.input = "<a>" + body + "</a>";
  io.offset = 0;
  text = "error " + std::to_string(soap->error);
  if (soap_begin_recv(soap) != SOAP_OK || soap_element_begin_in(soap, "a", 0, nullptr) != SOAP_OK)
    return false;
  const char *read = soap_string_in(soap, 1, -1, -1, nullptr);
  if (read == nullptr || soap_element_end_in(soap, "a") != SOAP_OK) return false;
  text = read;
  return soap_end_recv(soap) == SOAP_OK;
}

// The same on a new context that gets the input `piece` bytes per read.
bool ReadText(const std::string &body, size_t piece, long maxLength, std::string &text) {
  PieceIo io;
  io.piece = piece;
  SoapPtr soap = TextContext(io, maxLength);
  return ReadTextOn(soap.get(), io, body, text);
}

TEST(RuntimeText, TextsReadTheSameWhereverTheInputIsCut) {
  std::string plain(70000, ' ');  // longer than the runtime's buffer
  for (size_t i = 0; i < plain.size(); ++i)
    plain[i] = "abcdefghijklmnopqrstuvwxyz 0123456789"[(i * 7919) % 37];
  struct Case {
    std::string body, expected;
  } cases[] = {
      {"plain text 0123456789", "plain text 0123456789"},
      {"a&amp;b&lt;c&gt;d&quot;e&apos;f", "a&b<c>d\"e'f"},
      {"x&#x41;y&#66;z", "xAyBz"},
      {"slash/and\\back", "slash/and\\back"},
      {"quotes \" and ' and > stay", "quotes \" and ' and > stay"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xE9 \xAC"},  // each character becomes its low 8 bits
      {"tab\tline\nreturn\rend", "tab\tline\nreturn\rend"},
      {"<![CDATA[x<y&z]]>after", "x<y&zafter"},
      {"before<!-- a comment -->after", "beforeafter"},
      {"", ""},
      {plain + "&amp;" + plain, plain + "&" + plain},
  };
  for (const Case &c : cases)
    for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{1000}, size_t{1} << 20}) {
      SCOPED_TRACE(c.body.substr(0, 40) + " / piece " + std::to_string(piece));
      std::string text;
      ASSERT_TRUE(ReadText(c.body, piece, -1, text)) << text;
      EXPECT_TRUE(c.expected == text) << text.substr(0, 60);
    }
}

TEST(RuntimeText, TheLengthLimitHoldsForRunsOfPlainCharacters) {
  for (size_t piece : {size_t{1}, size_t{4}, size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    std::string text;
    EXPECT_TRUE(ReadText("abcdefghij", piece, 10, text));
    EXPECT_EQ("abcdefghij", text);
    EXPECT_FALSE(ReadText("abcdefghijk", piece, 10, text));
    EXPECT_FALSE(ReadText(std::string(100000, 'x'), piece, 5000, text));
  }
}

// A text as soap_string_out writes it, with `flag` as the runtime passes it (0 for element
// content, 1 for attribute values).
std::string WriteText(const std::string &text, int flag) {
  MemoryIo io;
  SoapPtr soap(soap_new1(SOAP_ENC_PLAIN));
  soap->user = &io;
  soap->fsend = MemorySend;
  EXPECT_EQ(SOAP_OK, soap_begin_send(soap.get()));
  EXPECT_EQ(SOAP_OK, soap_string_out(soap.get(), text.c_str(), flag));
  EXPECT_EQ(SOAP_OK, soap_end_send(soap.get()));
  return io.sent;
}

TEST(RuntimeText, TextsAreWrittenWithTheSameEscapes) {
  std::string plain(70000, ' ');
  for (size_t i = 0; i < plain.size(); ++i)
    plain[i] = "abcdefghijklmnopqrstuvwxyz 0123456789'/=?"[(i * 7919) % 41];
  struct Case {
    std::string text, element, attribute;
  } cases[] = {
      {"plain text 0123456789 '/=?", "plain text 0123456789 '/=?", "plain text 0123456789 '/=?"},
      {"a&b<c>d\"e", "a&amp;b&lt;c&gt;d\"e", "a&amp;b&lt;c>d&quot;e"},
      {"tab\tline\nreturn\rend", "tab\tline\nreturn&#xD;end", "tab&#x9;line&#xA;return&#xD;end"},
      {"\x01\x1f\x7f", "&#x1;&#x1F;&#x7F;", "&#x1;&#x1F;&#x7F;"},
      {"caf\xE9 \xC3\xA9", "caf\xC3\xA9 \xC3\x83\xC2\xA9", "caf\xC3\xA9 \xC3\x83\xC2\xA9"},
      {"", "", ""},
      {plain + "<" + plain, plain + "&lt;" + plain, plain + "&lt;" + plain},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_TRUE(c.element == WriteText(c.text, 0)) << WriteText(c.text, 0).substr(0, 80);
    EXPECT_TRUE(c.attribute == WriteText(c.text, 1)) << WriteText(c.text, 1).substr(0, 80);
  }
}

// The runs are scanned in blocks of 16 bytes: a character that ends a run is found at every
// position of a block, in texts longer than a few blocks.
TEST(RuntimeText, RunsEndAtEveryPositionOfTheirBlocks) {
  struct Char {
    std::string read, readAs;      // as it stands in the input, and the character it becomes
    std::string write, writtenAs;  // a character, and how it goes out in element content
  } chars[] = {
      {"&amp;", "&", "&", "&amp;"},
      {"&lt;", "<", "<", "&lt;"},
      {">", ">", ">", "&gt;"},
      {"\"", "\"", "\"", "\""},
      {"'", "'", "\x7F", "&#x7F;"},
      {"/", "/", "\x01", "&#x1;"},
      {"\xC3\xA9", "\xE9", "\xE9", "\xC3\xA9"},
      {"\t", "\t", "\r", "&#xD;"},
  };
  for (size_t at = 0; at < 50; ++at)
    for (const Char &c : chars) {
      SCOPED_TRACE(std::to_string(at) + " " + c.write);
      const std::string before(at, 'a'), after(60 - at % 7, 'z');
      std::string text;
      ASSERT_TRUE(ReadText(before + c.read + after, 1 << 20, -1, text));
      EXPECT_TRUE(before + c.readAs + after == text) << text;
      EXPECT_TRUE(before + c.writtenAs + after == WriteText(before + c.write + after, 0));
    }
}

// The buffer texts are read in stays with the context from one message to the next, unless a
// text made it larger than the bound (2 MB); every text still reads whole.
TEST(RuntimeLookAside, TheTextBufferIsKeptBetweenMessagesUpToItsBound) {
  PieceIo io;
  io.piece = 1 << 20;
  SoapPtr soap = TextContext(io, -1);
  std::string text;
  ASSERT_TRUE(ReadTextOn(soap.get(), io, std::string(300000, 'x'), text));
  EXPECT_EQ(std::string(300000, 'x'), text);
  soap_end(soap.get());
  ASSERT_NE(nullptr, soap->labbuf);
  const char *kept = soap->labbuf;
  const size_t keptLength = soap->lablen;
  for (const std::string &body : {std::string("short"), std::string(200000, 'y'), std::string()}) {
    ASSERT_TRUE(ReadTextOn(soap.get(), io, body, text));
    EXPECT_TRUE(body == text) << text.substr(0, 40);
    soap_end(soap.get());
    EXPECT_EQ(kept, soap->labbuf);
    EXPECT_EQ(keptLength, soap->lablen);
  }
  // 3 MB needs a buffer of 4 MB, which is released as soon as the text has its copy, before the
  // message is done (the text is not held twice meanwhile), and is not kept after it.
  ASSERT_TRUE(ReadTextOn(soap.get(), io, std::string(3 << 20, 'z'), text));
  EXPECT_EQ(std::string(3 << 20, 'z'), text);
  EXPECT_EQ(nullptr, soap->labbuf);
  EXPECT_EQ(0u, soap->lablen);
  soap_end(soap.get());
  EXPECT_EQ(nullptr, soap->labbuf);
  EXPECT_EQ(0u, soap->lablen);
  ASSERT_TRUE(ReadTextOn(soap.get(), io, "after", text));
  EXPECT_EQ("after", text);
}

// Sending: each call of the context's fsend hook is recorded as it came.
struct SendLog {
  std::vector<std::string> sends;
  std::string Wire() const {
    std::string all;
    for (const std::string &piece : sends) all += piece;
    return all;
  }
};

int LoggedSend(struct soap *soap, const char *data, size_t n) {
  if (n) static_cast<SendLog *>(soap->user)->sends.emplace_back(data, n);
  return SOAP_OK;
}

// The request path opens its connection through fopen: one end of a socket pair stands in for
// it (nothing is written to it, fsend is the log), the other end is closed by the test.
int g_peer = -1;
SOAP_SOCKET PairOpen(struct soap *, const char *, const char *, int) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return SOAP_INVALID_SOCKET;
  g_peer = fds[1];
  return fds[0];
}

// One message of `text` with the context's output mode: a request (POST through
// soap_connect_command) or an answer (soap_response), as the generated code sends them.
void SendMessage(struct soap *soap, bool request, const std::string &text) {
  soap->count = text.size();  // the length a plain message announces
  if (request) {
    soap->fopen = PairOpen;
    ASSERT_EQ(SOAP_OK, soap_connect_command(soap, SOAP_POST, "http://127.0.0.1:9/registry", ""))
        << soap->error;
  } else {
    ASSERT_EQ(SOAP_OK, soap_response(soap, SOAP_OK));
  }
  ASSERT_EQ(SOAP_OK, soap_send_raw(soap, text.data(), text.size()));
  ASSERT_EQ(SOAP_OK, soap_end_send(soap));
  if (request) {
    soap_closesock(soap);
    close(g_peer);
  }
}

// HTTP chunked framing of `body` as the runtime writes it: every full compression buffer
// (SOAP_BUFLEN bytes) is one chunk, the rest of the deflate stream one more, the 8-byte gzip
// trailer a chunk of its own, then the last chunk.
std::string ChunkedGzip(const std::string &gzip) {
  const std::string stream = gzip.substr(0, gzip.size() - 8);
  std::string out;
  char line[24];
  for (size_t at = 0; at < stream.size(); at += SOAP_BUFLEN) {
    const std::string piece = stream.substr(at, SOAP_BUFLEN);
    std::snprintf(line, sizeof line, at ? "\r\n%zX\r\n" : "%zX\r\n", piece.size());
    out += line + piece;
  }
  return out + "\r\n8\r\n" + gzip.substr(gzip.size() - 8) + "\r\n0\r\n\r\n";
}

// A compressed message goes out chunked (the client's requests, answers to chunked requests) or
// stored whole to announce its Content-Length (the runtime's choice when no chunking is set).
TEST(RuntimeSend, AGzipMessageGoesOutInOneSendWithTheSameBytes) {
  for (bool chunked : {true, false}) {
    for (bool request : {true, false}) {
      for (size_t size : {size_t{600}, size_t{300000}}) {
        SCOPED_TRACE(std::string(chunked ? "chunked " : "stored ") + (request ? "request, " : "answer, ") +
                     std::to_string(size) + " bytes");
        const std::string text = Text(size, 7);
        SendLog gzip, plain;
        SoapPtr zsoap(soap_new1(chunked ? SOAP_ENC_ZLIB | SOAP_IO_CHUNK : SOAP_ENC_ZLIB));
        SoapPtr psoap(soap_new1(SOAP_IO_BUFFER));
        zsoap->z_level = 1;
        for (auto [soap, log] : {std::pair{zsoap.get(), &gzip}, std::pair{psoap.get(), &plain}}) {
          soap->user = log;
          soap->fsend = LoggedSend;
          SendMessage(soap, request, text);
        }
        // The same bytes as piece by piece: the header, then the gzip body, in chunks or whole.
        const std::string wire = gzip.Wire();
        const size_t end = wire.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, end);
        const std::string header = wire.substr(0, end + 4);
        const std::string gzipBody = ReferenceGzip(text, 1);
        EXPECT_NE(std::string::npos, header.find("Content-Encoding: gzip")) << header;
        EXPECT_NE(std::string::npos,
                  header.find(chunked ? std::string("Transfer-Encoding: chunked")
                                      : "Content-Length: " + std::to_string(gzipBody.size())))
            << header;
        EXPECT_TRUE((chunked ? ChunkedGzip(gzipBody) : gzipBody) == wire.substr(end + 4))
            << wire.size() << " bytes sent";
        const std::string plainWire = plain.Wire();
        EXPECT_EQ(text, plainWire.substr(plainWire.find("\r\n\r\n") + 4));
        if (size < SOAP_BUFLEN) {
          // A small message: one send, like the plain one (not one each for the header, the size
          // lines, the body, the trailer and the last chunk).
          EXPECT_EQ(1u, plain.sends.size());
          EXPECT_EQ(plain.sends.size(), gzip.sends.size());
        } else {
          // A large one: one send per full buffer and one for the rest, not one per piece.
          EXPECT_LE(gzip.sends.size(), (gzipBody.size() + SOAP_BUFLEN - 1) / SOAP_BUFLEN + 1);
          for (const std::string &piece : gzip.sends) EXPECT_GT(piece.size(), 64u);
        }
      }
    }
  }
}

// An answer given up after its header (the server then answers with a fault instead) leaves
// nothing behind: the next answer on the context goes out with only its own header and body.
TEST(RuntimeSend, AnAnswerGivenUpAfterItsHeaderIsNotSentWithTheNext) {
  SendLog log;
  SoapPtr soap(soap_new1(SOAP_ENC_ZLIB | SOAP_IO_CHUNK));
  soap->z_level = 1;
  soap->user = &log;
  soap->fsend = LoggedSend;
  ASSERT_EQ(SOAP_OK, soap_response(soap.get(), SOAP_OK));
  const std::string text = Text(600, 10);
  SendMessage(soap.get(), false, text);
  const std::string wire = log.Wire();
  const size_t end = wire.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, end);
  EXPECT_EQ(std::string::npos, wire.find("HTTP/", 1)) << wire.substr(0, end);
  EXPECT_TRUE(ChunkedGzip(ReferenceGzip(text, 1)) == wire.substr(end + 4)) << wire.size() << " bytes sent";
  EXPECT_EQ(1u, log.sends.size());
}

}  // namespace
