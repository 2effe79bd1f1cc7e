// Delivery of change notifications to one connection's notification listener.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

struct soap;

namespace shd {

struct PendingNotification {
  uint32_t requestId = 0;
  int action = 0;  // 1 created, 2 modified, 3 deleted, 4 replaced
  std::string parentPath;
  std::string name;
  bool rich = false;  // ns:RichNotification with data, else ns:Notification
  std::string data;
};

struct NotifyOptions {
  int timeoutSeconds = 2;  // connect, send and receive of one attempt
  unsigned attempts = 3;   // attempts per notification, 100 ms apart
  unsigned queueLimit = 10000;
  std::string caFile;  // added to the system store for https:// listeners
};

// One thread per connection posts its notifications in FIFO order, so a slow or dead listener
// delays only its own connection and never a request handler. The thread starts with the first
// notification. Enqueue and RequestStop may be called from any thread; m_mutex guards the queue
// and the flags. After RequestStop the queue is dropped: the thread ends after the attempt in
// flight, and Join (or the destructor) waits for it.
class CNotificationSender {
 public:
  CNotificationSender(uint32_t callerId, std::string address, NotifyOptions options);
  ~CNotificationSender();
  CNotificationSender(const CNotificationSender&) = delete;
  CNotificationSender& operator=(const CNotificationSender&) = delete;

  // False (and a log line) when the queue is full or the sender is stopping.
  bool Enqueue(PendingNotification notification);
  void RequestStop();
  bool Finished() const { return m_finished.load(); }
  void Join();

 private:
  void Run();
  // One notification, with its attempts; true when the listener answered.
  bool Deliver(struct soap* soap, const PendingNotification& notification);

  const uint32_t m_callerId;
  const std::string m_address;
  const NotifyOptions m_options;

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<PendingNotification> m_queue;  // guarded by m_mutex
  bool m_stop = false;                      // guarded by m_mutex
  bool m_started = false;                   // guarded by m_mutex
  std::atomic<bool> m_finished{true};       // true before the start and after the end of the thread
  std::thread m_thread;
};

}  // namespace shd
