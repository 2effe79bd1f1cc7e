#include "server/notifications/notification_sender.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "notify_client/Notification.nsmap"
#include "notify_client/NotificationH.h"
#include "server/base/server_log.h"

namespace shd {

size_t PendingNotification::Bytes() const {
  size_t bytes = sizeof(PendingNotification);
  if (change) bytes += sizeof(ChangeHeader) + change->parentPath.size() + change->name.size();
  if (data) bytes += sizeof(std::string) + data->size();
  return bytes;
}

namespace {

CLogLimit g_dropLines("lines of dropped notifications");
CLogLimit g_localFailures("lines of notifications held back by a local shortage");

// A connect that failed for want of something on this side, not because of the listener.
bool LocalShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS || error == EADDRNOTAVAIL;
}

struct soap *NewNotifyContext(const NotifyOptions &options, bool tls) {
  struct soap *soap = soap_new1(SOAP_IO_DEFAULT);
  if (soap == nullptr) return nullptr;
  soap_set_namespaces(soap, Notification_namespaces);
  soap->connect_timeout = options.timeoutSeconds;
  soap->send_timeout = options.timeoutSeconds;
  soap->recv_timeout = options.timeoutSeconds;
  soap->transfer_timeout = 2 * options.timeoutSeconds;
  soap->socket_flags = MSG_NOSIGNAL;
  soap->recv_maxlength = 65536;  // the answer is one small ns:SimpleResult
  if (tls && soap_ssl_client_context(
                 soap, SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3, nullptr, nullptr,
                 options.caFile.empty() ? nullptr : options.caFile.c_str(), nullptr, nullptr) != SOAP_OK) {
    SHD_SLOG("notifications: TLS client set-up failed (error %d)", soap->error);
  }
  return soap;
}

void FreeContext(struct soap *soap) {
  if (soap == nullptr) return;
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
}

}  // namespace

CSenderPool::CSenderPool(unsigned threads, NotifyOptions options)
    : m_threads(threads == 0 ? 1 : threads), m_options(std::move(options)) {}

CSenderPool::~CSenderPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
    threads.swap(m_pool);
  }
  m_wake.notify_all();
  for (std::thread &thread : threads) thread.join();
}

bool CSenderPool::Schedule(CNotificationSender *sender, std::chrono::steady_clock::time_point at) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (at <= std::chrono::steady_clock::now()) {
    m_ready.push_back(sender);
  } else {
    m_later.emplace(at, sender);
  }
  // A thread more while there is work for it and the bound allows.
  if (m_idle == 0 && m_pool.size() < m_threads) {
    try {
      m_pool.emplace_back(&CSenderPool::Run, this);
      ++m_idle;  // counted as waiting until it takes its first turn
    } catch (const std::exception &) {
      if (m_pool.empty()) {
        if (!m_ready.empty() && m_ready.back() == sender) {
          m_ready.pop_back();
        } else {
          for (auto it = m_later.begin(); it != m_later.end(); ++it) {
            if (it->second == sender) {
              m_later.erase(it);
              break;
            }
          }
        }
        return false;
      }
    }
  }
  m_wake.notify_one();
  return true;
}

