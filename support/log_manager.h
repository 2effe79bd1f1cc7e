// The library's log: single lines on the debugger output (standard error), switched on or off
// once while the client manager is built. A line is exactly the formatted message; there is no
// prefix, level or time stamp. Log() reads one flag and formats into storage of its own, so it is
// safe from any thread; while the log is off a call costs one comparison.
#pragma once

#include <atomic>

class CLogManager {
 public:
  virtual ~CLogManager() = default;

  static CLogManager &GetInstance();

  void Enable() { m_bEnabled.store(1, std::memory_order_relaxed); }
  void Disable() { m_bEnabled.store(0, std::memory_order_relaxed); }
  bool IsEnabled() const { return m_bEnabled.load(std::memory_order_relaxed) == 1; }

  // printf-style; a message longer than 1023 characters is cut to 1023.
  void Log(const char *format, ...) __attribute__((format(printf, 2, 3)));

 private:
  CLogManager() = default;
  std::atomic<unsigned char> m_bEnabled{0};
};

// Shorthand that skips the call entirely (arguments included) while the log is off.
#define SHD_LOG(...)                                   \
  do {                                                 \
    CLogManager &shdLog_ = CLogManager::GetInstance(); \
    if (shdLog_.IsEnabled()) shdLog_.Log(__VA_ARGS__); \
  } while (0)
