// Small formatting helpers of the library's own code.
#pragma once

#include <string>

class helpers {
 public:
  virtual ~helpers() = default;

  // printf-style formatting into an 8-bit text of at most 1023 characters (longer results are cut).
  static std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
};