void CSenderPool::Run() {
  // Each thread has its own contexts: one for http:// listeners, one (made when first needed)
  // for https:// ones.
  struct soap *plain = NewNotifyContext(m_options, false);
  struct soap *tls = nullptr;
  bool tlsMade = false;
  if (plain == nullptr) SHD_SLOG("notifications: no SOAP context");
  std::unique_lock<std::mutex> lock(m_mutex);
  --m_idle;
  for (;;) {
    CNotificationSender *sender = nullptr;
    const auto now = std::chrono::steady_clock::now();
    while (!m_later.empty() && m_later.begin()->first <= now) {
      m_ready.push_back(m_later.begin()->second);
      m_later.erase(m_later.begin());
    }
    if (!m_ready.empty()) {
      sender = m_ready.front();
      m_ready.pop_front();
    } else if (m_stop) {
      break;
    } else {
      ++m_idle;
      if (m_later.empty()) {
        m_wake.wait(lock);
      } else {
        m_wake.wait_until(lock, m_later.begin()->first);
      }
      --m_idle;
      continue;
    }
    lock.unlock();
    if (!tlsMade && sender->m_address.compare(0, 8, "https://") == 0) {
      tls = NewNotifyContext(m_options, true);
      tlsMade = true;
    }
    std::chrono::steady_clock::time_point next;
    const bool more = sender->Turn(plain, tls, &next);
    lock.lock();
    if (more) {
      if (next <= std::chrono::steady_clock::now()) {
        m_ready.push_back(sender);  // behind the others: turns go round
      } else {
        m_later.emplace(next, sender);
      }
    }
  }
  lock.unlock();
  FreeContext(plain);
  FreeContext(tls);
}

CNotificationSender::CNotificationSender(uint32_t callerId, std::string address, NotifyOptions options)
    : CNotificationSender(callerId, std::move(address), std::move(options), nullptr) {}

CNotificationSender::CNotificationSender(uint32_t callerId, std::string address, NotifyOptions options,
                                         CSenderPool *pool)
    : m_callerId(callerId), m_address(std::move(address)), m_options(std::move(options)), m_pool(pool) {}

CNotificationSender::~CNotificationSender() {
  RequestStop();
  Join();
}

CNotificationSender::EnqueueResult CNotificationSender::Enqueue(PendingNotification notification) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stop) return EnqueueResult::kStopped;
  if (m_startFailed) {
    ++m_dropped;
    return EnqueueResult::kDropped;
  }
  const size_t bytes = notification.Bytes();
  if (m_queue.size() >= m_options.queueLimit || bytes > m_options.queueBytes ||
      m_queuedBytes > m_options.queueBytes - bytes) {
    ++m_dropped;
    ++m_burstDrops;
    return EnqueueResult::kDropped;
  }
  if (!m_scheduled) {
    // The flags change only once a thread will serve the sender: a failed start leaves a sender
    // that drops everything instead of a queue that nobody empties.
    bool scheduled = false;
    try {
      if (m_pool == nullptr) {
        m_ownPool.reset(new CSenderPool(1, m_options));
        m_pool = m_ownPool.get();
      }
      scheduled = m_pool->Schedule(this, std::chrono::steady_clock::now());
    } catch (const std::exception &) {
      scheduled = false;
    }
    if (!scheduled) {
      m_startFailed = true;
      ++m_dropped;
      return EnqueueResult::kStartFailed;
    }
    m_scheduled = true;
    m_finished = false;
  }
  m_queue.push_back(std::move(notification));
  m_queuedBytes += bytes;
  if (m_burstDrops != 0) {
    m_endedBurst += m_burstDrops;
    m_burstDrops = 0;
  }
  return EnqueueResult::kQueued;
}

void CNotificationSender::RequestStop() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stop = true;
  m_queue.clear();
  m_queuedBytes = 0;
  if (m_scheduled) return;  // its next turn finishes it
  if ((m_burstDrops != 0 || m_endedBurst != 0) && m_pool != nullptr) {
    // A burst of drops still to be logged: one last turn writes its line.
    bool scheduled = false;
    try {
      scheduled = m_pool->Schedule(this, std::chrono::steady_clock::now());
    } catch (const std::exception &) {
    }
    if (scheduled) {
      m_scheduled = true;
      m_finished = false;
      return;
    }
  }
  m_finished = true;
}

void CNotificationSender::Join() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_finishedWake.wait(lock, [this] { return !m_scheduled; });
}

bool CNotificationSender::Idle() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queue.empty() && !m_hasInHand;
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

