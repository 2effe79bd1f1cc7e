// How a worker serves one request that the connection loop has read whole: the runtime's input,
// output and HTTP hooks over memory, the attribute guard and the framing of the body, the Client
// faults for what cannot be read, and the GET pages.
#include "server/service/served_request.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "registry_server/RegistryH.h"
#include "server/base/server_log.h"
#include "server/service/registry_server.h"
#include "server/wire/connection_loop.h"
#include "server/wire/http_framing.h"
#include "server/wire/http_pages.h"
#include "support/attribute_guard.h"

namespace shd {

namespace {

constexpr char kServiceNamespace[] = "urn:SHDRegistry";

// Requests refused or failed: a client can send them without end.
CLogLimit g_refusedRequests("lines of refused requests");

// The answer coding an Accept-Encoding value asks for, by its q-values: gzip when gzip (or
// "*") is accepted, else deflate when that is, else none ("gzip;q=0, identity" gets a plain
// answer). A coding named with q=0 is refused even where "*" would accept it.
int AcceptedZlib(const char *value) {
  double gzip = -1, deflate = -1, any = -1;  // -1: not named
  const std::string text = value;
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(at, comma - at);
    at = comma + 1;
    const size_t semicolon = item.find(';');
    std::string coding = item.substr(0, semicolon);
    coding.erase(0, coding.find_first_not_of(" \t"));
    coding.erase(coding.find_last_not_of(" \t") + 1);
    double q = 1;
    if (semicolon != std::string::npos) {
      const size_t qAt = item.find("q=", semicolon);
      if (qAt != std::string::npos) q = std::strtod(item.c_str() + qAt + 2, nullptr);
    }
    if (strcasecmp(coding.c_str(), "gzip") == 0 || strcasecmp(coding.c_str(), "x-gzip") == 0) {
      gzip = std::max(gzip, q);
    } else if (strcasecmp(coding.c_str(), "deflate") == 0) {
      deflate = std::max(deflate, q);
    } else if (coding == "*") {
      any = std::max(any, q);
    }
  }
  if (gzip < 0) gzip = any;
  if (deflate < 0) deflate = any;
  if (gzip > 0) return SOAP_ZLIB_GZIP;
  if (deflate > 0) return SOAP_ZLIB_DEFLATE;
  return SOAP_ZLIB_NONE;
}

void LogRefused(struct soap *soap) {
  SHD_SLOG_LIMITED(g_refusedRequests, ELogLevel::eInfo,
                   "request from %s refused: a start tag with more than %u attributes", soap->host,
                   CAttributeGuard::kMaxAttributes);
}

// One request of the generated Registry_serve loop, except that every request that cannot be
// served is answered with a SOAP 1.1 Client fault at once, never with a silently closed
// connection: a body that is not XML, an element that is not a SOAP envelope, a truncated
// document, a start tag over the attribute limit, a child outside the service's namespace. An
// end of input before any HTTP request line is a client that closed a kept-alive connection.
// SOAP_OK when the connection may serve another request.
int ServeRequest(struct soap *soap) {
  ServedConnection *served = Served(soap);
  // The runtime sends no fault for an end of input while time-outs are set, and it closes the
  // connection on one: the fault is chosen here, then it is sent.
  auto fault = [soap, served](bool beforeEnvelope) {
    CRegistryServer::Of(soap).Metrics().CountUnreadable();
    const int error = soap->error;
    if (soap->version == 0) soap->version = 1;  // no envelope read: the service speaks SOAP 1.1
    if (served->Tripped()) {
      const std::string text = "a start tag has more than " +
                               std::to_string(CAttributeGuard::kMaxAttributes) +
                               " attributes or namespace declarations";
      soap_sender_fault(soap, text.c_str(), nullptr);
    } else if (served->guard.XmlRefused()) {
      SHD_SLOG("request from %s refused: not well-formed XML", soap->host);
      soap_sender_fault(soap, "the request is not well-formed XML", nullptr);
    } else if (beforeEnvelope && (soap->error == SOAP_EOF || soap->error == SOAP_NO_TAG ||
                                  soap->error == SOAP_SYNTAX_ERROR || soap->error == SOAP_TAG_MISMATCH)) {
      soap_sender_fault(soap, "the request is not a SOAP envelope", nullptr);
    } else if (soap->error == SOAP_EOF) {
      soap_sender_fault(soap, "the request ends early", nullptr);
    }
    soap->keep_alive = 0;
    soap_send_fault(soap);
    return error;
  };
  soap->path[0] = '\0';
  soap->length = 0;
  served->StartRequest();
  // soap_begin_serve, without its own fault handling.
  soap_begin(soap);
  if (soap_begin_recv(soap)) {
    if (soap->error >= SOAP_STOP) {
      // Answered already (a GET page): the connection stays unless the runtime closed it.
      soap_closesock(soap);
      return SOAP_OK;
    }
    if (soap->error == SOAP_EOF && soap->path[0] == '\0' && soap->length == 0 && !served->Tripped()) {
      soap_closesock(soap);
      return soap->error;
    }
    return fault(true);
  }
  if (soap_envelope_begin_in(soap)) {
    // For a request the runtime reports every failure here as its HTTP method: all that is
    // known is that no SOAP envelope could be read (a wrong envelope namespace has its own fault).
    if (soap->error != SOAP_VERSIONMISMATCH) soap->error = SOAP_NO_TAG;
    return fault(true);
  }
  if (soap->version == 0) {
    // Well-formed XML whose root is no SOAP envelope: the runtime would read it as plain XML.
    soap->error = SOAP_NO_TAG;
    return fault(true);
  }
  if (soap_recv_header(soap) || soap_body_begin_in(soap)) return fault(false);
  const auto begun = std::chrono::steady_clock::now();
  const bool failed = Registry::Registry_serve_request(soap) || (soap->fserveloop && soap->fserveloop(soap));
  CRegistryServer::Of(soap).Metrics().ObserveSeconds(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
  if (failed && soap->error && soap->error < SOAP_STOP) return fault(false);
  return SOAP_OK;
}

}  // namespace

ServedConnection *Served(struct soap *soap) { return static_cast<ServedConnection *>(soap->user); }

// The runtime's input, output and close on a worker: the request in memory, the answer into a
// buffer, and a close that only marks the connection for the loop to close after the answer.
size_t MemoryRecv(struct soap *soap, char *buffer, size_t size) {
  ServedConnection *served = Served(soap);
  soap->errnum = 0;
  if (served->input == nullptr || served->inputAt >= served->input->size()) return 0;
  size = std::min(size, served->input->size() - served->inputAt);
  std::memcpy(buffer, served->input->data() + served->inputAt, size);
  served->inputAt += size;
  if (served->inputAt == served->input->size()) {
    // Read whole: the runtime has what it needs in its own buffers (a large text is copied out of
    // them before the operation runs), so the request's bytes need not stay beside that copy.
    std::string().swap(*served->input);
    served->inputAt = 0;
  }
  return size;
}

int MemorySend(struct soap *soap, const char *data, size_t size) {
  ServedConnection *served = Served(soap);
  if (served->output == nullptr) return SOAP_EOF;
  try {
    // A stored answer goes out as its HTTP header, then the stored blocks (soap->blist, whose
    // size the header announced): the buffer takes the whole answer at its first piece, instead
    // of growing by doubling and copying what it holds at each step.
    if (served->output->empty() && soap->blist != nullptr) served->output->reserve(size + soap->blist->size);
    served->output->append(data, size);
  } catch (const std::bad_alloc &) {
    return SOAP_EOM;
  }
  return SOAP_OK;
}

int MemoryClose(struct soap *soap) {
  Served(soap)->closed = true;
  return SOAP_OK;
}

// Gzip answers only go to clients that said they accept them: the runtime would compress
// whenever SOAP_ENC_ZLIB is set, so the flag is set per request from the Accept-Encoding header.
int (*g_parseHeader)(struct soap *, const char *, const char *) = nullptr;

int ParseHeader(struct soap *soap, const char *key, const char *value) {
  int rc = g_parseHeader(soap, key, value);
  if (rc == SOAP_OK && key != nullptr && value != nullptr && strcasecmp(key, "Accept-Encoding") == 0) {
    CRegistryServer *server = &CRegistryServer::Of(soap);
    // The runtime picks the coding by the names alone; the q-values decide here.
    soap->zlib_out = AcceptedZlib(value);
    if (server->Settings().gzip && soap->zlib_out != SOAP_ZLIB_NONE) soap->omode |= SOAP_ENC_ZLIB;
  }
  if (rc == SOAP_OK && key != nullptr && strcasecmp(key, "Content-Length") == 0)
    Served(soap)->lengthHeader = true;
  return rc;
}

// The runtime's HTTP header parser, then the framing of the body: what of a Content-Length body
// is not in the runtime's buffer yet is what GuardedRecv may still read. A chunked body frames
// itself. Then the guard learns whether the body is compressed and checks the plain body bytes
// read with the headers; when they go over the limit, the input ends with the headers.
int FramedParse(struct soap *soap) {
  ServedConnection *served = Served(soap);
  const int rc = served->parse(soap);
  const size_t buffered = soap->buflen > soap->bufidx ? soap->buflen - soap->bufidx : 0;
  if (rc == SOAP_OK && served->lengthHeader && (soap->imode & SOAP_IO) != SOAP_IO_CHUNK) {
    served->framed = true;
    served->bodyLeft = soap->length > buffered ? soap->length - buffered : 0;
  }
  if (!served->screened &&
      !served->guard.HeadersParsed(soap->zlib_in != SOAP_ZLIB_NONE, soap->buf + soap->bufidx, buffered)) {
    LogRefused(soap);
    soap->buflen = soap->bufidx;
    served->framed = true;
    served->bodyLeft = 0;
  }
  served->guard.BodyStarts();  // well-formedness is checked whether or not the loop screened the bytes
  return rc;
}

// The receive function of a served connection: the runtime's, within the framed body, then the
// attribute guard over the bytes read. A start tag with too many attributes ends the input there
// (ServeRequest answers the request with a fault) before the reader spends quadratic time on
// it. The headers are not XML and the raw bytes of a compressed body could look like anything, so
// neither is looked at (GuardedPrepareRecv sees the body inflated). Nor is anything when the loop's
// guard passed every byte as it read them: the runtime reads no byte the loop has not seen, from
// the same start, so this guard could not trip on them.
size_t GuardedRecv(struct soap *soap, char *buffer, size_t size) {
  ServedConnection *served = Served(soap);
  if (served->Tripped()) return 0;
  if (served->framed) {
    if (served->bodyLeft == 0) {
      soap->errnum = 0;
      return 0;
    }
    if (size > served->bodyLeft) size = static_cast<size_t>(served->bodyLeft);
  }
  const size_t n = served->recv(soap, buffer, size);
  if (served->framed) {
    // A body that ends before its length (closed, or stalled past the receive time-out) has no
    // more to give: nothing waits for the rest again.
    served->bodyLeft = n == 0 ? 0 : served->bodyLeft - n;
  }
  if (n > 0 && !served->screened && !served->guard.Received(buffer, n)) {
    LogRefused(soap);
    soap->errnum = 0;
    return 0;
  }
  return n;
}

// Called by the runtime with each block it received, after inflating a compressed body.
// Every block also goes through the well-formedness check.
int GuardedPrepareRecv(struct soap *soap, const char *buffer, size_t size) {
  ServedConnection *served = Served(soap);
  // GuardedRecv has seen the bytes of a plain body.
  if (soap->zlib_in != SOAP_ZLIB_NONE && !served->guard.Inflated(buffer, size)) {
    LogRefused(soap);
    return SOAP_EOF;
  }
  if (!served->guard.Prepared(buffer, size)) return SOAP_SYNTAX_ERROR;
  return SOAP_OK;
}

// Called by the runtime for each element of the request that it does not know and would skip.
// An unknown element of the service's namespace is skipped; one without that namespace (most
// often a child written without its prefix) is refused: skipping it would read the field the
// sender meant as absent, which turns an unqualified login into an empty one.
int RefuseForeignElement(struct soap *soap, const char *tag) {
  if (soap->part != SOAP_IN_BODY || tag == nullptr) return SOAP_OK;  // header entries may be skipped
  const char *ns = soap_current_namespace_tag(soap, tag);
  if (ns != nullptr && std::strcmp(ns, kServiceNamespace) == 0) return SOAP_OK;
  const std::string text =
      std::string("element '") + tag + "' is not in the namespace " + kServiceNamespace + " of the service";
  return soap_sender_fault(soap, text.c_str(), nullptr);
}

// Runs after every answer: the request's memory goes at once.
int ServeLoop(struct soap *soap) {
  soap_destroy(soap);
  soap_end(soap);
  soap->omode &= ~SOAP_ENC_ZLIB;
  return SOAP_OK;
}

void ReleaseContext(struct soap *soap) {
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
}

int ServeHttpGet(struct soap *soap) {
  CRegistryServer &server = CRegistryServer::Of(soap);
  const CServerSettings &settings = server.Settings();
  HttpPageSource source;
  source.publicUrl = settings.publicUrl;
  source.tls = !settings.tlsPemFile.empty();
  source.listenAddress = settings.listenAddress;
  source.port = server.BoundPort();
  source.status = [&server] { return server.CurrentStatus(); };
  source.metrics = [&server] { return server.MetricsText(); };
  return ServeHttpPage(soap, source);
}

CRegistryServer &CRegistryServer::Of(struct soap *soap) { return *Served(soap)->server; }

std::string &CRegistryServer::AnswerText(struct soap *soap) { return Served(soap)->answerText; }

void CRegistryServer::MarkTrusted(struct soap *soap) { Served(soap)->trusted = true; }

void CRegistryServer::ServeOne(unsigned worker, const LoopRequest &request, LoopAnswer *answer) {
  if (request.state == CRequestBuffer::EState::eComplete ||
      request.state == CRequestBuffer::EState::eMalformed) {
    if (const char *refusal = FramingRefusal(*request.bytes)) {
      // Answered before the runtime reads a byte of it, and the connection closes: whatever
      // follows on it could be a request smuggled past a peer that framed this one otherwise.
      Metrics().CountUnreadable();
      SHD_SLOG_LIMITED(g_refusedRequests, ELogLevel::eInfo, "request from %s refused: %s", request.peer,
                       refusal);
      answer->bytes = PlainAnswer(400, "Bad Request", refusal);
      answer->keep = false;
      answer->linger = true;
      return;
    }
  }
  struct soap *soap = m_workerContexts[worker];
  ServedConnection *served = Served(soap);
  served->input = request.bytes;
  served->inputAt = 0;
  served->screened = request.screened;
  served->output = &answer->bytes;
  served->closed = false;
  served->trusted = false;
  const size_t peerLength = std::min(std::strlen(request.peer), sizeof soap->host - 1);
  std::memcpy(soap->host, request.peer, peerLength);
  soap->host[peerLength] = '\0';
  soap->buflen = soap->bufidx = 0;
  soap->error = SOAP_OK;
  soap->errnum = 0;
  // The answer goes into memory whole anyway (MemorySend): stored, it is written once and sent
  // with its length, where the runtime would otherwise write it twice, once only to count it. (The
  // runtime goes back to its input's mode after each stored answer.) Gzip is set per request.
  soap->omode = (soap->omode & ~(SOAP_IO | SOAP_ENC_ZLIB)) | SOAP_IO_STORE;
  // Kept alive without a request count: the loop closes idle connections after idle_timeout.
  soap->keep_alive = request.last ? 0 : -1;
  int rc = SOAP_OK;
  if (request.state == CRequestBuffer::EState::eTooLarge ||
      request.state == CRequestBuffer::EState::eMalformed) {
    // Refused by the framing before the runtime sees it: headers or body over the limits, or a
    // length or chunk size that cannot be read.
    Metrics().CountUnreadable();
    soap_begin(soap);
    soap->version = 1;
    soap->keep_alive = 0;
    const bool headersEnded = request.bytes->find("\r\n\r\n") != std::string::npos ||
                              request.bytes->find("\n\n") != std::string::npos;
    const std::string text =
        request.state != CRequestBuffer::EState::eTooLarge
            ? std::string("the request's HTTP framing cannot be read")
        : headersEnded ? "the request is larger than " + std::to_string(m_settings.maxRequestBytes) + " bytes"
                       : "the request's headers are larger than " +
                             std::to_string(CRequestBuffer::kMaxHeaderBytes) + " bytes";
    soap_sender_fault(soap, text.c_str(), nullptr);
    soap_send_fault(soap);
    SHD_SLOG_LIMITED(g_refusedRequests, ELogLevel::eInfo, "request from %s refused: %s", soap->host,
                     text.c_str());
    rc = SOAP_EOF;
  } else {
    rc = ServeRequest(soap);
    if (rc != SOAP_OK && soap->error != SOAP_EOF) {
      SHD_SLOG_LIMITED(g_refusedRequests, ELogLevel::eInfo, "request from %s failed: soap error %d",
                       soap->host, soap->error);
    }
  }
  answer->keep = rc == SOAP_OK && soap->keep_alive != 0 && !served->closed;
  answer->trusted = served->trusted;
  soap_destroy(soap);
  soap_end(soap);
  served->input = nullptr;
  served->output = nullptr;
  std::string().swap(served->answerText);
}
}  // namespace shd
