/*
 * Converts integers, floats, booleans and type names to text and back. The parsers take the whole
 * text or refuse it, and write their result only on success, so a caller's variable keeps its old
 * value after a failure. Float conversion in both directions goes through one shared "C" locale,
 * which keeps the decimal point a point.
 */
#include "server/tree/value_text.h"

#include <locale.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace shd {

namespace {

// The "C" locale for number texts, whatever the process's global locale is.
locale_t CLocale() {
  // Created once on first use and kept for the life of the process; initialisation of a local
  // static is thread-safe.
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

std::string FormatInt(int32_t value) { return std::to_string(value); }

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // snprintf takes its decimal separator from the current locale. uselocale switches only the
  // calling thread, and the old locale must be put back before returning.
  locale_t previous = uselocale(CLocale());
  // Seventeen significant digits are enough to get the same double back, at the price of texts
  // like 0.10000000000000001 for 0.1.
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  uselocale(previous);
  return buffer;
}

std::string FormatBool(bool value) { return value ? "true" : "false"; }

int ParseInt(const std::string &text, int32_t *value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return kInvalidArgument;
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return kInvalidArgument;
    magnitude = magnitude * 10 + (text[i] - '0');
    // The bound is one above INT32_MAX so that -2147483648 can pass; the unsigned 2147483648 is
    // refused below. Testing at every digit also keeps long inputs from overflowing the 64-bit
    // sum.
    if (magnitude > 2147483648LL) return kInvalidArgument;
  }
  int64_t result = negative ? -magnitude : magnitude;
  if (result > INT32_MAX || result < INT32_MIN) return kInvalidArgument;
  *value = static_cast<int32_t>(result);
  return kOk;
}

int ParseFloat(const std::string &text, double *value) {
  // strtod skips leading space by itself, so it has to be refused beforehand.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return kInvalidArgument;
  if (text.find('\0') != std::string::npos) return kInvalidArgument;
  char *end = nullptr;
  errno = 0;
  double result = strtod_l(text.c_str(), &end, CLocale());
  // Catches trailing characters as in "1.5x", and also texts with no number at all, where end
  // stays at the start.
  if (end != text.c_str() + text.size()) return kInvalidArgument;
  // Underflow sets ERANGE too but is accepted, so "1e-400" reads as zero.
  if (errno == ERANGE && std::isinf(result)) return kInvalidArgument;  // overflow, not a written "inf"
  *value = result;
  return kOk;
}

int ParseBool(const std::string &text, bool *value) {
  auto equals = [&](const char *word) {
    // The length test is needed because strcasecmp stops at a NUL byte and would ignore what
    // follows it.
    return strcasecmp(text.c_str(), word) == 0 && text.size() == strlen(word);
  };
  if (equals("true") || text == "1") {
    *value = true;
  } else if (equals("false") || text == "0") {
    *value = false;
  } else {
    return kInvalidArgument;
  }
  return kOk;
}

const char *TypeName(ValueType type) {
  switch (type) {
    case ValueType::kString:
      return "string";
    case ValueType::kInteger:
      return "integer";
    case ValueType::kBoolean:
      return "boolean";
    case ValueType::kFloat:
      return "float";
    default:
      return "unknown";
  }
}

// Exact and case-sensitive, unlike ParseBool: "Integer" gives kUnknown.
ValueType TypeFromName(const std::string &name) {
  if (name == "string") return ValueType::kString;
  if (name == "integer") return ValueType::kInteger;
  if (name == "boolean") return ValueType::kBoolean;
  if (name == "float") return ValueType::kFloat;
  return ValueType::kUnknown;
}

}  // namespace shd