void CNotificationSender::Progress(int64_t *pendingRevision, unsigned long long *done,
                                   unsigned long long *doneOfPending) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  *pendingRevision = m_hasInHand ? m_inHand.revision : m_queue.empty() ? 0 : m_queue.front().revision;
  *done = m_done;
  if (doneOfPending != nullptr)
    *doneOfPending =
        *pendingRevision != 0 && *pendingRevision == m_lastDoneRevision ? m_doneOfLastRevision : 0;
}

bool CNotificationSender::Unreachable(std::chrono::steady_clock::duration *during) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_unreachable) *during = m_lastFailure - m_unreachableSince;
  return m_unreachable;
}

unsigned long long CNotificationSender::TakeEndedBurstLocked() {
  const unsigned long long ended = m_endedBurst;
  m_endedBurst = 0;
  return ended;
}

void CNotificationSender::FinishLocked() {
  m_scheduled = false;
  m_hasInHand = false;
  m_inHand = PendingNotification();
  m_finished = true;
  m_finishedWake.notify_all();
}

bool CNotificationSender::Turn(struct soap *plain, struct soap *tls,
                               std::chrono::steady_clock::time_point *next) {
  PendingNotification notification;
  unsigned attempt = 0;
  unsigned long long burst = 0;
  // Copies for the log lines written without the lock: once the sender is off the pool, its
  // owner may free it.
  const uint32_t callerId = m_callerId;
  const unsigned queueLimit = m_options.queueLimit;
  const unsigned long long queueBytes = m_options.queueBytes;
  auto logBurst = [&] {
    if (burst != 0) {
      SHD_SLOG_LIMITED(
          g_dropLines, ELogLevel::eInfo,
          "%llu notifications for caller %u dropped: queue full (limits %u notifications, %llu bytes)", burst,
          callerId, queueLimit, queueBytes);
    }
  };
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stop) {
      burst = TakeEndedBurstLocked() + m_burstDrops;
      m_burstDrops = 0;
      FinishLocked();
    } else if (!m_hasInHand && m_queue.empty()) {
      // Idle until the next Enqueue schedules it again; a burst still running is logged when it ends.
      burst = TakeEndedBurstLocked();
      m_scheduled = false;
      m_finished = true;
      m_finishedWake.notify_all();
    } else {
      if (!m_hasInHand) {
        m_inHand = std::move(m_queue.front());
        m_queue.pop_front();
        m_queuedBytes -= m_inHand.Bytes();
        m_hasInHand = true;
        m_attempts = 0;
        burst = TakeEndedBurstLocked();
      }
      notification = m_inHand;
      attempt = ++m_attempts;
    }
  }
  logBurst();
  if (attempt == 0) return false;
  struct soap *soap = m_address.compare(0, 8, "https://") == 0 ? tls : plain;
  bool reached = false;
  bool busy = false, local = false;
  const bool over = soap == nullptr || Attempt(soap, notification, attempt, &reached, &busy, &local);
  std::lock_guard<std::mutex> lock(m_mutex);
  // Sent again later without a limit: a busy listener queued nothing (the queue's own bounds
  // apply), and a failure on this side is tried again once this side has what it takes.
  if (busy || local) --m_attempts;
  if (local) {
    // It tells nothing of the listener.
  } else if (reached) {
    m_unreachable = false;
  } else {
    m_lastFailure = std::chrono::steady_clock::now();
    if (!m_unreachable) m_unreachableSince = m_lastFailure;
    m_unreachable = true;
  }
  *next = std::chrono::steady_clock::now();
  if (m_stop) return true;  // the next turn finishes it
  if (!over) {
    *next += std::chrono::milliseconds(100);
    return true;
  }
  if (m_inHand.revision != m_lastDoneRevision) {
    m_lastDoneRevision = m_inHand.revision;
    m_doneOfLastRevision = 0;
  }
  ++m_doneOfLastRevision;
  m_hasInHand = false;
  m_inHand = PendingNotification();
  ++m_done;
  if (m_queue.empty() && m_endedBurst == 0) {
    m_scheduled = false;
    m_finished = true;
    m_finishedWake.notify_all();
    return false;
  }
  return true;
}

