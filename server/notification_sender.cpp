/*
 * Posts one connection's change notifications to its listener over SOAP. Enqueue checks the
 * limits, starts Run on first use and wakes it; Run takes one notification at a time off the
 * queue, and Deliver sends it. The mutex covers the queue and counters but is released during
 * network calls, so Enqueue does not wait for the listener. RequestStop has to come before Join,
 * since Run ends only when it sees m_stop.
 */
#include "server/notification_sender.h"

#include <sys/socket.h>

#include <chrono>
#include <exception>

#include "notify_client/NotificationH.h"
#include "notify_client/Notification.nsmap"
#include "server/server_log.h"

namespace shd {

// Must give the same result when a notification enters and leaves the queue, or m_queuedBytes
// would drift. It does, because the shared parts are const. A path of 10 bytes and a name of 4 add
// 14 to the fixed sizes.
size_t PendingNotification::Bytes() const {
  size_t bytes = sizeof(PendingNotification);
  if (change) bytes += sizeof(ChangeHeader) + change->parentPath.size() + change->name.size();
  if (data) bytes += sizeof(std::string) + data->size();
  return bytes;
}

CNotificationSender::CNotificationSender(uint32_t callerId, std::string address, NotifyOptions options)
    : m_callerId(callerId), m_address(std::move(address)), m_options(std::move(options)) {}

// The thread uses this object's members, so it has to end before they are destroyed.
CNotificationSender::~CNotificationSender() {
  RequestStop();
  Join();
}

CNotificationSender::EnqueueResult CNotificationSender::Enqueue(PendingNotification notification) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Checked before the start of the thread, so a stopped sender cannot start one. A notification
  // refused here is not counted as dropped.
  if (m_stop) return EnqueueResult::kStopped;
  if (m_startFailed) {
    ++m_dropped;
    return EnqueueResult::kDropped;
  }
  if (!m_started) {
    // The flags change only once the thread exists: a failed start leaves a sender that drops
    // everything instead of a queue that nobody empties.
    try {
      m_thread = std::thread(&CNotificationSender::Run, this);
    } catch (const std::exception&) {
      m_startFailed = true;
      ++m_dropped;
      return EnqueueResult::kStartFailed;
    }
    m_started = true;
    m_finished = false;  // the thread cannot end before it sees m_stop, which needs m_mutex
  }
  const size_t bytes = notification.Bytes();
  // Comparing `bytes` with the limit first keeps the unsigned subtraction from wrapping. With a
  // limit of 1000 and 900 queued, 100 bytes still fit (900 > 900 is false), but 150 do not (900 >
  // 850).
  if (m_queue.size() >= m_options.queueLimit || bytes > m_options.queueBytes ||
      m_queuedBytes > m_options.queueBytes - bytes) {
    ++m_dropped;
    ++m_burstDrops;
    return EnqueueResult::kDropped;
  }
  m_queue.push_back(std::move(notification));
  m_queuedBytes += bytes;
  // A place in the queue ends the burst: after 5 refusals, the next success moves 5 to
  // m_endedBurst for Run to log. It is added, not assigned, as an earlier burst may still be
  // waiting there.
  if (m_burstDrops != 0) {
    m_endedBurst += m_burstDrops;
    m_burstDrops = 0;
  }
  m_wake.notify_one();
  return EnqueueResult::kQueued;
}

// Returns without waiting. The wake-up reaches Run whether it waits for work or pauses between
// attempts. Discarded notifications are not added to m_dropped.
void CNotificationSender::RequestStop() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stop = true;
  m_queue.clear();
  m_queuedBytes = 0;
  m_wake.notify_one();
}

// Does nothing if no thread was started or it has been joined already. Must not be called with
// m_mutex held, which Run needs in order to see m_stop.
void CNotificationSender::Join() {
  if (m_thread.joinable()) m_thread.join();
}

size_t CNotificationSender::QueuedCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queue.size();
}

unsigned long long CNotificationSender::QueuedBytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queuedBytes;
}

unsigned long long CNotificationSender::DroppedCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_dropped;
}

unsigned long long CNotificationSender::TakeEndedBurstLocked() {
  const unsigned long long ended = m_endedBurst;
  m_endedBurst = 0;
  return ended;
}

