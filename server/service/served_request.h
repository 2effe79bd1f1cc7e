// The state and the runtime hooks of a worker's SOAP context, which serves the requests the
// connection loop has read whole from memory (served_request.cpp). CRegistryServer::Start sets
// them on each worker's context.
#pragma once

#include <string>

#include "stdsoap2.h"
#include "support/message_guard.h"

namespace shd {

class CRegistryServer;

// What a worker's context points to (soap->user): the server, the request being served (the
// event loop has read it whole into memory) and the answer being written, and the state of the
// filters on the input. One per worker, for the worker's whole life.
struct ServedConnection {
  CRegistryServer *server = nullptr;
  std::string *input = nullptr;   // the request's bytes, as the client sent them; freed once read
  size_t inputAt = 0;             // how much of them the runtime has read
  std::string *output = nullptr;  // the answer's bytes, for the loop to write
  std::string answerText;         // a large text of the answer (AnswerText), until it is written
  bool closed = false;            // the runtime closed the connection (no keep-alive)
  bool trusted = false;           // the request was made by a logged-in caller
  size_t (*recv)(struct soap *, char *, size_t) = nullptr;  // reads from `input`
  int (*parse)(struct soap *) = nullptr;                    // the runtime's own HTTP header parser
  CMessageGuard guard;    // a plain body as read, a compressed one as the runtime inflates it
  bool screened = false;  // the loop's guard has seen every byte of the request already
  // Per request: a Content-Length header was seen, so the body is framed by it, and how much of
  // that body is still to come from the socket. The runtime itself reads a body until its XML
  // ends, so a body that is not XML (or ends early) would wait for the receive time-out and then
  // get no answer at all: reads stop at the end of a framed body instead.
  bool lengthHeader = false;
  bool framed = false;
  unsigned long long bodyLeft = 0;

  bool Tripped() const { return guard.Tripped(); }
  void StartRequest() {
    guard.Reset();
    lengthHeader = false;
    framed = false;
    bodyLeft = 0;
  }
};

ServedConnection *Served(struct soap *soap);

// The runtime's input, output and close on a worker: the request in memory, the answer into a
// buffer, and a close that only marks the connection for the loop to close after the answer.
size_t MemoryRecv(struct soap *soap, char *buffer, size_t size);
int MemorySend(struct soap *soap, const char *data, size_t size);
int MemoryClose(struct soap *soap);
// The runtime's own header hook, which ParseHeader calls first (set once, from the first context).
extern int (*g_parseHeader)(struct soap *, const char *, const char *);
// Sets the answer's coding from Accept-Encoding (gzip only when the settings allow it) and notes a
// Content-Length header.
int ParseHeader(struct soap *soap, const char *key, const char *value);
// The runtime's HTTP header parser (ServedConnection::parse), then the framing of the body and
// the attribute guard over the bytes read with the headers.
int FramedParse(struct soap *soap);
// The receive hook: ServedConnection::recv within the framed body, then the attribute guard.
size_t GuardedRecv(struct soap *soap, char *buffer, size_t size);
// Each received block, after inflating a compressed body: the guard and the well-formedness check.
int GuardedPrepareRecv(struct soap *soap, const char *buffer, size_t size);
// Refuses an unknown element of the body that is not in the service's namespace.
int RefuseForeignElement(struct soap *soap, const char *tag);
// Runs after every answer: the request's memory goes at once.
int ServeLoop(struct soap *soap);
// The GET hook: /health, /metrics and the service documents (server/wire/http_pages.h).
int ServeHttpGet(struct soap *soap);
void ReleaseContext(struct soap *soap);

}  // namespace shd
