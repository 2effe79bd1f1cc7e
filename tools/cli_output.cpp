// Output forms, result texts and the small text helpers of shdcli.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tools/cli.h"

#include "SHDCli.h"

namespace cli {

// The header's text without the "server: " that tells the two families apart: the number
// printed beside it says that already.
std::string ResultText(uint32_t result) {
  std::string text = SHDC_ResultText(result);
  static const std::string kServer = "server: ";
  if (text.compare(0, kServer.size(), kServer) == 0) text.erase(0, kServer.size());
  return text;
}

std::string DescribeResult(uint32_t result) {
  return ResultText(result) + " (" + std::to_string(result) + ")";
}

// A code that no case names, including one added to the library later, falls to the default and
// counts as refused, so a new connection or local error needs its own case here.
int ExitFor(uint32_t result) {
  switch (result) {
    case SHDC_OK:
      return kExitOk;
    case SHDC_ERR_NOT_INITIALISED:
    case SHDC_ERR_COMMUNICATION:
    case SHDC_ERR_NOT_AVAILABLE:
    case SHDC_SRV_NOT_AUTHENTICATED:
    case SHDC_SRV_BAD_LOGIN:
    case SHDC_SRV_LIMIT_REACHED:
      return kExitConnection;
    case SHDC_ERR_ALLOCATION:
    case SHDC_ERR_INVALID_ARGUMENT:
    case SHDC_ERR_UNKNOWN_CALLER:
    case SHDC_ERR_BUFFER_TOO_SMALL:
      return kExitLocal;
    default:
      return kExitRefused;
  }
}

// Writes by size, so a zero byte does not cut the text short, and flushes each line so that it
// keeps its order with messages on stderr.
void COutput::Line(const std::string &text) const {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void COutput::Json(const nlohmann::ordered_json &document) const {
  // Texts of the registry are bytes; a byte sequence that is not UTF-8 is shown as U+FFFD.
  Line(document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

int COutput::Failure(const std::string &what, uint32_t result) const { return Failure(what, result, ""); }

// In JSON form the error object goes to stdout and nothing to stderr; the text and raw forms write
// one line to stderr instead. The exit status is returned so that a command can report and leave
// in one statement.
int COutput::Failure(const std::string &what, uint32_t result, const std::string &detail) const {
  if (m_eFormat == EFormat::eJson) {
    nlohmann::ordered_json error = {{"operation", what}, {"code", result}, {"text", ResultText(result)}};
    if (!detail.empty()) error["detail"] = detail;
    Json({{"error", error}});
  } else {
    std::fprintf(stderr, "shdcli: %s: %s%s%s\n", what.c_str(), DescribeResult(result).c_str(),
                 detail.empty() ? "" : ": ", detail.c_str());
  }
  return ExitFor(result);
}

// Unlike Failure, the JSON form writes the object to stdout and also the line to stderr. The
// caller picks the status, as there is no library result to derive it from.
int COutput::Problem(const std::string &message, int status) const {
  if (m_eFormat == EFormat::eJson) {
    Json({{"error", {{"message", message}}}});
  }
  std::fprintf(stderr, "shdcli: %s\n", message.c_str());
  return status;
}

std::string Quote(const std::string &text) {
  std::string quoted = "\"";
  // The unsigned type matters: as a negative char, a byte from 0x80 up would pass the test for c <
  // 0x20 and be escaped, which would break up UTF-8 texts.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02x", c);
          quoted += escape;
        } else {
          quoted += static_cast<char>(c);
        }
    }
  }
  return quoted + "\"";
}

std::string NameText(const std::string &name) {
  for (unsigned char c : name) {
    // The limit 0x20 takes in the space, so a name with a blank is quoted and still reads as one
    // word.
    if (c <= 0x20 || c == '"' || c == '\\' || c == 0x7F) return Quote(name);
  }
  return name.empty() ? Quote(name) : name;
}

std::string FloatText(double value) {
  char text[64];
  // Takes the fewest digits that read back as the same double: 0.1 stops at 15 digits as "0.1",
  // while 0.1 + 0.2 needs 17 and gives 0.30000000000000004. NaN equals nothing, itself included,
  // so it leaves the loop by its own test.
  for (int precision = 15; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, value);
    if (std::isnan(value) || std::strtod(text, nullptr) == value) break;
  }
  return text;
}

std::string JoinPath(const std::string &parent, const std::string &name) {
  if (parent.empty() || parent.back() == '/') return parent + name;
  return parent + "/" + name;
}

const char *TypeName(uint32_t type) {
  static const char *const kNames[] = {"unknown", "string", "integer", "boolean", "float"};
  return type < 5 ? kNames[type] : "unknown";
}

uint32_t TypeFromName(const std::string &name) {
  if (name == "string" || name == "str" || name == "text") return 1;
  if (name == "integer" || name == "int") return 2;
  if (name == "boolean" || name == "bool") return 3;
  if (name == "float" || name == "double") return 4;
  return 0;
}

bool CParsedFlags::Has(const std::string &flag) const {
  for (const std::string &f : flags)
    if (f == flag) return true;
  for (const auto &v : values)
    if (v.first == flag) return true;
  return false;
}

// The first occurrence wins when an option is repeated.
std::string CParsedFlags::Value(const std::string &flag, const std::string &fallback) const {
  for (const auto &v : values)
    if (v.first == flag) return v.second;
  return fallback;
}

CParsedFlags ParseFlags(std::vector<std::string> *args, const std::vector<std::string> &plain,
                        const std::vector<std::string> &withValue) {
  CParsedFlags parsed;
  std::vector<std::string> rest;
  bool optionsEnd = false;
  for (size_t i = 0; i < args->size(); ++i) {
    const std::string &arg = (*args)[i];
    if (optionsEnd || arg.size() < 2 || arg[0] != '-' ||
        (arg[1] != '-' && std::isdigit(static_cast<unsigned char>(arg[1])))) {
      rest.push_back(arg);  // a negative number is a value, not an option
      continue;
    }
    if (arg == "--") {
      optionsEnd = true;
      continue;
    }
    std::string name = arg, value;
    bool hasValue = false;
    size_t equals = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      hasValue = true;
    }
    bool known = false;
    for (const std::string &p : plain) {
      // A plain flag written with "=value" does not match here and ends as an unknown option.
      if (p == name && !hasValue) {
        parsed.flags.push_back(name);
        known = true;
      }
    }
    for (const std::string &w : withValue) {
      if (w != name) continue;
      if (!hasValue) {
        // The next argument is taken as the value whatever it looks like, even with a leading
        // dash, and ++i keeps the loop from reading it again.
        if (i + 1 >= args->size()) throw CUsageError{"option " + name + " needs a value"};
        value = (*args)[++i];
      }
      parsed.values.emplace_back(name, value);
      known = true;
    }
    if (!known) {
      // Short flags may be combined: -lR.
      bool allShort = arg[1] != '-';
      // Each letter must be a plain flag before any is stored: -lR gives -l and -R, but one
      // unknown letter rejects the whole argument. Options that take a value cannot be combined
      // this way.
      for (size_t k = 1; allShort && k < arg.size(); ++k) {
        bool found = false;
        for (const std::string &p : plain) found = found || p == std::string("-") + arg[k];
        allShort = found;
      }
      if (!allShort) throw CUsageError{"unknown option " + arg};
      for (size_t k = 1; k < arg.size(); ++k) parsed.flags.push_back(std::string("-") + arg[k]);
    }
  }
  *args = rest;
  return parsed;
}

}  // namespace cli
