// A small DLL built from the platform layer, so that the tests can see what the layer does inside a
// DLL rather than inside the executable: its module path and its pinning when a thread is left
// running. Loaded by tests/platform on Windows.
#include <cstdint>
#include <string>

#include "platform/platform.h"

#define PROBE_EXPORT extern "C" __declspec(dllexport)

namespace {
void CopyOut(const std::u16string &text, char16_t *buffer, uint32_t size) {
  if (size == 0) return;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  text.copy(buffer, n);
  buffer[n] = u'\0';
}
}  // namespace

// The module path the layer reports, UTF-16 and UTF-8.
PROBE_EXPORT void ProbeModuleFilePathW(char16_t *buffer, uint32_t size) {
  CopyOut(platform::ModuleFilePathW(), buffer, size);
}

PROBE_EXPORT void ProbeModuleFilePath(char *buffer, uint32_t size) {
  if (size == 0) return;
  std::string path = platform::ModuleFilePath();
  size_t n = path.size() < size - 1 ? path.size() : size - 1;
  path.copy(buffer, n);
  buffer[n] = '\0';
}

// Starts a thread that waits until the event is set, waits a short moment for its end and
// returns 1 when the end wait timed out (the thread is then left running). The thread's ID goes
// to *tid.
PROBE_EXPORT int ProbeLeaveThreadRunning(platform::CAutoResetEvent *release, uint32_t *tid) {
  platform::CThread thread;
  if (!thread.Start([release] { release->Wait(); })) return -1;
  *tid = thread.GetId();
  return thread.WaitEnd(20) ? 0 : 1;
}

// Starts a thread that ends at once and returns 1 when the end wait joined it.
PROBE_EXPORT int ProbeJoinThread(uint32_t *tid) {
  platform::CThread thread;
  if (!thread.Start([] {})) return -1;
  *tid = thread.GetId();
  return thread.WaitEnd(30000) ? 1 : 0;
}
