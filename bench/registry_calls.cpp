// registry_calls: how fast sequential registry calls are through the library, compared with a bare
// client of the generated registry stubs (one context, no library) and with raw TCP exchanges of
// the same byte sizes (the floor), against shd-server on loopback; then the resident memory, heap
// and open descriptors of the process before and after many library calls.
//
// Configurations: http/https x keep-alive on/off x gzip on/off. Workloads: a SetIntValue +
// GetIntValueByName pair, GetStringValueByName of a 100-byte value and of a 100 KB value.
// Each row is bounded by a call count and by a time budget; nothing here judges the numbers.
//
//   registry_calls [--iterations N] [--row-seconds S] [--memory-calls N] [--only TEXT]
//                  [--server PATH] [--rounds N] [--round-calls N]
//   registry_calls --profile set|set-gzip|get100k|get1m [--profile-calls N] [--profile-client C]
//
// Then an interleaved comparison of small calls: the library (plain and gzip level 1), the bare
// client, the TCP floor and Redis (Debian's redis-server, started on a free loopback port in a
// scratch folder and stopped at the end), printed as ratios.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>

#include <zlib.h>

#include "bench_support.h"
#include "registry_client/Registry.nsmap"
#include "registry_client/RegistryH.h"
// The runtime refers to a global table named "namespaces"; the env run's table serves as that one,
// and every context is given the registry's table.
#define env_namespaces namespaces
#include "env/env.nsmap"
#undef env_namespaces

using namespace bench;

namespace {

const char kUser[] = "bench";
const char kPassword[] = "bench-pw";
const char kKeyPassword[] = "bench-key-pw";
const char kDir[] = "/bench";
const size_t kSmallValue = 100;
const size_t kLargeValue = 100 * 1024;
const size_t kHugeValue = 1024 * 1024;

struct Options {
  long iterations = 2000;     // measured operations per row at most
  double rowSeconds = 1.5;    // time budget of one row
  long memoryCalls = 100000;  // library calls of the memory phase (0 skips it)
  std::string only;           // run only configurations whose label contains this text
  std::string server;         // shd-server program
  std::string profile;        // --profile: only this workload, for a profiler (see RunProfile)
  long profileCalls = 1000;   // calls of the --profile workload
  std::string profileClient = "library";
  long rounds = 40;      // rounds of the interleaved comparison (0 skips it)
  long roundCalls = 25;  // calls of each client per round
};

struct Config {
  bool tls, keepAlive, gzip;
  std::string Label() const {
    return std::string(tls ? "https" : "http ") + (keepAlive ? " keep-alive" : " close     ") +
           (gzip ? " gzip" : " none");
  }
  // The label with single spaces, which --only matches.
  std::string Name() const {
    return std::string(tls ? "https" : "http") + (keepAlive ? " keep-alive" : " close") +
           (gzip ? " gzip" : " none");
  }
};

enum class Workload { IntPair, Small, Large, Huge };
const char *WorkloadLabel(Workload w) {
  switch (w) {
    case Workload::IntPair:
      return "set+get int";
    case Workload::Small:
      return "get str 100B";
    case Workload::Large:
      return "get str 100KB";
    case Workload::Huge:
      return "get str 1MB";
  }
  return "?";
}

// Pseudo-random letters and digits: text that gzip shrinks to about three quarters, not to nothing.
std::string ValueText(size_t size, uint32_t seed) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ";
  std::string text(size, ' ');
  for (char &c : text) {
    seed = seed * 1664525u + 1013904223u;
    c = kAlphabet[(seed >> 24) % (sizeof kAlphabet - 1)];
  }
  return text;
}

// ---- Bare client: the generated stubs on one context, set up as the library sets up its own --

// Counts the bytes a context hands to the transport (after compression, before TLS).
struct ByteCount {
  size_t sent = 0, received = 0, connects = 0;
  int (*fsend)(struct soap *, const char *, size_t) = nullptr;
  size_t (*frecv)(struct soap *, char *, size_t) = nullptr;
  SOAP_SOCKET (*fopen)(struct soap *, const char *, const char *, int) = nullptr;
};

SOAP_SOCKET CountingOpen(struct soap *soap, const char *endpoint, const char *host, int port) {
  ByteCount *count = static_cast<ByteCount *>(soap->user);
  ++count->connects;
  return count->fopen(soap, endpoint, host, port);
}

int CountingSend(struct soap *soap, const char *data, size_t n) {
  ByteCount *count = static_cast<ByteCount *>(soap->user);
  count->sent += n;
  return count->fsend(soap, data, n);
}

size_t CountingRecv(struct soap *soap, char *data, size_t n) {
  ByteCount *count = static_cast<ByteCount *>(soap->user);
  size_t got = count->frecv(soap, data, n);
  count->received += got;
  return got;
}

