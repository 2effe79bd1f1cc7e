#include "notify/notification_cmd_ptr_list.h"

CNotificationCmdPtrList::~CNotificationCmdPtrList() {
  m_hEvent.Signal();
  // Commands that were never delivered end here; the unique_ptrs destroy them.
  while (PopFront(false)) {
  }
}

void CNotificationCmdPtrList::PushBack(std::unique_ptr<CNotificationCommand> command) {
  if (!command) return;
  m_hLock.Acquire();
  push_back(std::move(command));
  // Signalled while the lock is held, so the consumer cannot see the signal before the element.
  m_hEvent.Signal();
  m_hLock.Release();
}

std::unique_ptr<CNotificationCommand> CNotificationCmdPtrList::TakeFront() {
  std::unique_ptr<CNotificationCommand> command;
  m_hLock.Acquire();
  if (!empty()) {
    command = std::move(front());
    pop_front();
  }
  m_hLock.Release();
  return command;
}

std::unique_ptr<CNotificationCommand> CNotificationCmdPtrList::PopFront(bool wait) {
  // The emptiness test is made under the lock as well: std::list may not be read while the
  // producer appends.
  std::unique_ptr<CNotificationCommand> command = TakeFront();
  if (command || !wait) return command;
  m_hEvent.Wait();
  // Still empty after a signal: it came from Wake(), or from an append whose element an earlier
  // PopFront already took.
  return TakeFront();
}

size_t CNotificationCmdPtrList::Size() {
  m_hLock.Acquire();
  size_t n = size();
  m_hLock.Release();
  return n;
}
