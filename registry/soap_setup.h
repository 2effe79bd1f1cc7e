// Set-up that every SOAP context of the library needs, written once: SIGPIPE-free sends,
// close-on-exec sockets, time-outs, size limits, compression and TLS. Only .cpp files of registry/
// and notify/ include this header.
#pragma once

#include <cstdint>
#include <string>

struct soap;

namespace soapsetup {

// Largest answer a registry call accepts (after decompression).
constexpr uint64_t kMaxAnswerBytes = 256ull << 20;
// Largest request the notification listener accepts (after decompression).
constexpr uint64_t kMaxListenerRequestBytes = 1ull << 20;

// MSG_NOSIGNAL on sends, SO_REUSEADDR on binds, close-on-exec on every socket the context opens
// or accepts, no DOCTYPE expansion.
void ApplyCommon(struct soap *soap);

// Connect, send and receive time-outs in the runtime's convention (seconds above 0, microseconds
// below 0, 0 no limit).
void ApplyTimeouts(struct soap *soap, int connectTimeout, int ioTimeout);

// Gzip output at the given zlib level with chunked transfer (level above 0), else nothing.
void ApplyCompression(struct soap *soap, int level);

// TLS client: the server's certificate must chain to the system's trusted store or to caFile (when
// not empty) and match the endpoint's host; TLS 1.2 and 1.3 only. The trusted store is loaded once
// per process and shared by every context. Returns the runtime's error number (0 success).
int ApplyTlsClient(struct soap *soap, const std::string &caFile);

// Marks a socket close-on-exec.
void SetCloseOnExec(int socket);

// Runs a remote call with SIGPIPE held off for the calling thread (TLS writes raise it).
template <class F>
auto WithoutSigPipe(F &&call) -> decltype(call());

}  // namespace soapsetup

#include "registry/soap_setup_inl.h"
