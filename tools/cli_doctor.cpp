// `shdcli doctor`: checks, one line each with a verdict and a fix, what a program that loads the
// library will meet: its settings file, the server's address, TLS, the server's version, a login,
// the listener's key file, a notification to itself and one round trip.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "SHDCli.h"
#include "core/settings.h"
#include "tools/cli.h"

namespace cli {

namespace {

using json = nlohmann::ordered_json;

// Finds out, step by step, why a program using the library would fail to work with its server.
// RunDoctor reads the settings, probes the server with plain sockets and OpenSSL before the
// library starts, then continues through the library with the caller ID from CheckLogin. The
// checks share one CReport, which holds the exit status. An unreachable server or a caller ID of 0
// ends the run with what was reported so far. The key names in this table must be in upper case,
// since UnknownKeys compares them with the upper-cased key.
const char *const kKnownKeys[] = {"SRV_ADDR",
                                  "SRV_PORT",
                                  "SRV_TO",
                                  "CLI_RETRY",
                                  "CLI_KEEP_ALIVE",
                                  "THREAD_WAITEND_NB_MS_TIMEOUT",
                                  "LOG",
                                  "CLI_ADDR",
                                  "CLI_PORT",
                                  "WITH_SSL",
                                  "COMPRESSION_LEVEL",
                                  "CLI_TO",
                                  "SSL_KEY_PASSWORD",
                                  "SSL_CA_FILE"};

// Text lines are printed as each check ends, so a slow check does not hold back earlier results;
// in the JSON form the checks are gathered and Finish prints them as one document. It keeps a
// reference to the output, which must outlive it.
class CReport {
 public:
  explicit CReport(const COutput &out) : m_Out(out) {}
  void Add(const std::string &check, const std::string &verdict, const std::string &detail,
           const std::string &fix = "", int status = kExitConnection) {
    // The first FAIL decides the exit status and later ones do not change it; "warn", "skip" and
    // "off" leave it alone. A key file failure (5) after a TLS failure (3) still ends with 3.
    if (verdict == "FAIL" && m_iStatus == kExitOk) m_iStatus = status;
    m_Checks.push_back({{"check", check}, {"verdict", verdict}, {"detail", detail}});
    if (!fix.empty()) m_Checks.back()["fix"] = fix;
    if (m_Out.Format() == EFormat::eJson) return;
    // Verdicts are padded to five characters, so with the blank after them the check names start
    // in the seventh column, where the six blanks before "fix:" also lead.
    char verdictText[16];
    std::snprintf(verdictText, sizeof verdictText, "%-5s", verdict.c_str());
    m_Out.Line(std::string(verdictText) + " " + check + ": " + detail);
    if (!fix.empty()) m_Out.Line("      fix: " + fix);
  }
  int Finish() {
    if (m_Out.Format() == EFormat::eJson) m_Out.Json({{"ok", m_iStatus == kExitOk}, {"checks", m_Checks}});
    return m_iStatus;
  }

