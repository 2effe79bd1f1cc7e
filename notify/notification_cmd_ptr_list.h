// The queue between the listening thread (one producer) and the notifying thread (one consumer):
// first in, first out, no capacity limit. m_hLock guards the list; m_hEvent (auto-reset) is
// signalled by every PushBack and by a stop request, so a waiting PopFront returns.
#pragma once

#include <list>
#include <memory>

#include "notify/notification_command.h"
#include "platform/platform.h"

class CNotificationCmdPtrList : private std::list<std::unique_ptr<CNotificationCommand>> {
 public:
  CNotificationCmdPtrList() = default;
  virtual ~CNotificationCmdPtrList();

  // Appends and wakes the consumer; the queue owns the command from then on.
  void PushBack(std::unique_ptr<CNotificationCommand> command);
  // The first command, taken out; with wait, blocks until a signal when the queue is empty, and
  // returns nullptr when the signal brought nothing (a stop request).
  std::unique_ptr<CNotificationCommand> PopFront(bool wait);
  // Wakes a waiting PopFront without adding anything.
  void Wake() { m_hEvent.Signal(); }
  size_t Size();

 private:
  // Takes the first command out under m_hLock, or nullptr when the list is empty.
  std::unique_ptr<CNotificationCommand> TakeFront();

  platform::CBinarySemaphore m_hLock;
  platform::CAutoResetEvent m_hEvent;
};
