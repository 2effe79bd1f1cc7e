#include "notify/notification_cmd_ptr_list.h"

#include <algorithm>

CNotificationCmdPtrList::~CNotificationCmdPtrList() {
  m_hEvent.Signal();
  // Commands that were never delivered end here; the unique_ptrs destroy them.
  while (PopFront(false)) {
  }
}

void CNotificationCmdPtrList::SetLimits(size_t maxCount, size_t maxBytes) {
  m_hLock.Acquire();
  if (maxCount > 0) m_maxCount = maxCount;
  if (maxBytes > 0) m_maxBytes = maxBytes;
  m_hLock.Release();
}

bool CNotificationCmdPtrList::PushBack(std::unique_ptr<CNotificationCommand> command) {
  if (!command) return false;
  const size_t bytes = command->Bytes();
  m_hLock.Acquire();
  if (size() >= m_maxCount || bytes > m_maxBytes - std::min(m_bytes, m_maxBytes)) {
    ++m_refused;
    m_hLock.Release();
    return false;  // the command is destroyed here
  }
  push_back(std::move(command));
  m_bytes += bytes;
  // Signalled while the lock is held, so the consumer cannot see the signal before the element.
  m_hEvent.Signal();
  m_hLock.Release();
  return true;
}

std::unique_ptr<CNotificationCommand> CNotificationCmdPtrList::TakeFront() {
  std::unique_ptr<CNotificationCommand> command;
  m_hLock.Acquire();
  if (!empty()) {
    command = std::move(front());
    pop_front();
    m_bytes -= command->Bytes();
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

size_t CNotificationCmdPtrList::Bytes() {
  m_hLock.Acquire();
  size_t n = m_bytes;
  m_hLock.Release();
  return n;
}

unsigned long long CNotificationCmdPtrList::Refused() {
  m_hLock.Acquire();
  unsigned long long n = m_refused;
  m_hLock.Release();
  return n;
}
