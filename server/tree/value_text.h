// The text forms of the registry's typed values (answers, SetValueAsString, the XML forms, the
// store records). Pure functions: no tree, no lock.
//
// Format: "%d"; "%.17g" in the C locale with "inf", "-inf", "nan"; "true" / "false"; a string as
// is. Parse: integers strictly (optional sign, digits, in range); floats by strtod in the C
// locale, whole text, no leading space, overflow refused, inf/nan accepted; booleans "true",
// "false", "1", "0" in any case; strings as is. kInvalidArgument.
#pragma once

#include <cstdint>
#include <string>

#include "server/tree/tree_types.h"

namespace shd {

std::string FormatInt(int32_t value);
std::string FormatFloat(double value);
std::string FormatBool(bool value);
int ParseInt(const std::string &text, int32_t *value);
int ParseFloat(const std::string &text, double *value);
int ParseBool(const std::string &text, bool *value);
// "string", "integer", "boolean", "float" (the XML type attribute); "unknown" for anything else.
const char *TypeName(ValueType type);
// The type a type attribute names; kUnknown for anything else.
ValueType TypeFromName(const std::string &name);

}  // namespace shd