void CNotificationSender::Run() {
  struct soap* soap = soap_new1(SOAP_IO_DEFAULT);
  if (soap != nullptr) {
    soap_set_namespaces(soap, Notification_namespaces);
    soap->connect_timeout = m_options.timeoutSeconds;
    soap->send_timeout = m_options.timeoutSeconds;
    soap->recv_timeout = m_options.timeoutSeconds;
    // The limits above apply to single socket operations; this one bounds a whole message, so a
    // listener that trickles bytes cannot stretch it without end. With 2 s there, it is 4 s.
    soap->transfer_timeout = 2 * m_options.timeoutSeconds;
    // Writing to a connection the listener has closed then gives an error instead of a SIGPIPE,
    // which would end the process.
    soap->socket_flags = MSG_NOSIGNAL;
    soap->recv_maxlength = 65536;  // the answer is one small ns:SimpleResult
    if (m_address.compare(0, 8, "https://") == 0 &&
        soap_ssl_client_context(soap, SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3, nullptr,
                                nullptr, m_options.caFile.empty() ? nullptr : m_options.caFile.c_str(), nullptr,
                                nullptr) != SOAP_OK) {
      SHD_SLOG("notifications of caller %u: TLS client set-up failed (error %d)", m_callerId, soap->error);
    }
  } else {
    SHD_SLOG("notifications of caller %u: no SOAP context", m_callerId);
  }
  unsigned long long leftDrops = 0;
  for (;;) {
    PendingNotification next;
    unsigned long long burst = 0;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
      if (m_stop) {
        // No later Enqueue can end the burst in progress, so it is added here: 3 from ended bursts
        // and 2 in progress are logged as 5.
        leftDrops = TakeEndedBurstLocked() + m_burstDrops;
        m_burstDrops = 0;
        break;
      }
      next = std::move(m_queue.front());
      m_queue.pop_front();
      m_queuedBytes -= next.Bytes();
      burst = TakeEndedBurstLocked();
    }
    if (burst != 0) {
      SHD_SLOG("%llu notifications for caller %u dropped: queue full (limits %u notifications, %llu bytes)", burst,
               m_callerId, m_options.queueLimit, m_options.queueBytes);
    }
    // Without a context the loop still empties the queue. A failed delivery does not stop it
    // either; the next notification follows.
    if (soap != nullptr) Deliver(soap, next);
  }
  if (leftDrops != 0) {
    SHD_SLOG("%llu notifications for caller %u dropped: queue full (limits %u notifications, %llu bytes)", leftDrops,
             m_callerId, m_options.queueLimit, m_options.queueBytes);
  }
  if (soap != nullptr) {
    // gSOAP wants this order: C++ objects first, then the remaining data, then the context.
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
  }
  // Comes last, so that a Join after Finished() has hardly anything to wait for.
  m_finished = true;
}

bool CNotificationSender::Deliver(struct soap* soap, const PendingNotification& n) {
  const auto action = static_cast<Notification::E_SharedDataActionType>(n.change->action);
  // The generated functions take plain char pointers; the strings belong to `n`, which outlives
  // every attempt.
  char* parent = const_cast<char*>(n.change->parentPath.c_str());
  char* name = const_cast<char*>(n.change->name.c_str());
  char* data = n.data ? const_cast<char*>(n.data->c_str()) : nullptr;
  for (unsigned attempt = 1;; ++attempt) {
    // The request is sent, then the answer read, as two steps: only a request that did not go
    // out whole may be repeated. Once it is sent, the listener may have processed it whatever
    // happens to the answer, and a repeat could reach the application's callback twice.
    int rc = n.data ? Notification::soap_send_ns__RichNotification(soap, m_address.c_str(), nullptr, m_callerId,
                                                                    n.requestId, action, parent, name, data)
                    : Notification::soap_send_ns__Notification(soap, m_address.c_str(), nullptr, m_callerId,
                                                               n.requestId, action, parent, name);
    const bool sent = rc == SOAP_OK;
    Notification::ns__SimpleResult result{};
    if (sent) {
      rc = n.data ? Notification::soap_recv_ns__RichNotification(soap, &result)
                  : Notification::soap_recv_ns__Notification(soap, &result);
    }
    const int answered = rc == SOAP_OK ? result.ns__m_iResult : 0;
    // Frees what this attempt allocated, as the context lives as long as the thread, and closes
    // the socket so that the next attempt connects anew.
    soap_destroy(soap);
    soap_end(soap);
    soap_closesock(soap);
    if (rc == SOAP_OK) {
      // A refusal is still an answer: it is logged and counts as delivered.
      if (answered != 0) {
        SHD_SLOG("notification for caller %u request %u refused by the listener with %d", m_callerId, n.requestId,
                 answered);
      }
      return true;
    }
    if (sent) {
      // A SOAP fault is an answer (the listener read the request and refused it; a fault code with
      // a dot in it is reported as SOAP_FAULT). Anything else (a time-out, a closed connection, an
      // answer that cannot be read) leaves open whether the listener processed it.
      if (rc == SOAP_CLI_FAULT || rc == SOAP_SVR_FAULT || rc == SOAP_FAULT) {
        SHD_SLOG("notification for caller %u request %u answered with a SOAP fault (%d)", m_callerId, n.requestId,
                 rc);
      } else {
        SHD_SLOG("notification for caller %u request %u sent, answer not received (soap error %d): not repeated",
                 m_callerId, n.requestId, rc);
      }
      return false;
    }
    // With 3 attempts there are two pauses of 100 ms. A setting of 0 still makes one attempt.
    if (attempt >= m_options.attempts) {
      SHD_SLOG("notification for caller %u request %u dropped after %u attempts (soap error %d)", m_callerId,
               n.requestId, attempt, rc);
      return false;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // An Enqueue during the pause only makes the predicate run again. Its wake-up is not lost,
    // since Run looks at the queue before it waits.
    if (m_wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_stop; })) return false;
  }
}

}  // namespace shd
