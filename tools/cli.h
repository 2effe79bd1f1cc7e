// shdcli's parts: the options that choose the server and the login, the output forms, the
// session over the library, and the sub-commands. One process runs one command, on its main
// thread; only `watch` sees a second thread (the library's notifying thread runs its callback).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace cli {

// Exit statuses. A result code of the library or the server is never an exit status itself: it
// is printed with its number and text, and sorted into one of these classes.
enum EExit : int {
  kExitOk = 0,          // done; `exists`: it exists
  kExitNo = 1,          // `exists`: it does not exist
  kExitUsage = 2,       // a wrong command line: nothing was sent
  kExitConnection = 3,  // no connection: server unreachable, TLS, refused login, session gone
  kExitRefused = 4,     // the server refused the operation (not found, rights, type, ...)
  kExitLocal = 5,       // a local failure: a file, memory, the settings file
};

enum class EFormat { eText, eJson, eRaw };

// Everything the global options say. Empty texts and -1 mean "not given".
struct COptions {
  std::string sIni;           // --ini FILE
  std::string sServer;        // --server HOST:PORT
  int iTls = -1;              // --tls 1, --no-tls 0
  std::string sCaFile;        // --ca FILE
  int iTimeout = -1;          // --timeout SECONDS
  std::string sUser;          // --user, else SHD_LOGIN
  std::string sPasswordFile;  // --password-file
  bool bVerbose = false;      // --verbose: the library's log on standard error
  EFormat eFormat = EFormat::eText;
};

// A usage error found before anything is sent.
struct CUsageError {
  std::string sMessage;
};

// The short English text of a result code ("path not found").
std::string ResultText(uint32_t result);
// "path not found (103)".
std::string DescribeResult(uint32_t result);
// The exit status class of a non-zero result.
int ExitFor(uint32_t result);

// The output of one command in the chosen form. Text goes to standard output; failures and
// notes to standard error. JSON: one document per command (one line per event for `watch`).
class COutput {
 public:
  explicit COutput(EFormat format) : m_eFormat(format) {}
  EFormat Format() const { return m_eFormat; }
  // Prints a text line (text and raw forms).
  void Line(const std::string &text) const;
  // Prints one JSON document on a line of its own.
  void Json(const nlohmann::ordered_json &document) const;
  // Reports a failed operation: "shdcli: WHAT: TEXT (CODE)" on standard error, or a JSON
  // document {"error": {...}} on standard output; returns the exit status.
  int Failure(const std::string &what, uint32_t result) const;
  // The same with a detail after the result ("...: Connection refused"); JSON: "detail".
  int Failure(const std::string &what, uint32_t result, const std::string &detail) const;
  // Reports a local failure or usage error with its message; returns the given status.
  int Problem(const std::string &message, int status) const;

 private:
  EFormat m_eFormat;
};

// A text in double quotes with C-style escapes, so no value can look like a type or a name.
std::string Quote(const std::string &text);
// A name as it is, or quoted when it holds blanks, quotes or control characters.
std::string NameText(const std::string &name);
// A float in the shortest form that reads back to the same value.
std::string FloatText(double value);
// "/a" + "b" gives "/a/b"; "/" + "b" gives "/b".
std::string JoinPath(const std::string &parent, const std::string &name);
const char *TypeName(uint32_t type);
// "string", "integer" (or "int"), "boolean" (or "bool"), "float" (or "double"); 0 for others.
uint32_t TypeFromName(const std::string &name);

// The library instance of this process, set up from the options: a private settings file when
// an option overrides the server, TLS, CA file or time-out (the library reads it through
// SHDCLI_INI and it is removed once read), then a connection when the command needs one.
class CSession {
 public:
  explicit CSession(const COptions &options) : m_Options(options) {}
  ~CSession();
  CSession(const CSession &) = delete;
  CSession &operator=(const CSession &) = delete;

  // Starts the library with the chosen settings; false (and a message) when the private settings
  // file cannot be written.
  bool Start(const COutput &out);
  // Starts the library and connects with the login of the options; 0, or the exit status of the
  // failure (already reported on `out`).
  int Connect(const COutput &out);
  // Login and password for the administration commands; false (and a message) when none.
  bool Credentials(const COutput &out, std::string *login, std::string *password);
  uint32_t Caller() const { return m_uiCaller; }
  // The server the library talks to, "host:port" (known once Start has read the settings).
  const std::string &ServerPlace() const { return m_sServerPlace; }
  // Why the server cannot be reached over TCP ("127.0.0.1:1: Connection refused"); empty when
  // it accepts a connection.
  std::string UnreachableReason() const;
  // Keeps the login and password of Connect for Reconnect (watch); they are wiped at the end.
  void KeepCredentials() { m_bKeepCredentials = true; }
  // Drops the connection (the server may not know it any more) and logs in again with the kept
  // login: 0, or the result of the connect (nothing is printed).
  uint32_t Reconnect();
  const COptions &Options() const { return m_Options; }
  // The settings text the overrides put before the file's own (empty without overrides).
  static std::string OverrideText(const COptions &options);
  // The private settings file's text: the overrides, then the keys of the base file's [SHDCli]
  // section, then defaults for a command-line client that the base file does not set.
  static std::string PrivateText(const COptions &options, const std::string &baseFile);

 private:
  const COptions &m_Options;
  std::string m_sSettingsFile;
  std::string m_sServerHost;
  uint32_t m_uiServerPort = 0;
  std::string m_sServerPlace;
  bool m_bKeepCredentials = false;
  std::string m_sLogin;
  std::string m_sPassword;  // only with KeepCredentials
  bool m_bStarted = false;
  uint32_t m_uiCaller = 0;
};

// The settings file the library would read without overrides: SHDCLI_INI when set and not
// empty, else SHDCli.ini beside the library file.
std::string DefaultSettingsFile();

// One sub-command: its name, a synopsis, one line of help, and the function that checks its
// arguments and runs it. The function throws CUsageError before it connects when the arguments
// are wrong.
struct CCommand {
  const char *name;
  const char *synopsis;
  const char *summary;
  int (*run)(CSession &session, const COutput &out, std::vector<std::string> args);
};
const std::vector<CCommand> &Commands();

int RunDoctor(CSession &session, const COutput &out, std::vector<std::string> args);

// A TCP connection with a time-out: the descriptor, or -1 and the system's reason ("Connection
// refused", "cannot resolve 'x': ...").
int ConnectTcp(const std::string &host, uint32_t port, int timeoutMs, std::string *reason);

// Per-command options: removes the options it knows from args and returns them; throws
// CUsageError for an unknown one. `withValue` lists the options that take a value.
struct CParsedFlags {
  std::vector<std::string> flags;                           // given flags without a value
  std::vector<std::pair<std::string, std::string>> values;  // flags with their values
  bool Has(const std::string &flag) const;
  std::string Value(const std::string &flag, const std::string &fallback = "") const;
};
CParsedFlags ParseFlags(std::vector<std::string> *args, const std::vector<std::string> &plain,
                        const std::vector<std::string> &withValue);

}  // namespace cli