class BareClient {
 public:
  BareClient(unsigned port, const Config &config, const std::string &caFile) {
    m_sEndpoint = std::string(config.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    m_pSoap = soap_new();
    if (m_pSoap == nullptr) throw std::runtime_error("soap_new failed");
    m_pSoap->socket_flags = MSG_NOSIGNAL;
    m_pSoap->connect_timeout = 10;
    m_pSoap->send_timeout = 10;
    m_pSoap->recv_timeout = 10;
    soap_set_namespaces(m_pSoap, Registry_namespaces);
    if (config.gzip) {
      soap_set_omode(m_pSoap, SOAP_ENC_ZLIB | SOAP_IO_CHUNK);
      m_pSoap->z_level = 1;
    }
    if (config.tls &&
        soap_ssl_client_context(m_pSoap, SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3,
                                nullptr, nullptr, caFile.c_str(), nullptr, nullptr) != SOAP_OK)
      throw std::runtime_error("bare client: TLS set-up failed");
    if (config.keepAlive) {
      soap_set_imode(m_pSoap, SOAP_IO_KEEPALIVE);
      soap_set_omode(m_pSoap, SOAP_IO_KEEPALIVE);
    }
    m_Count.fsend = m_pSoap->fsend;
    m_Count.frecv = m_pSoap->frecv;
    m_Count.fopen = m_pSoap->fopen;
    m_pSoap->user = &m_Count;
    m_pSoap->fopen = &CountingOpen;
    m_pSoap->fsend = &CountingSend;
    m_pSoap->frecv = &CountingRecv;

    Registry::ns__ConnectResult result{};
    int error =
        Registry::soap_call_ns__Connect(m_pSoap, m_sEndpoint.c_str(), nullptr, const_cast<char *>(""),
                                        const_cast<char *>(kUser), const_cast<char *>(kPassword), &result);
    if (error != SOAP_OK || result.ns__m_iResult != 0)
      throw std::runtime_error("bare client: connect failed (" + std::to_string(error) + "/" +
                               std::to_string(result.ns__m_iResult) + ")");
    m_Auth.ns__m_uiCallerID = result.ns__m_uiCallerID;
    m_Auth.ns__m_sLogin = const_cast<char *>(kUser);
    m_Auth.ns__m_sPassword = const_cast<char *>(kPassword);
    End();
  }
  ~BareClient() {
    Registry::ns__SimpleResult result{};
    Registry::soap_call_ns__Disconnect(m_pSoap, m_sEndpoint.c_str(), nullptr, m_Auth, &result);
    End();
    soap_free(m_pSoap);
  }
  BareClient(const BareClient &) = delete;
  BareClient &operator=(const BareClient &) = delete;

  int CreateDirectory(const char *parent, const char *name) {
    Registry::ns__SimpleResult r{};
    int error = Registry::soap_call_ns__CreateDirectory(m_pSoap, m_sEndpoint.c_str(), nullptr, m_Auth,
                                                        Arg(parent), Arg(name), Arg(""), &r);
    End();
    return error != SOAP_OK ? -error : r.ns__m_iResult;
  }
  int SetString(const char *name, const std::string &value) {
    Registry::ns__SimpleResult r{};
    int error = Registry::soap_call_ns__SetStringValue(m_pSoap, m_sEndpoint.c_str(), nullptr, m_Auth,
                                                       Arg(kDir), Arg(name), Arg(value.c_str()), &r);
    End();
    return error != SOAP_OK ? -error : r.ns__m_iResult;
  }
  int SetInt(const char *name, int value) {
    Registry::ns__SimpleResult r{};
    int error = Registry::soap_call_ns__SetIntValue(m_pSoap, m_sEndpoint.c_str(), nullptr, m_Auth, Arg(kDir),
                                                    Arg(name), value, &r);
    End();
    return error != SOAP_OK ? -error : r.ns__m_iResult;
  }
  int GetInt(const char *name, int &value) {
    Registry::ns__GetIntValueByNameResult r{};
    int error = Registry::soap_call_ns__GetIntValueByName(m_pSoap, m_sEndpoint.c_str(), nullptr, m_Auth,
                                                          Arg(kDir), Arg(name), &r);
    value = r.ns__m_iValue;
    End();
    return error != SOAP_OK ? -error : r.ns__m_iResult;
  }
  // Copies the text out, as an application would, before the context's memory is released.
  int GetString(const char *name, std::string &value) {
    Registry::ns__GetStringValueByNameResult r{};
    int error = Registry::soap_call_ns__GetStringValueByName(m_pSoap, m_sEndpoint.c_str(), nullptr, m_Auth,
                                                             Arg(kDir), Arg(name), &r);
    if (error == SOAP_OK && r.ns__m_sValue != nullptr) value.assign(r.ns__m_sValue);
    End();
    return error != SOAP_OK ? -error : r.ns__m_iResult;
  }

  ByteCount &Count() { return m_Count; }

 private:
  static char *Arg(const char *text) { return const_cast<char *>(text); }
  void End() {
    soap_destroy(m_pSoap);
    soap_end(m_pSoap);
  }

  struct soap *m_pSoap = nullptr;
  std::string m_sEndpoint;
  Registry::ns__AuthenticationData m_Auth{};
  ByteCount m_Count;
};

// ---- Floor: raw TCP request/response of given sizes ----------------------------------------

// Request header of the floor protocol: the request's total size, the answer's size, and whether
// the server closes after answering (the "close" configurations).
struct FloorHeader {
  uint32_t requestBytes, answerBytes, close;
};

bool WriteAll(int fd, const char *data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads exactly n bytes; false on end of stream, an error, or when `stop` is set while waiting.
bool ReadAll(int fd, char *data, size_t n, const std::atomic<bool> *stop) {
  while (n > 0) {
    if (stop != nullptr) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 100);
      if (stop->load()) return false;
      if (ready <= 0) continue;
    }
    ssize_t r = ::recv(fd, data, n, 0);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Answers each request with the number of bytes its header asks for. One connection at a time
// (the benchmark's client is sequential), on one thread that Stop() ends.
class FloorServer {
 public:
  FloorServer() {
    m_iListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_iListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_iListen, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(m_iListen, 64) != 0 ||
        ::getsockname(m_iListen, reinterpret_cast<sockaddr *>(&address), &length) != 0)
      throw std::runtime_error("floor server: bind/listen failed");
    m_uiPort = ntohs(address.sin_port);
    m_Thread = std::thread([this] { Run(); });
  }
  ~FloorServer() {
    m_bStop = true;
    if (m_Thread.joinable()) m_Thread.join();
    ::close(m_iListen);
  }
  FloorServer(const FloorServer &) = delete;
  FloorServer &operator=(const FloorServer &) = delete;
  uint16_t Port() const { return m_uiPort; }

 private:
  void Run() {
    std::vector<char> buffer;
    while (!m_bStop) {
      pollfd p{m_iListen, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      NoDelay(fd);
      FloorHeader header{};
      while (ReadAll(fd, reinterpret_cast<char *>(&header), sizeof header, &m_bStop)) {
        size_t rest = header.requestBytes > sizeof header ? header.requestBytes - sizeof header : 0;
        buffer.resize(std::max<size_t>({buffer.size(), rest, header.answerBytes}), 'a');
        if (!ReadAll(fd, buffer.data(), rest, &m_bStop)) break;
        if (!WriteAll(fd, buffer.data(), header.answerBytes)) break;
        if (header.close != 0) break;
      }
      ::close(fd);
    }
  }

  int m_iListen = -1;
  uint16_t m_uiPort = 0;
  std::atomic<bool> m_bStop{false};
  std::thread m_Thread;
};

class FloorClient {
 public:
  FloorClient(uint16_t port, bool keepAlive) : m_uiPort(port), m_bKeepAlive(keepAlive) {}
  ~FloorClient() { CloseSocket(); }
  FloorClient(const FloorClient &) = delete;
  FloorClient &operator=(const FloorClient &) = delete;

  // One request of requestBytes answered by answerBytes; a new connection per exchange when
  // keep-alive is off.
  void ResetOpens() { m_lOpens = 0; }
  long Opens() const { return m_lOpens; }

  bool Exchange(size_t requestBytes, size_t answerBytes) {
    if (m_iSocket < 0 && !Open()) return false;
    requestBytes = std::max(requestBytes, sizeof(FloorHeader));
    if (m_Buffer.size() < std::max(requestBytes, answerBytes))
      m_Buffer.resize(std::max(requestBytes, answerBytes), 'r');
    FloorHeader header{static_cast<uint32_t>(requestBytes), static_cast<uint32_t>(answerBytes),
                       m_bKeepAlive ? 0u : 1u};
    std::memcpy(m_Buffer.data(), &header, sizeof header);
    bool ok = WriteAll(m_iSocket, m_Buffer.data(), requestBytes) &&
              ReadAll(m_iSocket, m_Buffer.data(), answerBytes, nullptr);
    if (!ok || !m_bKeepAlive) CloseSocket();
    return ok;
  }

 private:
  bool Open() {
    ++m_lOpens;
    m_iSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_iSocket < 0) return false;
    NoDelay(m_iSocket);
    timeval timeout{5, 0};
    ::setsockopt(m_iSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_uiPort);
    if (::connect(m_iSocket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      CloseSocket();
      return false;
    }
    return true;
  }
  void CloseSocket() {
    if (m_iSocket >= 0) ::close(m_iSocket);
    m_iSocket = -1;
  }

  uint16_t m_uiPort;
  bool m_bKeepAlive;
  int m_iSocket = -1;
  long m_lOpens = 0;
  std::vector<char> m_Buffer;
};

// ---- Rows -----------------------------------------------------------------------------------

struct RowResult {
  CLatencySummary latency;
  double opsPerSecond = 0;
  long connections = -1;  // connections the client opened during the row (warm-up included), -1 unknown
  std::string error;
};

// Runs `op` (returns an empty text on success, else what failed) a few times unmeasured, then
// measured until `iterations` operations or `seconds` have passed.
template <class Op>
RowResult RunRow(Op &&op, const Options &options) {
  RowResult row;
  const long warmup = std::max(5L, std::min(50L, options.iterations / 20));
  for (long i = 0; i < warmup; ++i) {
    row.error = op(i);
    if (!row.error.empty()) return row;
  }
  std::vector<int64_t> samples;
  samples.reserve(static_cast<size_t>(options.iterations));
  const Clock::time_point start = Clock::now();
  Clock::time_point now = start;
  for (long i = 0; i < options.iterations; ++i) {
    const Clock::time_point before = now;
    row.error = op(warmup + i);
    now = Clock::now();
    if (!row.error.empty()) break;
    samples.push_back(NanosBetween(before, now));
    if (std::chrono::duration<double>(now - start).count() >= options.rowSeconds) break;
  }
  const double seconds = std::chrono::duration<double>(now - start).count();
  row.opsPerSecond = seconds > 0 ? static_cast<double>(samples.size()) / seconds : 0;
  row.latency = CLatencySummary::Of(samples);
  return row;
}

std::string Failed(const char *what, long result) {
  return std::string(what) + " -> " + std::to_string(result);
}

// Wire sizes of one exchange of each workload, in bytes handed to the transport.
struct ExchangeSizes {
  size_t setRequest = 0, setAnswer = 0, getIntRequest = 0, getIntAnswer = 0;
  size_t smallRequest = 0, smallAnswer = 0, largeRequest = 0, largeAnswer = 0;
  size_t hugeRequest = 0, hugeAnswer = 0;
};

ExchangeSizes MeasureSizes(BareClient &bare) {
  ExchangeSizes s;
  ByteCount &count = bare.Count();
  auto measure = [&](auto &&call, size_t &request, size_t &answer) {
    count.sent = count.received = 0;
    call();
    request = count.sent;
    answer = count.received;
  };
  int value = 0;
  std::string text;
  measure([&] { bare.SetInt("n", 1); }, s.setRequest, s.setAnswer);
  measure([&] { bare.GetInt("n", value); }, s.getIntRequest, s.getIntAnswer);
  measure([&] { bare.GetString("small", text); }, s.smallRequest, s.smallAnswer);
  measure([&] { bare.GetString("large", text); }, s.largeRequest, s.largeAnswer);
  measure([&] { bare.GetString("huge", text); }, s.hugeRequest, s.hugeAnswer);
  return s;
}

void PrintHeader() {
  std::printf("%-25s %-14s %-8s %8s %10s %10s %10s %9s %9s %6s\n", "config", "workload", "client", "ops",
              "ops/s", "median us", "p99 us", "lib/bare", "lib/floor", "conns");
}

void PrintRow(const Config &config, Workload workload, const char *client, const RowResult &row,
              double bareMedian, double floorMedian) {
  if (!row.error.empty()) {
    std::printf("%-25s %-14s %-8s FAILED: %s\n", config.Label().c_str(), WorkloadLabel(workload), client,
                row.error.c_str());
    std::fflush(stdout);
    return;
  }
  char bare[32] = "", floor[32] = "";
  if (bareMedian > 0) std::snprintf(bare, sizeof bare, "%.2f", row.latency.medianUs / bareMedian);
  if (floorMedian > 0) std::snprintf(floor, sizeof floor, "%.2f", row.latency.medianUs / floorMedian);
  char connections[32] = "";
  if (row.connections >= 0) std::snprintf(connections, sizeof connections, "%ld", row.connections);
  std::printf("%-25s %-14s %-8s %8zu %10.0f %10.1f %10.1f %9s %9s %6s\n", config.Label().c_str(),
              WorkloadLabel(workload), client, row.latency.count, row.opsPerSecond, row.latency.medianUs,
              row.latency.p99Us, bare, floor, connections);
  std::fflush(stdout);
}

std::string IniFor(unsigned port, const Config &config, const CBenchPki &pki) {
  std::ostringstream ini;
  ini << "SRV_ADDR=127.0.0.1\nSRV_PORT=" << port << "\nSRV_TO=10\nWITH_SSL=" << (config.tls ? 1 : 0)
      << "\nCOMPRESSION_LEVEL=" << (config.gzip ? 1 : 0) << "\nCLI_KEEP_ALIVE=" << (config.keepAlive ? 1 : 0)
      << "\nCLI_PORT=0\nCLI_RETRY=0\nLOG=0\nTHREAD_WAITEND_NB_MS_TIMEOUT=3000\nSSL_CA_FILE=" << pki.sCAFile
      << "\nSSL_KEY_PASSWORD=" << pki.sPassword << "\n";
  return ini.str();
}

// One server per transport and compression; the keep-alive choice is the client's.
struct ServerSet {
  std::unique_ptr<CServerChild> servers[2][2];  // [tls][gzip]
};

void FillData(BareClient &bare, const std::string &small, const std::string &large) {
  int r = bare.CreateDirectory("/", kDir + 1);
  if (r != 0 && r != 104) throw std::runtime_error(Failed("CreateDirectory /bench", r));
  if ((r = bare.SetString("small", small)) != 0) throw std::runtime_error(Failed("SetStringValue small", r));
  if ((r = bare.SetString("large", large)) != 0) throw std::runtime_error(Failed("SetStringValue large", r));
  if ((r = bare.SetString("huge", ValueText(kHugeValue, 4))) != 0)
    throw std::runtime_error(Failed("SetStringValue huge", r));
  if ((r = bare.SetInt("n", 0)) != 0) throw std::runtime_error(Failed("SetIntValue n", r));
}

void RunConfig(const Config &config, unsigned port, const CBenchPki &pki, const std::string &folder,
               const Options &options, FloorServer &floorServer) {
  const std::string small = ValueText(kSmallValue, 1), large = ValueText(kLargeValue, 2);
  BareClient bare(port, config, pki.sCAFile);
  FillData(bare, small, large);
  const ExchangeSizes sizes = MeasureSizes(bare);

  CLibraryCopy lib(folder, IniFor(port, config, pki));
  lib.Init();
  uint32_t caller = 0;
  uint32_t r = lib.Connect(kUser, kPassword, &caller);
  if (r != 0) {
    std::printf("%-25s library connect failed: %u\n", config.Label().c_str(), r);
    lib.Close();
    return;
  }
  std::vector<char> buffer(kHugeValue + 16);
  FloorClient floor(floorServer.Port(), config.keepAlive);

  for (Workload workload : {Workload::IntPair, Workload::Small, Workload::Large, Workload::Huge}) {
    const char *name = workload == Workload::Small ? "small" : workload == Workload::Large ? "large" : "huge";
    const size_t expected = workload == Workload::Small   ? kSmallValue
                            : workload == Workload::Large ? kLargeValue
                                                          : kHugeValue;
    RowResult libRow, bareRow, floorRow;
    if (workload == Workload::IntPair) {
      libRow = RunRow(
          [&](long i) -> std::string {
            int32_t value = 0;
            uint32_t a = lib.SetIntValue(caller, kDir, "n", static_cast<int32_t>(i));
            if (a != 0) return Failed("SHDC_SetIntValue", a);
            uint32_t b = lib.GetIntValueByName(caller, kDir, "n", &value);
            if (b != 0 || value != static_cast<int32_t>(i)) return Failed("SHDC_GetIntValueByName", b);
            return {};
          },
          options);
      bare.Count().connects = 0;
      bareRow = RunRow(
          [&](long i) -> std::string {
            int value = 0;
            int a = bare.SetInt("n", static_cast<int>(i));
            if (a != 0) return Failed("SetIntValue", a);
            int b = bare.GetInt("n", value);
            if (b != 0 || value != static_cast<int>(i)) return Failed("GetIntValueByName", b);
            return {};
          },
          options);
      floor.ResetOpens();
      floorRow = RunRow(
          [&](long) -> std::string {
            if (!floor.Exchange(sizes.setRequest, sizes.setAnswer) ||
                !floor.Exchange(sizes.getIntRequest, sizes.getIntAnswer))
              return "raw exchange failed";
            return {};
          },
          options);
    } else {
      libRow = RunRow(
          [&](long) -> std::string {
            uint32_t a = lib.GetStringValueByName(caller, kDir, name, buffer.data(),
                                                  static_cast<uint32_t>(buffer.size()));
            if (a != 0 || std::strlen(buffer.data()) != expected)
              return Failed("SHDC_GetStringValueByName", a);
            return {};
          },
          options);
      std::string text;
      bare.Count().connects = 0;
      bareRow = RunRow(
          [&](long) -> std::string {
            int a = bare.GetString(name, text);
            if (a != 0 || text.size() != expected) return Failed("GetStringValueByName", a);
            return {};
          },
          options);
      const size_t request = workload == Workload::Small   ? sizes.smallRequest
                             : workload == Workload::Large ? sizes.largeRequest
                                                           : sizes.hugeRequest;
      const size_t answer = workload == Workload::Small   ? sizes.smallAnswer
                            : workload == Workload::Large ? sizes.largeAnswer
                                                          : sizes.hugeAnswer;
      floor.ResetOpens();
      floor.ResetOpens();
      floorRow = RunRow(
          [&](long) -> std::string { return floor.Exchange(request, answer) ? "" : "raw exchange failed"; },
          options);
    }
    bareRow.connections = static_cast<long>(bare.Count().connects);
    const double bareMedian = bareRow.error.empty() ? bareRow.latency.medianUs : 0;
    const double floorMedian = floorRow.error.empty() ? floorRow.latency.medianUs : 0;
    floorRow.connections = floor.Opens();
    PrintRow(config, workload, "library", libRow, bareMedian, floorMedian);
    PrintRow(config, workload, "bare", bareRow, 0, floorMedian);
    PrintRow(config, workload, "floor", floorRow, 0, 0);
    if (workload == Workload::Huge && libRow.error.empty() && bareRow.error.empty())
      std::printf(
          "%-25s get str 1MB    value bytes per second at the median: library %.0f MB/s, bare %.0f MB/s\n",
          config.Label().c_str(), static_cast<double>(kHugeValue) / libRow.latency.medianUs,
          static_cast<double>(kHugeValue) / bareRow.latency.medianUs);
  }
  std::printf(
      "%-25s bytes request/answer: set %zu/%zu, get int %zu/%zu, 100B %zu/%zu, 100KB %zu/%zu, 1MB %zu/%zu\n",
      config.Label().c_str(), sizes.setRequest, sizes.setAnswer, sizes.getIntRequest, sizes.getIntAnswer,
      sizes.smallRequest, sizes.smallAnswer, sizes.largeRequest, sizes.largeAnswer, sizes.hugeRequest,
      sizes.hugeAnswer);
  lib.Disconnect(caller);
  lib.Close();
}

// The interleaved comparison: single small calls (SetIntValue and GetIntValueByName alternating,
// Redis SET and GET alternating) of every client in turn, `roundCalls` calls each per round, the
// order rotating from round to round, so that every client sees the same machine. Plain HTTP
// keep-alive; the gzip client is the library at level 1 against a server at level 1.
struct InterleavedClient {
  std::string name;
  std::function<std::string(long)> call;  // one call; empty text on success
  std::vector<int64_t> samples;
  CLatencySummary latency;
};

void RunInterleaved(unsigned plainPort, unsigned gzipPort, const CBenchPki &pki, const std::string &folder,
                    const Options &options, FloorServer &floorServer) {
  const Config plain{false, true, false}, gzip{false, true, true};
  BareClient bare(plainPort, plain, pki.sCAFile);
  FillData(bare, ValueText(kSmallValue, 1), ValueText(kLargeValue, 2));
  {
    BareClient bareGzip(gzipPort, gzip, pki.sCAFile);
    FillData(bareGzip, ValueText(kSmallValue, 1), ValueText(kLargeValue, 2));
  }
  const ExchangeSizes sizes = MeasureSizes(bare);
  CLibraryCopy lib(folder + "/plain", IniFor(plainPort, plain, pki));
  CLibraryCopy libGzip(folder + "/gzip", IniFor(gzipPort, gzip, pki));
  uint32_t caller = 0, callerGzip = 0;
  lib.Init();
  libGzip.Init();
  if (lib.Connect(kUser, kPassword, &caller) != 0 || libGzip.Connect(kUser, kPassword, &callerGzip) != 0) {
    std::printf("interleaved: library connect failed\n");
    return;
  }
  FloorClient floor(floorServer.Port(), true);
  std::unique_ptr<CRedisChild> redis;
  std::unique_ptr<CRedisClient> redisClient;
  const std::string redisProgram = FindProgram("redis-server");
  if (!redisProgram.empty()) {
    redis = std::make_unique<CRedisChild>(redisProgram, folder + "/redis");
    redisClient = std::make_unique<CRedisClient>(redis->Port());
  }

  auto libraryCall = [](CLibraryCopy &l, uint32_t c) {
    return [&l, c](long i) -> std::string {
      int32_t value = 0;
      if ((i & 1) == 0) {
        uint32_t r = l.SetIntValue(c, kDir, "n", static_cast<int32_t>(i));
        return r == 0 ? "" : Failed("SHDC_SetIntValue", r);
      }
      uint32_t r = l.GetIntValueByName(c, kDir, "n", &value);
      return r == 0 && value == static_cast<int32_t>(i - 1) ? "" : Failed("SHDC_GetIntValueByName", r);
    };
  };
  std::vector<InterleavedClient> clients;
  clients.push_back({"floor",
                     [&](long i) -> std::string {
                       bool ok = (i & 1) == 0 ? floor.Exchange(sizes.setRequest, sizes.setAnswer)
                                              : floor.Exchange(sizes.getIntRequest, sizes.getIntAnswer);
                       return ok ? "" : "raw exchange failed";
                     },
                     {},
                     {}});
  if (redisClient)
    clients.push_back({"redis",
                       [&](long i) -> std::string {
                         std::string value;
                         if ((i & 1) == 0)
                           return redisClient->Set("n", std::to_string(i)) ? "" : "SET failed";
                         return redisClient->Get("n", value) && value == std::to_string(i - 1) ? ""
                                                                                               : "GET failed";
                       },
                       {},
                       {}});
  clients.push_back({"bare",
                     [&](long i) -> std::string {
                       int value = 0;
                       if ((i & 1) == 0) {
                         int r = bare.SetInt("n", static_cast<int>(i));
                         return r == 0 ? "" : Failed("SetIntValue", r);
                       }
                       int r = bare.GetInt("n", value);
                       return r == 0 && value == static_cast<int>(i - 1) ? ""
                                                                         : Failed("GetIntValueByName", r);
                     },
                     {},
                     {}});
  clients.push_back({"library", libraryCall(lib, caller), {}, {}});
  clients.push_back({"library gzip-1", libraryCall(libGzip, callerGzip), {}, {}});

  std::string error;
  for (InterleavedClient &client : clients)  // warm-up
    for (long i = 0; i < 20 && error.empty(); ++i) error = client.call(i);
  long sequence = 100;
  for (long round = 0; round < options.rounds && error.empty(); ++round)
    for (size_t k = 0; k < clients.size() && error.empty(); ++k) {
      InterleavedClient &client = clients[(k + static_cast<size_t>(round)) % clients.size()];
      sequence += sequence & 1;  // every client starts with a set
      for (long i = 0; i < options.roundCalls && error.empty(); ++i, ++sequence) {
        const Clock::time_point before = Clock::now();
        error = client.call(sequence);
        client.samples.push_back(NanosBetween(before, Clock::now()));
      }
      if (!error.empty()) error = client.name + ": " + error;
    }
  lib.Disconnect(caller);
  libGzip.Disconnect(callerGzip);
  lib.Close();
  libGzip.Close();
  if (!error.empty()) {
    std::printf("\ninterleaved: FAILED: %s\n", error.c_str());
    return;
  }
  double floorUs = 0, redisUs = 0, bareUs = 0, libUs = 0, gzipUs = 0;
  for (InterleavedClient &client : clients) {
    client.latency = CLatencySummary::Of(client.samples);
    const double m = client.latency.medianUs;
    if (client.name == "floor") floorUs = m;
    if (client.name == "redis") redisUs = m;
    if (client.name == "bare") bareUs = m;
    if (client.name == "library") libUs = m;
    if (client.name == "library gzip-1") gzipUs = m;
  }
  std::printf(
      "\ninterleaved: %ld rounds x %ld calls per client, order rotating; one call is one SetIntValue or one\n"
      "GetIntValueByName (Redis: one SET or one GET), http keep-alive, all on 127.0.0.1%s\n",
      options.rounds, options.roundCalls, redisClient ? "" : " (redis-server not installed: no Redis row)");
  std::printf("%-16s %8s %10s %10s %9s %9s %9s\n", "client", "calls", "median us", "p99 us", "x floor",
              "x redis", "x bare");
  for (const InterleavedClient &client : clients) {
    char ratios[3][16] = {"", "", ""};
    const double m = client.latency.medianUs;
    if (floorUs > 0) std::snprintf(ratios[0], sizeof ratios[0], "%.2f", m / floorUs);
    if (redisUs > 0) std::snprintf(ratios[1], sizeof ratios[1], "%.2f", m / redisUs);
    if (bareUs > 0) std::snprintf(ratios[2], sizeof ratios[2], "%.2f", m / bareUs);
    std::printf("%-16s %8zu %10.1f %10.1f %9s %9s %9s\n", client.name.c_str(), client.latency.count, m,
                client.latency.p99Us, ratios[0], ratios[1], ratios[2]);
  }
  if (libUs > 0 && gzipUs > 0)
    std::printf("library gzip-1 / library plain (medians): %.2f\n", gzipUs / libUs);
  if (libUs > 0 && redisUs > 0) std::printf("library / redis (medians): %.2f\n", libUs / redisUs);
  std::fflush(stdout);
}

// Resident memory, heap in use and open descriptors around `calls` library calls (SetIntValue and
// GetIntValueByName alternating) on one connection.
void RunMemoryPhase(const Config &config, unsigned port, const CBenchPki &pki, const std::string &folder,
                    long calls) {
  {
    BareClient bare(port, config, pki.sCAFile);
    FillData(bare, ValueText(kSmallValue, 1), ValueText(kLargeValue, 2));
  }
  CLibraryCopy lib(folder, IniFor(port, config, pki));
  lib.Init();
  uint32_t caller = 0;
  uint32_t r = lib.Connect(kUser, kPassword, &caller);
  if (r != 0) {
    std::printf("memory phase: library connect failed: %u\n", r);
    lib.Close();
    return;
  }
  auto call = [&](long i) -> uint32_t {
    int32_t value = 0;
    return (i & 1) == 0 ? lib.SetIntValue(caller, kDir, "m", static_cast<int32_t>(i))
                        : lib.GetIntValueByName(caller, kDir, "m", &value);
  };
  // Warm up first so that buffers, the TLS session and the runtime's tables exist before the
  // "before" reading.
  for (long i = 0; i < 1000; ++i)
    if ((r = call(i)) != 0) break;
  const long rssBefore = ResidentKb();
  const size_t heapBefore = HeapInUseBytes();
  const int fdsBefore = OpenFdCount();
  const Clock::time_point start = Clock::now();
  long done = 0;
  for (; done < calls && r == 0; ++done) r = call(done);
  const double seconds = SecondsSince(start);
  const long rssAfter = ResidentKb();
  const size_t heapAfter = HeapInUseBytes();
  const int fdsAfter = OpenFdCount();
  std::printf("\nmemory: %ld library calls (SetIntValue/GetIntValueByName alternating), %s, %.0f calls/s%s\n",
              done, config.Label().c_str(), seconds > 0 ? static_cast<double>(done) / seconds : 0.0,
              r != 0 ? (" -- stopped by result " + std::to_string(r)).c_str() : "");
  std::printf("  VmRSS        before %8ld kB   after %8ld kB   change %+ld kB\n", rssBefore, rssAfter,
              rssAfter - rssBefore);
  std::printf("  heap in use  before %8zu kB   after %8zu kB   change %+ld kB\n", heapBefore / 1024,
              heapAfter / 1024, (static_cast<long>(heapAfter) - static_cast<long>(heapBefore)) / 1024);
  std::printf("  open fds     before %8d      after %8d      change %+d\n", fdsBefore, fdsAfter,
              fdsAfter - fdsBefore);
  lib.Disconnect(caller);
  lib.Close();
}

Options ParseOptions(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (TakeOption(i, argc, argv, "--iterations", value)) {
      options.iterations = ToLong(value, 1, 100000000, "--iterations");
    } else if (TakeOption(i, argc, argv, "--row-seconds", value)) {
      options.rowSeconds = ToDouble(value, 0.01, 600, "--row-seconds");
    } else if (TakeOption(i, argc, argv, "--memory-calls", value)) {
      options.memoryCalls = ToLong(value, 0, 100000000, "--memory-calls");
    } else if (TakeOption(i, argc, argv, "--only", value)) {
      options.only = value;
    } else if (TakeOption(i, argc, argv, "--server", value)) {
      options.server = value;
    } else if (TakeOption(i, argc, argv, "--rounds", value)) {
      options.rounds = ToLong(value, 0, 100000, "--rounds");
    } else if (TakeOption(i, argc, argv, "--round-calls", value)) {
      options.roundCalls = ToLong(value, 1, 100000, "--round-calls");
    } else if (TakeOption(i, argc, argv, "--profile", value)) {
      options.profile = value;
    } else if (TakeOption(i, argc, argv, "--profile-calls", value)) {
      options.profileCalls = ToLong(value, 1, 100000000, "--profile-calls");
    } else if (TakeOption(i, argc, argv, "--profile-client", value)) {
      if (value != "library" && value != "bare")
        throw std::runtime_error("--profile-client: library or bare");
      options.profileClient = value;
    } else {
      throw std::runtime_error(
          std::string("unknown argument ") + argv[i] +
          "\nusage: registry_calls [--iterations N] [--row-seconds S] [--memory-calls N] "
          "[--only TEXT] [--server PATH] [--rounds N] [--round-calls N]\n"
          "       registry_calls --profile set|set-gzip|get100k|get1m [--profile-calls N] "
          "[--profile-client library|bare] [--server PATH]");
    }
  }
  return options;
}

// --profile: one plain-HTTP keep-alive server (gzip level 1 for set-gzip), one client, and
// `calls` calls of one workload and nothing else, for a run under a profiler such as
// bench/callgrind_calls.sh (which counts the instructions inside SHDC_SetIntValue or the bare
// stub, and inside the server's connection loop). Prints nothing but a line at the end.
int RunProfile(const Options &options, const std::string &server, const std::string &root,
               const CBenchPki &pki) {
  // WORKLOAD or WORKLOAD-gzip (the library at level 1, the server with gzip on); set-gzip is the compressed
  // SetIntValue.
  std::string work = options.profile;
  const bool gzip = work.size() > 5 && work.compare(work.size() - 5, 5, "-gzip") == 0;
  if (gzip) work.resize(work.size() - 5);
  const bool setInt = work == "set";
  const bool setText = work == "set100k" || work == "set1m";
  if (!setInt && !setText && work != "get100k" && work != "get1m")
    throw std::runtime_error("--profile: set, set100k, set1m, get100k or get1m, each optionally with -gzip");
  const Config config{false, true, gzip};
  const std::vector<CBenchUser> users{{kUser, kPassword}};
  const std::string lines = "worker_threads = 4\ngzip = " + std::string(gzip ? "1" : "0") + "\n";
  CServerChild child(server, root + "/server", users, lines);
  const size_t size = (work == "get1m" || work == "set1m") ? kHugeValue : kLargeValue;
  BareClient bare(child.Port(), config, pki.sCAFile);
  FillData(bare, ValueText(kSmallValue, 1), ValueText(kLargeValue, 2));
  const std::string value = ValueText(size, 3);
  if (bare.SetString("profile", value) != 0) throw std::runtime_error("SetStringValue profile");
  long done = 0;
  const Clock::time_point start = Clock::now();
  if (options.profileClient == "bare") {
    std::string text;
    for (; done < options.profileCalls; ++done)
      if ((setInt    ? bare.SetInt("n", static_cast<int>(done))
           : setText ? bare.SetString("profile", value)
                     : bare.GetString("profile", text)) != 0)
        break;
  } else {
    CLibraryCopy lib(root + "/lib", IniFor(child.Port(), config, pki));
    lib.Init();
    uint32_t caller = 0;
    if (lib.Connect(kUser, kPassword, &caller) != 0) throw std::runtime_error("library connect failed");
    std::vector<char> buffer(size + 16);
    for (; done < options.profileCalls; ++done) {
      const uint32_t r = setInt    ? lib.SetIntValue(caller, kDir, "n", static_cast<int32_t>(done))
                         : setText ? lib.SetStringValue(caller, kDir, "profile", value.c_str())
                                   : lib.GetStringValueByName(caller, kDir, "profile", buffer.data(),
                                                              static_cast<uint32_t>(buffer.size()));
      if (r != 0) break;
    }
    lib.Disconnect(caller);
    lib.Close();
  }
  const double seconds = SecondsSince(start);
  std::printf("profile %s: %ld of %ld %s calls, %.1f us per call\n", options.profile.c_str(), done,
              options.profileCalls, options.profileClient.c_str(), done ? seconds * 1e6 / done : 0.0);
  return done == options.profileCalls ? 0 : 1;
}

// zlib alone on the value texts of the rows, in this process: raw deflate with the runtime's
// parameters (window 15, memory level 8) at levels 1 (the library's default) and 6 (shd-server's
// answers), and inflate, in MB/s of uncompressed text at the median of a few passes. What a
// compressed call costs above the plain one cannot be below what these take for its bytes.
void PrintZlibAlone() {
  for (size_t size : {kLargeValue, kHugeValue}) {
    const std::string text = ValueText(size, 4);
    std::vector<unsigned char> packed(compressBound(static_cast<uLong>(size)) + 64);
    std::vector<unsigned char> unpacked(size);
    std::printf("zlib alone, %zu-byte value text:", size);
    for (int level : {1, 6}) {
      std::vector<double> deflateUs, inflateUs;
      size_t packedBytes = 0;
      for (int pass = 0; pass < 7; ++pass) {
        z_stream d{};
        deflateInit2(&d, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        d.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
        d.avail_in = static_cast<uInt>(size);
        d.next_out = packed.data();
        d.avail_out = static_cast<uInt>(packed.size());
        auto t0 = std::chrono::steady_clock::now();
        deflate(&d, Z_FINISH);
        auto t1 = std::chrono::steady_clock::now();
        packedBytes = d.total_out;
        deflateEnd(&d);
        z_stream i{};
        inflateInit2(&i, -MAX_WBITS);
        i.next_in = packed.data();
        i.avail_in = static_cast<uInt>(packedBytes);
        i.next_out = unpacked.data();
        i.avail_out = static_cast<uInt>(size);
        auto t2 = std::chrono::steady_clock::now();
        inflate(&i, Z_FINISH);
        auto t3 = std::chrono::steady_clock::now();
        inflateEnd(&i);
        deflateUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        inflateUs.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
      }
      std::sort(deflateUs.begin(), deflateUs.end());
      std::sort(inflateUs.begin(), inflateUs.end());
      std::printf("  level %d: %zu bytes, deflate %.0f MB/s (%.0f us), inflate %.0f MB/s (%.0f us);", level,
                  packedBytes, static_cast<double>(size) / deflateUs[3], deflateUs[3],
                  static_cast<double>(size) / inflateUs[3], inflateUs[3]);
    }
    std::printf("\n");
  }
}

int Run(int argc, char **argv) {
  Options options = ParseOptions(argc, argv);
  const std::string server = ServerProgram(options.server);
  if (server.empty() || ::access(server.c_str(), X_OK) != 0)
    throw std::runtime_error("no shd-server program (build it, or pass --server PATH): '" + server + "'");
  // The application, not the library, decides about SIGPIPE; the bare client's TLS writes need it
  // ignored.
  ::signal(SIGPIPE, SIG_IGN);
  soap_ssl_init();

  CScratchFolder scratch("calls");
  const std::string root = scratch.Path();
  const CBenchPki pki = CBenchPki::Make(root, kKeyPassword);
  // The library's notification listener reads its TLS key and certificate from shd.pem in the
  // current folder.
  std::filesystem::copy_file(pki.sServerPem, root + "/shd.pem");
  if (::chdir(root.c_str()) != 0) throw std::runtime_error("chdir failed");
  if (!options.profile.empty()) return RunProfile(options, server, root, pki);

  std::vector<Config> configs;
  for (bool tls : {false, true})
    for (bool keepAlive : {true, false})
      for (bool gzip : {false, true}) {
        Config config{tls, keepAlive, gzip};
        if (options.only.empty() || config.Name().find(options.only) != std::string::npos)
          configs.push_back(config);
      }

  const std::vector<CBenchUser> users{{kUser, kPassword}};
  ServerSet set;
  auto serverFor = [&](const Config &config) -> CServerChild & {
    std::unique_ptr<CServerChild> &slot = set.servers[config.tls][config.gzip];
    if (!slot) {
      std::string lines = "worker_threads = 4\ngzip = " + std::string(config.gzip ? "1" : "0") + "\n";
      if (config.tls)
        lines += "tls_pem_file = " + pki.sServerPem + "\ntls_key_password_file = " + pki.sPasswordFile + "\n";
      slot = std::make_unique<CServerChild>(
          server, root + "/server-" + std::to_string(config.tls) + std::to_string(config.gzip), users, lines);
    }
    return *slot;
  };

  std::printf("registry_calls: %ld ops per row at most, %.1f s per row at most; nproc %u\n",
              options.iterations, options.rowSeconds, std::thread::hardware_concurrency());
  std::printf("(set+get int: one op is the pair; ratios compare medians)\n");
  PrintZlibAlone();
  std::printf("\n");
  PrintHeader();
  FloorServer floorServer;
  int index = 0;
  for (const Config &config : configs) {
    CServerChild &child = serverFor(config);
    RunConfig(config, child.Port(), pki, root + "/lib-" + std::to_string(index++), options, floorServer);
  }
  if (options.rounds > 0)
    RunInterleaved(serverFor({false, true, false}).Port(), serverFor({false, true, true}).Port(), pki,
                   root + "/lib-interleaved", options, floorServer);
  if (options.memoryCalls > 0) {
    const Config memoryConfig{false, true, false};
    RunMemoryPhase(memoryConfig, serverFor(memoryConfig).Port(), pki, root + "/lib-memory",
                   options.memoryCalls);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "registry_calls: %s\n", e.what());
    return 1;
  }
}
