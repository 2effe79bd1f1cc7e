// The library instance of shdcli: the settings it reads, the login and the connection.
#include <dlfcn.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "SHDCli.h"
#include "core/settings.h"
#include "tools/cli.h"

namespace cli {

namespace {

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string &text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// The key lines of the first [SHDCli] section of a settings file (the only one the library reads).
std::string SectionLines(const std::string &file) {
  // A file that cannot be opened yields no lines, so it acts like one without the section.
  std::ifstream in(file);
  std::string line, lines, section;
  bool seen = false, inside = false;
  while (std::getline(in, line)) {
    std::string trimmed = Trim(line);
    if (!trimmed.empty() && trimmed.front() == '[') {
      size_t close = trimmed.find(']');
      // A header without its closing bracket takes the rest of the line as the name. In "[SHDCli]"
      // the bracket is at 7, so 6 characters are taken from position 1.
      section = Lower(Trim(trimmed.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
      // Once seen is set, a second section of the same name no longer turns inside on, and its
      // keys are skipped.
      inside = !seen && section == "shdcli";
      seen = seen || inside;
      continue;
    }
    if (inside) lines += line + "\n";
  }
  return lines;
}

// Whether the section lines set a key (names compare without regard to case).
bool SetsKey(const std::string &lines, const std::string &key) {
  std::istringstream in(lines);
  std::string line;
  while (std::getline(in, line)) {
    size_t equals = line.find('=');
    // The whole text before the equals sign must match, so a commented line such as ";LOG=1" does
    // not count as setting LOG.
    if (equals != std::string::npos && Lower(Trim(line.substr(0, equals))) == Lower(key)) return true;
  }
  return false;
}

bool SplitServer(const std::string &server, std::string *host, std::string *port) {
  // Splitting at the last colon leaves the colons of an IPv6 address in the host: "[::1]:8080"
  // gives "::1" and "8080" once the brackets are removed.
  size_t colon = server.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == server.size()) return false;
  *host = server.substr(0, colon);
  *port = server.substr(colon + 1);
  if (host->size() > 2 && host->front() == '[' && host->back() == ']')
    *host = host->substr(1, host->size() - 2);
  // The digits are checked first because atol would accept "80x" as 80. The port must then lie
  // between 1 and 65535.
  for (char c : *port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return std::atol(port->c_str()) > 0 && std::atol(port->c_str()) < 65536;
}

// The password from --password-file, SHD_PASSWORD or a prompt on the terminal without echo.
bool ReadPassword(const COptions &options, const std::string &login, std::string *password,
                  std::string *problem) {
  // The sources are tried in a fixed order: file, environment, terminal. Only the first line of
  // the file counts, and an empty one gives an empty password rather than moving on to the next
  // source.
  if (!options.sPasswordFile.empty()) {
    std::ifstream in(options.sPasswordFile);
    if (!in) {
      *problem = "cannot read the password file '" + options.sPasswordFile + "': " + std::strerror(errno);
      return false;
    }
    std::getline(in, *password);
    if (!password->empty() && password->back() == '\r') password->pop_back();
    return true;
  }
  if (const char *env = std::getenv("SHD_PASSWORD")) {
    *password = env;
    return true;
  }
  // The terminal is opened directly instead of using stdin, so the prompt still works while stdin
  // carries data, as with "xml set PATH -".
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) {
    *problem = "no password: use --password-file FILE, SHD_PASSWORD, or run on a terminal";
    return false;
  }
  std::string prompt = "password for " + login + ": ";
  if (::write(tty, prompt.data(), prompt.size()) < 0) {
  }
  termios old{};
  bool echoOff = ::tcgetattr(tty, &old) == 0;
  if (echoOff) {
    termios quiet = old;
    // Only the echo is cleared. Line mode stays on, so the user can still correct the input with
    // backspace before pressing Enter.
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  std::string line;
  char c;
  while (::read(tty, &c, 1) == 1 && c != '\n') line += c;
  if (echoOff) ::tcsetattr(tty, TCSAFLUSH, &old);
  // The user's own Enter was not echoed, so the cursor is moved to a new line here.
  if (::write(tty, "\n", 1) < 0) {
  }
  ::close(tty);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  *password = line;
  return true;
}

}  // namespace

std::string DefaultSettingsFile() {
  // dladdr names the module that contains SHDC_Init, and the settings file is chosen relative to
  // that module. A relative name is completed with the working directory.
  Dl_info info{};
  std::string module;
  if (::dladdr(reinterpret_cast<void *>(&SHDC_Init), &info) != 0 && info.dli_fname != nullptr) {
    module = info.dli_fname;
    if (!module.empty() && module[0] != '/') {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd) != nullptr) module = std::string(cwd) + "/" + module;
    }
  }
  return CClientSettings::ChooseConfigPath(module);
}

std::string CSession::OverrideText(const COptions &options) {
  // An empty result means that no option overrides the settings, and Start then needs no private
  // file. A negative iTls or iTimeout stands for an option not given.
  std::string text;
  if (!options.sServer.empty()) {
    std::string host, port;
    if (!SplitServer(options.sServer, &host, &port))
      throw CUsageError{"--server wants HOST:PORT, not '" + options.sServer + "'"};
    text += "SRV_ADDR=" + host + "\nSRV_PORT=" + port + "\n";
  }
  if (options.iTls >= 0) text += "WITH_SSL=" + std::to_string(options.iTls) + "\n";
  if (!options.sCaFile.empty()) text += "SSL_CA_FILE=" + options.sCaFile + "\n";
  if (options.iTimeout >= 0) text += "SRV_TO=" + std::to_string(options.iTimeout) + "\n";
  if (options.bVerbose) text += "LOG=1\n";
  return text;
}

std::string CSession::PrivateText(const COptions &options, const std::string &baseFile) {
  // The base file's own keys follow the overrides, so the overrides win; the defaults for a
  // command-line client come last, so the base file's keys win over them.
  std::string base = SectionLines(baseFile);
  std::string text = "[SHDCli]\n" + OverrideText(options) + base;
  // The defaults are tested against the base file only. With --verbose and no LOG in the base
  // file, the text holds LOG=1 and later LOG=0, and the earlier line wins.
  if (!SetsKey(base, "CLI_PORT")) text += "CLI_PORT=0\n";  // any free port for the listener
  if (!SetsKey(base, "LOG")) text += "LOG=0\n";
  return text;
}

bool CSession::Start(const COutput &out) {
  if (m_bStarted) return true;
  if (!m_Options.sIni.empty()) ::setenv("SHDCLI_INI", m_Options.sIni.c_str(), 1);
  m_sSettingsFile = DefaultSettingsFile();
  // Built before the temporary file exists, so a malformed --server throws without leaving a file
  // behind.
  const std::string overrides = OverrideText(m_Options);
  std::string privateFile;
  if (!overrides.empty()) {
    const std::string text = PrivateText(m_Options, m_sSettingsFile);
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/shdcli-XXXXXX.ini";
    // mkstemps writes the chosen name into its argument, so it needs a writable, zero-terminated
    // copy. Its 4 is the length of the ".ini" suffix after the X's.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemps(name.data(), 4);  // mode 0600: the base file may hold a key password
    if (fd < 0)
      return out.Problem("cannot write a settings file in " + pattern + ": " + std::strerror(errno),
                         kExitLocal) == 0;
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    privateFile = name.data();
    if (!written) {
      ::unlink(privateFile.c_str());
      return out.Problem("cannot write the settings file " + privateFile, kExitLocal) == 0;
    }
    ::setenv("SHDCLI_INI", privateFile.c_str(), 1);
  }
  // Reads the same file as the library will, so that messages name the server actually used.
  const CClientSettings settings = CClientSettings::Read(privateFile.empty() ? m_sSettingsFile : privateFile);
  m_sServerHost = settings.sServerAddress;
  m_uiServerPort = settings.uiServerPort & 0xFFFF;  // the library uses the low 16 bits
  m_sServerPlace =
      (m_sServerHost.find(':') != std::string::npos ? "[" + m_sServerHost + "]" : m_sServerHost) + ":" +
      std::to_string(m_uiServerPort);
  SHDC_Init();  // reads the settings
  m_bStarted = true;
  // The private file may go only after SHDC_Init has read it.
  if (!privateFile.empty()) ::unlink(privateFile.c_str());
  return true;
}

bool CSession::Credentials(const COutput &out, std::string *login, std::string *password) {
  *login = m_Options.sUser;
  if (login->empty()) {
    const char *env = std::getenv("SHD_LOGIN");
    if (env != nullptr) *login = env;
  }
  if (login->empty()) {
    out.Problem("no login: use --user NAME or SHD_LOGIN", kExitUsage);
    return false;
  }
  std::string problem;
  if (!ReadPassword(m_Options, *login, password, &problem)) {
    out.Problem(problem, kExitUsage);
    return false;
  }
  return true;
}

int CSession::Connect(const COutput &out) {
  std::string login, password;
  // Credentials come before Start, so a missing login or password ends the command before the
  // library is initialised or a settings file written.
  if (!Credentials(out, &login, &password)) return kExitUsage;
  if (!Start(out)) return kExitLocal;
  uint32_t result = SHDC_Connect(login.c_str(), password.c_str(), &m_uiCaller);
  // The copies for Reconnect must be taken before the fill below overwrites the password with
  // zeros.
  if (m_bKeepCredentials) {
    m_sLogin = login;
    m_sPassword = password;
  }
  std::fill(password.begin(), password.end(), '\0');
  if (result == 0) return kExitOk;
  // A communication failure says where and why; a refusal of the server names its address.
  out.Failure("connect as '" + login + "' to " + m_sServerPlace, result,
              result == SHDC_ERR_COMMUNICATION ? UnreachableReason() : std::string());
  // Whatever the code, a connection that cannot be made is a connection failure.
  return kExitConnection;
}

std::string CSession::UnreachableReason() const {
  std::string reason;
  // Makes a separate trial connection just to learn the system's reason. If it succeeds there is
  // nothing to explain, and the empty text makes Failure leave out the detail.
  const int fd = ConnectTcp(m_sServerHost, m_uiServerPort, 5000, &reason);
  if (fd >= 0) {
    ::close(fd);
    return "";
  }
  return m_sServerPlace + ": " + reason;
}

uint32_t CSession::Reconnect() {
  if (m_uiCaller != 0) SHDC_Disconnect(m_uiCaller);  // the library forgets it whatever the server says
  // Cleared before the new attempt, so that the destructor does not disconnect the old caller a
  // second time if connecting fails. The login and password are there only if m_bKeepCredentials
  // was set when Connect ran.
  m_uiCaller = 0;
  return SHDC_Connect(m_sLogin.c_str(), m_sPassword.c_str(), &m_uiCaller);
}

CSession::~CSession() {
  std::fill(m_sPassword.begin(), m_sPassword.end(), '\0');
  // The caller is disconnected before SHDC_Close shuts the library down; 0 means there is no
  // connection.
  if (m_uiCaller != 0) SHDC_Disconnect(m_uiCaller);
  if (m_bStarted) SHDC_Close();
}

}  // namespace cli
