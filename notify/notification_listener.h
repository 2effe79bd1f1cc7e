// The library's own SOAP server for notifications: one listening thread that binds the first free
// port from the configured one on, accepts connections one after the other, serves each on a copy
// of its context with time-outs and a request size limit, and queues every accepted notification.
// It never calls the application. Its answers to the notifier are the results::kListener* codes
// (support/result_codes.h).
//
// The flags are atomics written by one thread and polled by another. The listening thread shares
// ownership of its state and of the queue, so detaching it after a timed-out end wait is safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "notify/notification_cmd_ptr_list.h"
#include "platform/worker_thread.h"

struct soap;
namespace listener {
struct CHandlerContext;
}

struct CListenerOptions {
  // Tells whether a caller ID names an open connection of this library (checked per notification).
  std::function<bool(uint32_t)> isCallerOpen;
  std::string sKeyFile = "shd.pem";  // key and certificate, when SSL is above 0
  std::string sKeyPassword;          // password of the key in sKeyFile
  std::string sCAFile;               // extra trusted authorities (kept with the TLS settings)
};

class CNotificationListener {
 public:
  CNotificationListener();
  ~CNotificationListener();

  // Starts the listening thread and waits until it listens, fails, or about 300 s have passed.
  // Port 0 asks the system for any free port. Only the first call starts a thread; later calls
  // change nothing and succeed.
  bool StartNotificationListening(const std::string &address, uint32_t port, int32_t acceptTimeout,
                                  int32_t ssl, int32_t compression,
                                  std::shared_ptr<CNotificationCmdPtrList> queue, CListenerOptions options);
  // "http://addr:port" or "https://addr:port" with the port actually bound.
  std::string GetURL() const;
  // Marks the thread stopping and wakes its poll through the wake channel (nothing is sent).
  void StopNotificationListening();
  // Waits at most timeoutMs for the thread; one still running then is detached and logged.
  void WaitNotificationListeningEnd(int32_t timeoutMs);
  bool IsListening() const;

 private:
  struct Shared;  // what the listening thread shares: settings, flags, queue, options
  // Body of the listening thread; its reference keeps the state alive, so it may outlive the listener.
  static void Listening(std::shared_ptr<Shared> shared);
  // The steps of the listening thread (notification_listener.cpp).
  static bool SetUpContext(Shared &shared, struct soap *soap);
  static bool BindPort(Shared &shared, struct soap *soap);
  static void Serve(Shared &shared, struct soap *soap, listener::CHandlerContext &context);

  std::shared_ptr<Shared> m_pShared;
  platform::CWorkerThread m_worker;  // started once; there is no restart
};
