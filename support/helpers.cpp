/*
 * Formats into a stack buffer, then copies up to the zero; a null format gives an empty text.
 */
#include "support/helpers.h"

#include <cstdarg>
#include <cstdio>

std::string helpers::Format(const char *format, ...) {
  char buffer[1024] = {0};
  if (format == nullptr) return std::string();
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return std::string(buffer);
}
