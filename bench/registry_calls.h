// registry_calls' shared pieces: the options and configurations, the bare client of the generated
// stubs, the TCP floor, and the phases that live in files of their own (registry_calls.cpp has the
// rows and main, registry_calls_clients.cpp the clients, registry_calls_interleaved.cpp the
// interleaved comparison and the memory phase).
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "registry_client/RegistryH.h"

namespace calls {

inline constexpr char kUser[] = "bench";
inline constexpr char kPassword[] = "bench-pw";
inline constexpr char kKeyPassword[] = "bench-key-pw";
inline constexpr char kDir[] = "/bench";
inline constexpr size_t kSmallValue = 100;
inline constexpr size_t kLargeValue = 100 * 1024;
inline constexpr size_t kHugeValue = 1024 * 1024;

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

// Pseudo-random letters and digits: text that gzip shrinks to about three quarters, not to nothing.
std::string ValueText(size_t size, uint32_t seed);
// "what -> result", the text of a failed call.
std::string Failed(const char *what, long result);
// The SHDCli.ini of a library copy for one configuration against the server on `port`.
std::string IniFor(unsigned port, const Config &config, const bench::CBenchPki &pki);

// ---- Bare client: the generated stubs on one context, set up as the library sets up its own --

// Counts the bytes a context hands to the transport (after compression, before TLS).
struct ByteCount {
  size_t sent = 0, received = 0, connects = 0;
  int (*fsend)(struct soap *, const char *, size_t) = nullptr;
  size_t (*frecv)(struct soap *, char *, size_t) = nullptr;
  SOAP_SOCKET (*fopen)(struct soap *, const char *, const char *, int) = nullptr;
};

class BareClient {
 public:
  BareClient(unsigned port, const Config &config, const std::string &caFile);
  ~BareClient();
  BareClient(const BareClient &) = delete;
  BareClient &operator=(const BareClient &) = delete;

  // Each returns the call's result, or minus the runtime's error when the call itself failed.
  int CreateDirectory(const char *parent, const char *name);
  int SetString(const char *name, const std::string &value);
  int SetInt(const char *name, int value);
  int GetInt(const char *name, int &value);
  // Copies the text out, as an application would, before the context's memory is released.
  int GetString(const char *name, std::string &value);

  ByteCount &Count() { return m_Count; }

 private:
  static char *Arg(const char *text) { return const_cast<char *>(text); }
  void End();

  struct soap *m_pSoap = nullptr;
  std::string m_sEndpoint;
  Registry::ns__AuthenticationData m_Auth{};
  ByteCount m_Count;
};

// ---- Floor: raw TCP request/response of given sizes ----------------------------------------

// Answers each request with the number of bytes its header asks for. One connection at a time
// (the benchmark's client is sequential), on one thread that the destructor ends.
class FloorServer {
 public:
  FloorServer();
  ~FloorServer();
  FloorServer(const FloorServer &) = delete;
  FloorServer &operator=(const FloorServer &) = delete;
  uint16_t Port() const { return m_uiPort; }

 private:
  void Run();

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

  void ResetOpens() { m_lOpens = 0; }
  long Opens() const { return m_lOpens; }
  // One request of requestBytes answered by answerBytes; a new connection per exchange when
  // keep-alive is off.
  bool Exchange(size_t requestBytes, size_t answerBytes);

 private:
  bool Open();
  void CloseSocket();

  uint16_t m_uiPort;
  bool m_bKeepAlive;
  int m_iSocket = -1;
  long m_lOpens = 0;
  std::vector<char> m_Buffer;
};

// Wire sizes of one exchange of each workload, in bytes handed to the transport.
struct ExchangeSizes {
  size_t setRequest = 0, setAnswer = 0, getIntRequest = 0, getIntAnswer = 0;
  size_t smallRequest = 0, smallAnswer = 0, largeRequest = 0, largeAnswer = 0;
  size_t hugeRequest = 0, hugeAnswer = 0;
};

ExchangeSizes MeasureSizes(BareClient &bare);
// The values of the rows in /bench: small, large, huge and the integer n.
void FillData(BareClient &bare, const std::string &small, const std::string &large);

// ---- Phases of their own file (registry_calls_interleaved.cpp) ------------------------------

// The interleaved comparison of single small calls on plain HTTP keep-alive.
void RunInterleaved(unsigned plainPort, unsigned gzipPort, const bench::CBenchPki &pki,
                    const std::string &folder, const Options &options, FloorServer &floorServer);
// Resident memory, heap in use and open descriptors around `calls` library calls.
void RunMemoryPhase(const Config &config, unsigned port, const bench::CBenchPki &pki,
                    const std::string &folder, long calls);

}  // namespace calls
