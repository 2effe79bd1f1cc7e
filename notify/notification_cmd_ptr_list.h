// The queue between the listening thread (one producer) and the notifying thread (one consumer):
// first in, first out, bounded by a number of commands and by the bytes they hold (deliveries are
// paced, so a listener that accepts faster than the application is called would otherwise grow
// without limit). m_hLock guards the list and its counts; m_hEvent (auto-reset) is signalled by
// every PushBack and by a stop request, so a waiting PopFront returns.
#pragma once

#include <list>
#include <memory>

#include "notify/notification_command.h"
#include "platform/platform.h"

class CNotificationCmdPtrList : private std::list<std::unique_ptr<CNotificationCommand>> {
 public:
  CNotificationCmdPtrList() = default;
  virtual ~CNotificationCmdPtrList();

  static constexpr size_t kDefaultMaxCount = 10000;
  static constexpr size_t kDefaultMaxBytes = 64u << 20;

  // The limits; set before the threads start (0 keeps a limit as it is).
  void SetLimits(size_t maxCount, size_t maxBytes);
  // Appends and wakes the consumer; the queue owns the command from then on. False when the
  // command would take the queue over a limit: it is dropped then, and counted as refused.
  bool PushBack(std::unique_ptr<CNotificationCommand> command);
  // The first command, taken out; with wait, blocks until a signal when the queue is empty, and
  // returns nullptr when the signal brought nothing (a stop request).
  std::unique_ptr<CNotificationCommand> PopFront(bool wait);
  // Wakes a waiting PopFront without adding anything.
  void Wake() { m_hEvent.Signal(); }
  size_t Size();
  size_t Bytes();
  size_t MaxCount() const { return m_maxCount; }
  size_t MaxBytes() const { return m_maxBytes; }
  // Commands refused by PushBack since the queue was made.
  unsigned long long Refused();

 private:
  // Takes the first command out under m_hLock, or nullptr when the list is empty.
  std::unique_ptr<CNotificationCommand> TakeFront();

  platform::CBinarySemaphore m_hLock;
  platform::CAutoResetEvent m_hEvent;
  size_t m_maxCount = kDefaultMaxCount;
  size_t m_maxBytes = kDefaultMaxBytes;
  size_t m_bytes = 0;  // Bytes() of the commands in the list
  unsigned long long m_refused = 0;
};
