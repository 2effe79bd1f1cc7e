// shdcli: a command-line client over libSHDCli. Global options choose the server and the login;
// the password comes from --password-file, SHD_PASSWORD or a prompt, never from the command line,
// so it never shows in the process list. `shdcli --help` lists the commands.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/cli.h"

namespace {

// Passed to printf as an argument and not as the format, so a percent sign in it would print as it
// is. The exit statuses listed here have to match those of ExitFor and main.
const char kGlobalHelp[] =
    "Global options (before the command):\n"
    "  --ini FILE            the library's settings file (instead of SHDCli.ini beside the library)\n"
    "  --server HOST:PORT    the registry server\n"
    "  --tls, --no-tls       HTTPS or plain HTTP to the server (and for the notification listener)\n"
    "  --ca FILE             extra trusted certificate authorities (PEM)\n"
    "  --timeout SECONDS     the library's SRV_TO\n"
    "  --user NAME           the login (else SHD_LOGIN)\n"
    "  --password-file FILE  the password, first line (else SHD_PASSWORD, else a prompt)\n"
    "  --json                one JSON document per command (one line per event for watch)\n"
    "  --raw                 bare values for scripts\n"
    "  --verbose             the library's log on standard error\n"
    "  -h, --help            this text (shdcli help COMMAND: one command)\n"
    "  -V, --version         shdcli's version\n"
    "\n"
    "Exit status: 0 done (exists: yes), 1 exists: no, 2 wrong command line (nothing sent),\n"
    "3 no connection (server unreachable, TLS, login refused, session gone), 4 refused by the\n"
    "server (not found, rights, type, ...), 5 local failure (a file, memory). A failure prints the\n"
    "result with its text and number, e.g. \"path or item not found (103)\".\n";

void PrintHelp() {
  std::printf("usage: shdcli [OPTIONS] COMMAND [ARGS]\n\nCommands:\n");
  // The list comes from the same table that main dispatches on, so a new command shows up here by
  // itself. The help command is handled in main and is therefore printed separately.
  for (const cli::CCommand &command : cli::Commands()) {
    std::printf("  %s\n      %s\n", command.synopsis, command.summary);
  }
  std::printf("  help [COMMAND]\n      this text, or one command's\n\n%s", kGlobalHelp);
}

// Used for both "help NAME" and "NAME --help". An unknown name goes to standard error with the
// usage status.
int CommandHelp(const std::string &name) {
  for (const cli::CCommand &command : cli::Commands()) {
    if (name == command.name) {
      std::printf("usage: shdcli [OPTIONS] %s\n\n%s\n\n%s", command.synopsis, command.summary, kGlobalHelp);
      return cli::kExitOk;
    }
  }
  std::fprintf(stderr, "shdcli: unknown command '%s' (shdcli --help lists them)\n", name.c_str());
  return cli::kExitUsage;
}

// Prints plain text on standard error even when --json was given, unlike COutput::Problem.
int UsageError(const std::string &message) {
  std::fprintf(stderr, "shdcli: %s\n", message.c_str());
  return cli::kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
  // Starting at 1000 keeps the long options clear of the character codes of -h and -V, and the
  // error branch below relies on that gap.
  enum { kIni = 1000, kServer, kTls, kNoTls, kCa, kTimeout, kUser, kPasswordFile, kJson, kRaw, kVerbose };
  static const option kOptions[] = {
      {"ini", required_argument, nullptr, kIni},
      {"server", required_argument, nullptr, kServer},
      {"tls", no_argument, nullptr, kTls},
      {"no-tls", no_argument, nullptr, kNoTls},
      {"ca", required_argument, nullptr, kCa},
      {"timeout", required_argument, nullptr, kTimeout},
      {"user", required_argument, nullptr, kUser},
      {"password-file", required_argument, nullptr, kPasswordFile},
      {"json", no_argument, nullptr, kJson},
      {"raw", no_argument, nullptr, kRaw},
      {"verbose", no_argument, nullptr, kVerbose},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  cli::COptions options;
  // Silences getopt's own messages; the default branch writes them in the style of shdcli.
  opterr = 0;
  int option = 0;
  // "+": the options end at the command, whose own options follow it.
  while ((option = getopt_long(argc, argv, "+hV", kOptions, nullptr)) != -1) {
    switch (option) {
      case kIni:
        options.sIni = optarg;
        break;
      case kServer:
        options.sServer = optarg;
        break;
      // The two TLS options share one field, so the last one on the line wins. The same goes for
      // --json and --raw.
      case kTls:
        options.iTls = 1;
        break;
      case kNoTls:
        options.iTls = 0;
        break;
      case kCa:
        options.sCaFile = optarg;
        break;
      case kTimeout: {
        char *end = nullptr;
        long seconds = std::strtol(optarg, &end, 10);
        // The end pointer catches trailing text: "30s" stops at the s and is refused. A number too
        // large for long comes back as LONG_MAX and fails the upper bound, so the cast to int
        // below cannot overflow.
        if (*optarg == '\0' || *end != '\0' || seconds < 0 || seconds > 86400)
          return UsageError(std::string("--timeout wants seconds (0 to 86400), not '") + optarg + "'");
        options.iTimeout = static_cast<int>(seconds);
        break;
      }
      case kUser:
        options.sUser = optarg;
        break;
      case kPasswordFile:
        options.sPasswordFile = optarg;
        break;
      case kJson:
        options.eFormat = cli::EFormat::eJson;
        break;
      case kRaw:
        options.eFormat = cli::EFormat::eRaw;
        break;
      case kVerbose:
        options.bVerbose = true;
        break;
      // Acts at once, so options after it are not examined, while a bad option before it has
      // already ended the program.
      case 'h':
        PrintHelp();
        return cli::kExitOk;
      case 'V':
        std::printf("shdcli %s\n", SHDCLI_TOOL_VERSION);
        return cli::kExitOk;
      default:
        // An unknown short option leaves its character in optopt, for example 120 for -x. An
        // unknown long option leaves 0, and a long option without its value leaves its number from
        // 1000 up; both are reported by the argument just consumed.
        if (optopt != 0 && optopt < 1000)
          return UsageError(std::string("unknown option -") + static_cast<char>(optopt));
        return UsageError(std::string("unknown option or missing value: ") + argv[optind - 1]);
    }
  }
  // The help goes to standard output, but the status still says that the command line was wrong.
  if (optind >= argc) {
    PrintHelp();
    return cli::kExitUsage;
  }
  const std::string name = argv[optind];
  std::vector<std::string> args(argv + optind + 1, argv + argc);
  // The comma expression gives PrintHelp, which returns nothing, a value for the conditional.
  if (name == "help") return args.empty() ? (PrintHelp(), cli::kExitOk) : CommandHelp(args[0]);
  for (const std::string &arg : args) {
    // Looks at all arguments before the command runs, so -h asks for help even where it stands as
    // an option's value or after "--".
    if (arg == "--help" || arg == "-h") return CommandHelp(name);
  }
  // Done here as well as in CSession::Start, so a settings lookup made without starting the
  // session sees the same variable.
  if (!options.sIni.empty()) ::setenv("SHDCLI_INI", options.sIni.c_str(), 1);
  cli::COutput out(options.eFormat);
  for (const cli::CCommand &command : cli::Commands()) {
    if (name != command.name) continue;
    try {
      // The text is thrown away; the call matters for the CUsageError it throws on a malformed
      // HOST:PORT, which makes even a command that never connects refuse it.
      cli::CSession::OverrideText(options);  // checks --server before anything starts
      // Local to the try block, so its destructor disconnects and closes the library when the
      // command returns, and also when it throws, before the handler prints.
      cli::CSession session(options);
      return command.run(session, out, args);
    } catch (const cli::CUsageError &error) {
      return UsageError(error.sMessage);
    } catch (const std::exception &error) {
      // Other exceptions count as local failures and, through COutput, also yield a JSON error
      // document when that form was chosen.
      return out.Problem(error.what(), cli::kExitLocal);
    }
  }
  // Reached only when no table entry matched, since a matching command returns from inside the
  // loop.
  return UsageError("unknown command '" + name + "' (shdcli --help lists them)");
}
