#include "server/notification_sender.h"

#include <sys/socket.h>

#include <chrono>

#include "notify_client/NotificationH.h"
#include "notify_client/Notification.nsmap"
#include "server/server_log.h"

namespace shd {

CNotificationSender::CNotificationSender(uint32_t callerId, std::string address, NotifyOptions options)
    : m_callerId(callerId), m_address(std::move(address)), m_options(std::move(options)) {}

CNotificationSender::~CNotificationSender() {
  RequestStop();
  Join();
}

bool CNotificationSender::Enqueue(PendingNotification notification) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stop) return false;
  if (m_queue.size() >= m_options.queueLimit) {
    SHD_SLOG("notification for caller %u request %u dropped: queue full", m_callerId, notification.requestId);
    return false;
  }
  m_queue.push_back(std::move(notification));
  if (!m_started) {
    m_started = true;
    m_finished = false;
    m_thread = std::thread(&CNotificationSender::Run, this);
  }
  m_wake.notify_one();
  return true;
}

void CNotificationSender::RequestStop() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stop = true;
  m_queue.clear();
  m_wake.notify_one();
}

void CNotificationSender::Join() {
  if (m_thread.joinable()) m_thread.join();
}

void CNotificationSender::Run() {
  struct soap* soap = soap_new1(SOAP_IO_DEFAULT);
  if (soap != nullptr) {
    soap_set_namespaces(soap, Notification_namespaces);
    soap->connect_timeout = m_options.timeoutSeconds;
    soap->send_timeout = m_options.timeoutSeconds;
    soap->recv_timeout = m_options.timeoutSeconds;
    soap->transfer_timeout = 2 * m_options.timeoutSeconds;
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
  for (;;) {
    PendingNotification next;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
      if (m_stop) break;
      next = std::move(m_queue.front());
      m_queue.pop_front();
    }
    if (soap != nullptr) Deliver(soap, next);
  }
  if (soap != nullptr) {
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
  }
  m_finished = true;
}

bool CNotificationSender::Deliver(struct soap* soap, const PendingNotification& n) {
  const auto action = static_cast<Notification::E_SharedDataActionType>(n.action);
  char* parent = const_cast<char*>(n.parentPath.c_str());
  char* name = const_cast<char*>(n.name.c_str());
  char* data = const_cast<char*>(n.data.c_str());
  for (unsigned attempt = 1;; ++attempt) {
    Notification::ns__SimpleResult result{};
    int rc = n.rich ? Notification::soap_call_ns__RichNotification(soap, m_address.c_str(), nullptr, m_callerId,
                                                                    n.requestId, action, parent, name, data,
                                                                    &result)
                    : Notification::soap_call_ns__Notification(soap, m_address.c_str(), nullptr, m_callerId,
                                                               n.requestId, action, parent, name, &result);
    const int answered = rc == SOAP_OK ? result.ns__m_iResult : 0;
    soap_destroy(soap);
    soap_end(soap);
    soap_closesock(soap);
    if (rc == SOAP_OK) {
      if (answered != 0) {
        SHD_SLOG("notification for caller %u request %u refused by the listener with %d", m_callerId, n.requestId,
                 answered);
      }
      return true;
    }
    // A SOAP fault is an answer: the listener read the request and refused it, which a repeat
    // will not change.
    if (rc == SOAP_CLI_FAULT || rc == SOAP_SVR_FAULT) {
      SHD_SLOG("notification for caller %u request %u answered with a SOAP fault (%d)", m_callerId, n.requestId, rc);
      return false;
    }
    if (attempt >= m_options.attempts) {
      SHD_SLOG("notification for caller %u request %u dropped after %u attempts (soap error %d)", m_callerId,
               n.requestId, attempt, rc);
      return false;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_stop; })) return false;
  }
}

}  // namespace shd
