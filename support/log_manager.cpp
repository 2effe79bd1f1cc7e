#include "support/log_manager.h"

#include <cstdarg>
#include <cstdio>
#include <locale>

#include "platform/platform.h"
#include "support/text_converter.h"

CLogManager &CLogManager::GetInstance() {
  // Never freed: the library's threads (a detached one included) may log while the process exits.
  static CLogManager *const instance = new CLogManager();
  return *instance;
}

void CLogManager::Log(const char *format, ...) {
  if (!IsEnabled() || format == nullptr) return;
  char buffer[1024] = {0};
  va_list args;
  va_start(args, format);
  // vsnprintf writes at most 1023 characters and the zero: a longer message is cut there.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  CTextConverter converter{std::locale()};
  platform::DebugOutput(converter.Widen(buffer));
}