 private:
  const COutput &m_Out;
  json m_Checks = json::array();
  int m_iStatus = kExitOk;
};

// The number of single-character insertions, deletions and replacements that turn a into b, worked
// out with one row of the table instead of all of it. Only a is upper-cased, so b must already be.
// "SRV_ADR" against "SRV_ADDR" gives 1, for the missing D.
size_t EditDistance(const std::string &a, const std::string &b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's value for column j - 1, which row[j - 1] no longer has once it is
    // overwritten; up saves the next one before row[j] changes.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] =
          std::min({row[j] + 1, row[j - 1] + 1, diagonal + (std::toupper(a[i - 1]) == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// Keys of the first [SHDCli] section that the library does not know, each with the nearest known key.
std::vector<std::string> UnknownKeys(const std::string &file) {
  std::ifstream in(file);
  std::string line, section;
  bool inside = false, seen = false;
  std::vector<std::string> unknown;
  while (std::getline(in, line)) {
    size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string::npos || line[begin] == ';') continue;
    if (line[begin] == '[') {
      // Takes the text between the brackets; without a closing bracket the rest of the line is the
      // name.
      section = line.substr(
          begin + 1, line.find(']') == std::string::npos ? std::string::npos : line.find(']') - begin - 1);
      std::string lower = section;
      for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Only the first [SHDCli] section counts, in any letter case; a second one with the same
      // name is passed over.
      inside = !seen && lower == "shdcli";
      seen = seen || inside;
      continue;
    }
    size_t equals = line.find('=');
    if (!inside || equals == std::string::npos) continue;
    std::string key = line.substr(begin, equals - begin);
    // Drops the blanks before the equals sign. For an empty key find_last_not_of gives npos, and
    // npos + 1 wraps to 0, which erases nothing but blanks.
    key.erase(key.find_last_not_of(" \t") + 1);
    std::string upper = key;
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool known = false;
    std::string nearest;
    // Only a distance of 0 to 2 yields a suggestion, so an unrelated key gets none. On a tie the
    // earlier key of the table stays, since a later one must be strictly nearer.
    size_t best = 3;
    for (const char *k : kKnownKeys) {
      if (upper == k) known = true;
      size_t d = EditDistance(upper, k);
      if (d < best) {
        best = d;
        nearest = k;
      }
    }
    if (!known)
      unknown.push_back("'" + key + "'" + (nearest.empty() ? "" : " (did you mean " + nearest + "?)"));
  }
  return unknown;
}

}  // namespace

// A TCP connection with a time-out; -1 and a reason on failure.
int ConnectTcp(const std::string &host, uint32_t port, int timeoutMs, std::string *reason) {
  // The address family is left open, so a name may resolve to both IPv4 and IPv6 addresses.
  addrinfo hints{}, *found = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port & 0xFFFF).c_str(), &hints, &found);
  if (rc != 0) {
    *reason = std::string("cannot resolve '") + host + "': " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  // Tries the addresses in the resolver's order until one connects. The time-out applies to each
  // address, so the total can be longer. The reason comes from the latest failure and may be set
  // even when a later address succeeds; it counts only when -1 is returned.
  for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      *reason = std::strerror(errno);
      continue;
    }
    int error = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // Assumes a time-out until poll reports the socket ready; SO_ERROR then replaces it with
        // the real outcome, 0 for a connection. Readiness alone proves nothing, since a refused
        // connection also wakes poll.
        error = ETIMEDOUT;
        socklen_t length = sizeof error;
        if (::poll(&p, 1, timeoutMs) == 1) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      }
    }
    if (error != 0) {
      *reason = std::strerror(error);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  // Non-blocking mode served only the timed connect; callers such as CheckTls expect a blocking
  // socket.
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

namespace {

// Reports the oldest queued error and clears the rest, so they cannot turn up in the message of a
// later check.
std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "no detail";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

std::string TimeText(const ASN1_TIME *time) {
  BIO *bio = BIO_new(BIO_s_mem());
  ASN1_TIME_print(bio, time);
  char *data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  // The memory BIO's data has no terminating zero, hence the explicit length, and it must be
  // copied before BIO_free releases it.
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

// Uses the connected socket but does not close it: SSL_set_fd leaves ownership with the caller,
// CheckServer. A CA file that cannot be read is reported and the handshake still goes on, so two
// "tls" entries are possible.
void CheckTls(CReport &report, const CClientSettings &settings, int fd) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx);
  if (!settings.sCAFile.empty() &&
      SSL_CTX_load_verify_locations(ctx, settings.sCAFile.c_str(), nullptr) != 1) {
    report.Add("tls", "FAIL", "cannot read the CA file '" + settings.sCAFile + "': " + OpenSslError(),
               "set SSL_CA_FILE (or --ca) to a readable PEM file of the server's certificate authority");
  }
  // With verification required, a bad certificate would end the handshake before its subject and
  // expiry could be shown. The chain and name are still checked, and SSL_get_verify_result gives
  // the outcome.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // the verdict is read below, with its reason
  SSL *ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
  in6_addr ip{};
  // An address is matched against the certificate's IP entries, a name against its DNS names. The
  // server name extension is sent only for a name, as TLS does not allow a literal address there.
  // The in6_addr buffer is large enough for both families.
  if (inet_pton(AF_INET, settings.sServerAddress.c_str(), &ip) == 1 ||
      inet_pton(AF_INET6, settings.sServerAddress.c_str(), &ip) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(param, settings.sServerAddress.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, settings.sServerAddress.c_str(), 0);
    SSL_set_tlsext_host_name(ssl, settings.sServerAddress.c_str());
  }
  if (SSL_connect(ssl) != 1) {
    report.Add("tls", "FAIL", "no TLS handshake with the server: " + OpenSslError(),
               "the server may speak plain HTTP: set WITH_SSL=0 (or --no-tls), or turn TLS on in the server");
  } else {
    X509 *certificate = SSL_get1_peer_certificate(ssl);
    std::string subject = "no certificate", expiry;
    if (certificate != nullptr) {
      char name[512];
      X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof name);
      subject = name;
      expiry = TimeText(X509_get0_notAfter(certificate));
      X509_free(certificate);
    }
    long verdict = SSL_get_verify_result(ssl);
    // The verify result is also X509_V_OK when the server sent no certificate, so its presence has
    // to be tested too.
    if (verdict == X509_V_OK && certificate != nullptr) {
      report.Add("tls", "ok",
                 std::string(SSL_get_version(ssl)) + ", certificate " + subject + ", valid until " + expiry);
    } else {
      report.Add(
          "tls", "FAIL",
          "certificate " + subject + " (until " + expiry +
              ") not accepted: " + X509_verify_cert_error_string(verdict),
          "give the CA that signed it in SSL_CA_FILE (or --ca FILE), and make sure the certificate names " +
              settings.sServerAddress);
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

// Whether something answers plain HTTP on the connection: a TLS-only server does not.
bool SpeaksHttp(int fd) {
  const char request[] = "GET / HTTP/1.1\r\nHost: doctor\r\nConnection: close\r\n\r\n";
  // The terminating zero is not sent, and MSG_NOSIGNAL turns a closed connection into an error
  // instead of a SIGPIPE that would end the process.
  if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) return false;
  char answer[5] = {0};
  size_t got = 0;
  // TCP may deliver the five bytes in pieces, so it reads on until all are there. Each wait lasts
  // up to 3 seconds; silence, a closed connection or an error ends the loop and counts as no HTTP.
  while (got < 5) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) break;
    ssize_t n = ::recv(fd, answer + got, 5 - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == 5 && std::memcmp(answer, "HTTP/", 5) == 0;
}

void CheckKeyFile(CReport &report, const CClientSettings &settings) {
  char cwd[4096] = "?";
  if (::getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, "?");
  const std::string where = std::string("'shd.pem' in ") + cwd;
  FILE *file = std::fopen("shd.pem", "r");
  if (file == nullptr) {
    report.Add("listener key", "FAIL", "listener key file " + where + ": " + std::strerror(errno),
               "WITH_SSL=1 needs the listener's key and certificate in shd.pem in the current folder, or set "
               "WITH_SSL=0",
               kExitLocal);
    return;
  }
  std::string password = settings.sKeyPassword;
  // Without a callback OpenSSL takes the last argument as the password, ended by a zero.
  EVP_PKEY *key = PEM_read_PrivateKey(file, nullptr, nullptr, password.empty() ? nullptr : &password[0]);
  // Reading the key moved the file position; starting again finds the certificate whether it
  // stands before or after the key.
  std::rewind(file);
  X509 *certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (key == nullptr) {
    report.Add("listener key", "FAIL", "no private key readable in " + where + ": " + OpenSslError(),
               "check SSL_KEY_PASSWORD and that the file holds the key", kExitLocal);
  } else if (certificate == nullptr) {
    report.Add("listener key", "FAIL", "no certificate in " + where,
               "append the listener's certificate to shd.pem", kExitLocal);
  } else {
    report.Add("listener key", "ok", where + " holds a key and a certificate");
  }
  EVP_PKEY_free(key);
  X509_free(certificate);
}

// Atomic because the library's notifying thread adds to it while CheckNotifications polls it.
// Being global, it is still valid if a callback comes late.
std::atomic<int> g_selfNotifications{0};
void SHDC_CALL OnSelfNotification(uint32_t, int32_t, const char *, const char *) { g_selfNotifications++; }

// 1. The settings file and what it leaves the library with, the command line's overrides applied.
CClientSettings CheckSettings(CReport &report, const CSession &session) {
  const std::string base = DefaultSettingsFile();
  std::ifstream probe(base);
  if (probe) {
    std::vector<std::string> unknown = UnknownKeys(base);
    std::string list;
    for (const std::string &key : unknown) list += (list.empty() ? "" : ", ") + key;
    if (unknown.empty()) {
      report.Add("settings", "ok", "file " + base);
    } else {
      report.Add("settings", "warn", "file " + base + " has keys the library does not know: " + list,
                 "correct or remove them: unknown keys are ignored");
    }
  } else {
    report.Add("settings", "warn", "no settings file at " + base + ": the defaults apply",
               "create it, or name one with SHDCLI_INI or --ini FILE");
  }
  CClientSettings settings = CClientSettings::Read(base);
  const std::string overrides = CSession::OverrideText(session.Options());
  // Overrides are merged through a temporary file so that the same reader handles them as the
  // settings file itself. If that file cannot be created or fully written, the settings read from
  // the base file stay in use.
  if (!overrides.empty()) {
    // A writable array, because mkstemp puts the real name in place of the X characters; the later
    // Read and unlink use that name.
    char name[] = "/tmp/shdcli-doctor-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd >= 0) {
      const std::string text = CSession::PrivateText(session.Options(), base);
      bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      if (written) settings = CClientSettings::Read(name);
      ::unlink(name);
    }
  }
  return settings;
}

// 2. The server's address, and whether it speaks what the settings say; false when it cannot be
// reached at all. 3. The listener's key file, before the library starts its listener with it.
bool CheckServer(CReport &report, const CClientSettings &settings) {
  const std::string server = settings.sServerAddress + ":" + std::to_string(settings.uiServerPort);
  std::string reason;
  // Keeps the wait between 1 and 5 seconds: a setting of 2 gives 2000 ms, 30 gives 5000 ms, and 0
  // or less counts as 5 seconds.
  const int timeoutMs =
      1000 * std::max(1, std::min(settings.iServerTimeout > 0 ? settings.iServerTimeout : 5, 5));
  int fd = ConnectTcp(settings.sServerAddress, settings.uiServerPort, timeoutMs, &reason);
  if (fd < 0) {
    report.Add("server", "FAIL", server + " not reachable: " + reason,
               "start shd-server there, or set SRV_ADDR and SRV_PORT (or --server HOST:PORT)");
    return false;
  }
  report.Add("server", "ok", server + " accepts connections");
  // A failed TLS or HTTP check does not stop the run: true is returned whenever the server
  // accepted the connection, so the later checks can still add their findings.
  if (settings.iWithSSL > 0) {
    CheckTls(report, settings, fd);
  } else if (!SpeaksHttp(fd)) {
    report.Add("tls", "FAIL", "the server does not answer plain HTTP (WITH_SSL=0)",
               "the server may want TLS: set WITH_SSL=1 (or --tls) and SSL_CA_FILE (or --ca)");
  } else {
    report.Add("tls", "off", "plain HTTP (WITH_SSL=0)");
  }
  ::close(fd);
  if (settings.iWithSSL > 0) CheckKeyFile(report, settings);
  return true;
}

// 4. The server's version and a login, through the library itself: the caller ID, or 0 when the
// doctor ends here.
uint32_t CheckLogin(CReport &report, CSession &session, const COutput &out) {
  char library[64] = {0}, version[256] = {0};
  uint32_t result = SHDC_GetVersions(library, sizeof library, version, sizeof version);
  if (result != 0) {
    report.Add("version", "FAIL", "the server's version cannot be read: " + DescribeResult(result),
               "see the lines above; run with --verbose for the library's own log");
    return 0;
  }
  report.Add("version", "ok", std::string("library ") + library + ", server " + version);

  std::string login, password;
  // Having no login is a "skip" and not a failure, so it leaves the exit status as the earlier
  // checks set it.
  if (session.Options().sUser.empty() && std::getenv("SHD_LOGIN") == nullptr) {
    report.Add("login", "skip", "no login given",
               "give --user NAME (or SHD_LOGIN) to check a login and notifications");
    return 0;
  }
  if (!session.Credentials(out, &login, &password)) return 0;
  uint32_t caller = 0;
  // Calls the library directly instead of session.Connect, so each kind of failure gets its own
  // verdict and fix. The caller ID belongs to RunDoctor from here on, which disconnects it.
  result = SHDC_Connect(login.c_str(), password.c_str(), &caller);
  std::fill(password.begin(), password.end(), '\0');
  if (result == SHDC_ERR_NOT_AVAILABLE) {
    report.Add(
        "login", "FAIL", "the library is not ready: " + DescribeResult(result),
        "its notification listener did not start: check CLI_ADDR, CLI_PORT and, with WITH_SSL=1, shd.pem");
    return 0;
  }
  if (result != 0) {
    report.Add("login", "FAIL", "'" + login + "' refused: " + DescribeResult(result),
               result == SHDC_SRV_BAD_LOGIN
                   ? "check the login and password (shd-server --hash-password makes a user's hash)"
                   : "see the lines above; run with --verbose for the library's own log");
    return 0;
  }
  report.Add("login", "ok", "'" + login + "' connected");
  return caller;
}

// 5. A notification to itself through a scratch value: the server must reach the listener's address.
void CheckNotifications(CReport &report, uint32_t caller, const std::string &scratch, const std::string &item,
                        const CClientSettings &settings) {
  uint32_t request = 0;
  // The scratch value comes first because it shows whether this login may write there. If it
  // cannot be created, nothing has to be removed and the check is skipped, not failed.
  uint32_t result = SHDC_CreateValue(caller, scratch.c_str(), item.c_str(), SHDC_TYPE_INTEGER);
  if (result != 0) {
    report.Add("notifications", "skip",
               "cannot create a scratch value under " + scratch + ": " + DescribeResult(result),
               "give --scratch PATH, a directory where this login may create values");
    return;
  }
  result = SHDC_AddNotificationRequestEx(caller, JoinPath(scratch, item).c_str(), SHDC_NOTIFY_ALWAYS,
                                         OnSelfNotification, &request);
  // This change is what should cause the notification, so the request has to be in place before
  // it.
  if (result == 0) result = SHDC_SetIntValue(caller, scratch.c_str(), item.c_str(), 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Looks every 20 ms for up to 10 seconds and stops at the first notification; a failed call
  // above skips the wait altogether.
  while (result == 0 && g_selfNotifications.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (result != 0) {
    report.Add("notifications", "FAIL", "a notification request failed: " + DescribeResult(result));
  } else if (g_selfNotifications.load() == 0) {
    report.Add("notifications", "FAIL",
               "the server did not reach the listener at " + settings.sListenerAddress + " within 10 s",
               "set CLI_ADDR to an address of this machine that the server can reach, and open CLI_PORT");
  } else {
    report.Add("notifications", "ok", "the server reached the listener at " + settings.sListenerAddress);
  }
  // A request of 0 means none was registered. The scratch value is deleted on success and failure
  // alike, so no check leaves it behind on purpose.
  if (request != 0) SHDC_RemoveNotificationRequest(caller, request);
  SHDC_DeleteValue(caller, scratch.c_str(), item.c_str());
}

// 6. One round trip, the median of five.
void MeasureRoundTrip(CReport &report, uint32_t caller, const std::string &item) {
  std::vector<double> times;
  uint32_t result = 0;
  for (int i = 0; i < 5; ++i) {
    SHDC_BOOL exists = 0;
    auto start = std::chrono::steady_clock::now();
    // Only the time of the call matters; whether the directory exists is ignored.
    result = SHDC_DirExists(caller, "/", item.c_str(), &exists);
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // After sorting, index 2 of the five is the median, which one slow call cannot distort: 1.2,
  // 0.8, 9.0, 0.9 and 1.0 give 1.00 ms.
  std::sort(times.begin(), times.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.2f ms (median of 5)", times[2]);
  report.Add("round trip", result == 0 ? "ok" : "FAIL", result == 0 ? text : DescribeResult(result));
}

}  // namespace

// ParseFlags takes --scratch and its value out of args, so anything left is a usage error, thrown
// before a check runs. The server and key file are probed before Start, so that their faults are
// named before the library meets them.
int RunDoctor(CSession &session, const COutput &out, std::vector<std::string> args) {
  CParsedFlags flags = ParseFlags(&args, {}, {"--scratch"});
  if (!args.empty()) throw CUsageError{"doctor takes no arguments but --scratch PATH"};
  const std::string scratch = flags.Value("--scratch", "/");
  CReport report(out);
  const CClientSettings settings = CheckSettings(report, session);
  if (!CheckServer(report, settings)) return report.Finish();
  if (!session.Start(out)) return kExitLocal;
  const uint32_t caller = CheckLogin(report, session, out);
  if (caller == 0) return report.Finish();
  // The process ID keeps two doctors running at once on one machine from using the same scratch
  // value.
  const std::string item = "shdcli-doctor-" + std::to_string(::getpid());
  CheckNotifications(report, caller, scratch, item, settings);
  MeasureRoundTrip(report, caller, item);
  SHDC_Disconnect(caller);
  return report.Finish();
}

}  // namespace cli
