// Small formatting helpers of the library's own code.
#pragma once

#include <string>

class helpers {
 public:
  virtual ~helpers() = default;

  // printf-style formatting into an 8-bit text of at most 1023 characters (longer results are cut).
  static std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));

  enum class EGzip {
    eNotAsked,  // no Accept-Encoding header: the answer is coded as configured
    eAccepted,  // gzip (or x-gzip, or "*") with a weight above 0
    eRefused,   // the header is there and does not accept gzip (identity only, gzip;q=0, empty)
  };
  // What the Accept-Encoding headers of an HTTP request head (the request line, the header lines,
  // up to the empty line or the end) say about a gzip answer. Header names are matched without
  // regard to case, several headers count as one list, and an explicit entry for gzip wins over
  // "*".
  static EGzip GzipAcceptance(const std::string &head);
};