// The listener's answer for "my queue is full, nothing was queued, send it later".
constexpr int kListenerQueueFull = 503;

bool CNotificationSender::Attempt(struct soap *soap, const PendingNotification &n, unsigned attempt,
                                  bool *reached, bool *busy, bool *local) {
  const auto action = static_cast<Notification::E_SharedDataActionType>(n.change->action);
  char *parent = const_cast<char *>(n.change->parentPath.c_str());
  char *name = const_cast<char *>(n.change->name.c_str());
  char *data = n.data ? const_cast<char *>(n.data->c_str()) : nullptr;
  // The request is sent, then the answer read, as two steps: only a request that did not go
  // out whole may be repeated. Once it is sent, the listener may have processed it whatever
  // happens to the answer, and a repeat could reach the application's callback twice.
  errno = 0;
  int rc = n.data ? Notification::soap_send_ns__RichNotification(soap, m_address.c_str(), nullptr, m_callerId,
                                                                 n.requestId, action, parent, name, data)
                  : Notification::soap_send_ns__Notification(soap, m_address.c_str(), nullptr, m_callerId,
                                                             n.requestId, action, parent, name);
  const bool sent = rc == SOAP_OK;
  const int error = soap->errnum != 0 ? soap->errnum : errno;
  *reached = sent;
  *local = !sent && (rc == SOAP_EOM || (rc == SOAP_TCP_ERROR && LocalShortage(error)));
  Notification::ns__SimpleResult result{};
  if (sent) {
    rc = n.data ? Notification::soap_recv_ns__RichNotification(soap, &result)
                : Notification::soap_recv_ns__Notification(soap, &result);
  }
  const int answered = rc == SOAP_OK ? result.ns__m_iResult : 0;
  soap_destroy(soap);
  soap_end(soap);
  soap_closesock(soap);
  if (rc == SOAP_OK && answered == kListenerQueueFull) {
    if (!m_listenerBusy) {
      SHD_SLOG("listener of caller %u is busy (its queue is full): notifications wait", m_callerId);
      m_listenerBusy = true;
    }
    *busy = true;
    return false;
  }
  if (rc == SOAP_OK) m_listenerBusy = false;
  if (rc == SOAP_OK) {
    if (answered != 0) {
      SHD_SLOG("notification for caller %u request %u refused by the listener with %d", m_callerId,
               n.requestId, answered);
    }
    return true;
  }
  if (sent) {
    // A SOAP fault is an answer (the listener read the request and refused it; a fault code with
    // a dot in it is reported as SOAP_FAULT). Anything else (a time-out, a closed connection, an
    // answer that cannot be read) leaves open whether the listener processed it.
    if (rc == SOAP_CLI_FAULT || rc == SOAP_SVR_FAULT || rc == SOAP_FAULT) {
      SHD_SLOG("notification for caller %u request %u answered with a SOAP fault (%d)", m_callerId,
               n.requestId, rc);
    } else {
      SHD_SLOG(
          "notification for caller %u request %u sent, answer not received (soap error %d): not repeated",
          m_callerId, n.requestId, rc);
    }
    return true;
  }
  if (*local) {
    SHD_SLOG_LIMITED(g_localFailures, ELogLevel::eWarn,
                     "notification for caller %u request %u held back: %s on this server (raise LimitNOFILE, "
                     "or fewer connections); tried again",
                     m_callerId, n.requestId, rc == SOAP_EOM ? "no memory" : std::strerror(error));
    return false;
  }
  if (attempt >= m_options.attempts) {
    SHD_SLOG_LIMITED(g_dropLines, ELogLevel::eInfo,
                     "notification for caller %u request %u dropped after %u attempts (soap error %d)",
                     m_callerId, n.requestId, attempt, rc);
    return true;
  }
  return false;
}

}  // namespace shd
