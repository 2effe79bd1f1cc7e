#include "platform/worker_thread.h"

#include <utility>

namespace platform {

CWorkerThread::EStart CWorkerThread::Start(std::function<void()> body) {
  if (m_bStarted) return EStart::kAlreadyStarted;
  if (!m_thread.Start(std::move(body))) return EStart::kFailed;
  m_bStarted = true;
  return EStart::kStarted;
}

CWorkerThread::EEnd CWorkerThread::WaitEnd(int timeoutMs) {
  if (!m_thread.IsStarted()) return EEnd::kEnded;
  if (m_thread.IsCurrent()) {
    // A thread cannot join itself: it is detached and ends once its body returns.
    m_thread.WaitEnd(0);
    return EEnd::kOwnThread;
  }
  return m_thread.WaitEnd(timeoutMs) ? EEnd::kEnded : EEnd::kDetached;
}

}  // namespace platform
