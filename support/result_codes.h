// The result codes the library's own code returns, named once for every layer. The library's
// results (0 to 7) are the values of SHDC_OK to SHDC_ERR_BUFFER_TOO_SMALL in include/SHDCli.h (the
// exported frame checks that they agree); any other value a call returns is the server's own. The
// listener's answers go back to the server that posted a notification.
#pragma once

#include <cstdint>

namespace results {

enum : uint32_t {
  kOk = 0,
  kAllocation = 1,       // the SOAP runtime (or the library) could not allocate
  kInvalidArgument = 2,  // an argument was refused; nothing was sent or changed
  kNotInitialised = 3,   // the connection has no context (no address or port)
  kCommunication = 4,    // the server could not be reached or its answer not read
  kNotAvailable = 5,     // the library is not ready, a file is not usable, the TLS set-up failed
  kUnknownCaller = 6,    // no connection has this caller ID
  kBufferTooSmall = 7,   // the text does not fit into the caller's buffer
};

// The result the notification listener answers for a notification (ns:m-iResult).
enum : int {
  kListenerQueued = 0,           // queued for delivery
  kListenerNotQueued = 5,        // no queue to take it, or it could not be copied
  kListenerUnknownCaller = 107,  // the caller ID names no connection this library holds open
  // Not queued, the queue is at its limit (QUEUE_MAX_NOTIFICATIONS or QUEUE_MAX_BYTES): the
  // notifier may send it again later.
  kListenerQueueFull = 503,
};

}  // namespace results
