// Any bytes a registry server may answer, read by the connection object: the generated
// deserialisers of every response element and the object's result mapping, with the context's
// transport hooks in place of a socket. The process survives and leaks nothing, a call never
// succeeds without reading an answer (no answer at all gives 4), and a successful Connect leaves the object
// connected.
//
// Input: byte 0 picks the operation (answer_operations.h), byte 1 the largest piece the receive
// hook hands out at a time (0: as much as asked), the rest is the answer as it comes off the wire
// (status line, headers, body).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "answer_operations.h"

#include "stdsoap2.h"

namespace {

// A number no descriptor of the process ever has: the hooks below are the only ones that see it.
constexpr SOAP_SOCKET kNoSocket = 1 << 29;

struct Feed {
  const uint8_t *data = nullptr;
  size_t size = 0;
  size_t read = 0;
  size_t piece = 0;
} g_feed;

SOAP_SOCKET Open(struct soap *, const char *, const char *, int) { return kNoSocket; }
int Send(struct soap *, const char *, size_t) { return SOAP_OK; }
int Close(struct soap *) { return SOAP_OK; }
int Poll(struct soap *) { return SOAP_OK; }

size_t Receive(struct soap *, char *buffer, size_t size) {
  size_t n = std::min(size, g_feed.size - g_feed.read);
  if (g_feed.piece != 0) n = std::min(n, g_feed.piece);
  if (n != 0) std::memcpy(buffer, g_feed.data + g_feed.read, n);
  g_feed.read += n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const answerfuzz::Operation &operation = answerfuzz::kOperations[data[0] % answerfuzz::kOperationCount];
  g_feed = Feed{data + 2, size - 2, 0, data[1]};

  CSOAPClientWrapper client("alice", "alice-pw");
  // One attempt, no keep-alive: every call opens, sends, reads one answer and closes.
  if (client.Initialize("127.0.0.1", 1, 5, 1, 0, 0, 0) != 0) __builtin_trap();
  struct soap *soap = answerfuzz::ContextOf(client);
  soap->fopen = Open;
  soap->fsend = Send;
  soap->frecv = Receive;
  soap->fclose = Close;
  soap->fpoll = Poll;

  uint32_t result = operation.call(client);
  if (result == 0 && g_feed.read == 0) __builtin_trap();  // success needs an answer
  if (g_feed.size == 0 && result != 4) __builtin_trap();  // no answer is a communication failure
  if (result == 0 && operation.call == answerfuzz::kOperations[0].call && !client.IsConnected())
    __builtin_trap();
  return 0;
}
