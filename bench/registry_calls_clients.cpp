// registry_calls' clients: the bare client of the generated stubs and the TCP floor (see
// registry_calls.h), and the helpers the phases share.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <sstream>

#include "registry_calls.h"
#include "registry_client/Registry.nsmap"
// The runtime refers to a global table named "namespaces"; the env run's table serves as that one,
// and every context is given the registry's table.
#define env_namespaces namespaces
#include "env/env.nsmap"
#undef env_namespaces

namespace calls {

// The same size and seed give the same text in every run, and a shorter text is the beginning of a
// longer one with the same seed. The generator relies on unsigned arithmetic wrapping at 2^32.
std::string ValueText(size_t size, uint32_t seed) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ";
  std::string text(size, ' ');
  for (char &c : text) {
    seed = seed * 1664525u + 1013904223u;
    // The top byte picks the character because the low bits of such a generator repeat after short
    // periods. sizeof counts the terminator, so the divisor is 63 and a zero byte is never picked.
    // With seed 1 the first step gives 1015568748, whose top byte is 60, and index 60 is '8'.
    c = kAlphabet[(seed >> 24) % (sizeof kAlphabet - 1)];
  }
  return text;
}

std::string Failed(const char *what, long result) {
  return std::string(what) + " -> " + std::to_string(result);
}

// Reads the same three switches as BareClient's constructor, so both clients can run one
// configuration; level 1 here matches z_level 1 there. The CA file and key password are written
// even with TLS off.
std::string IniFor(unsigned port, const Config &config, const bench::CBenchPki &pki) {
  std::ostringstream ini;
  ini << "SRV_ADDR=127.0.0.1\nSRV_PORT=" << port << "\nSRV_TO=10\nWITH_SSL=" << (config.tls ? 1 : 0)
      << "\nCOMPRESSION_LEVEL=" << (config.gzip ? 1 : 0) << "\nCLI_KEEP_ALIVE=" << (config.keepAlive ? 1 : 0)
      << "\nCLI_PORT=0\nCLI_RETRY=0\nLOG=0\nTHREAD_WAITEND_NB_MS_TIMEOUT=3000\nSSL_CA_FILE=" << pki.sCAFile
      << "\nSSL_KEY_PASSWORD=" << pki.sPassword << "\n";
  return ini.str();
}

namespace {

// The three hooks find their counters through soap->user and pass the call on to the function
// saved there. The count goes up before the open, so failed attempts are included.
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

// Only what arrived is added: gSOAP's receive function returns 0 at end of stream or on an error,
// which leaves the count as it was.
size_t CountingRecv(struct soap *soap, char *data, size_t n) {
  ByteCount *count = static_cast<ByteCount *>(soap->user);
  size_t got = count->frecv(soap, data, n);
  count->received += got;
  return got;
}

}  // namespace

BareClient::BareClient(unsigned port, const Config &config, const std::string &caFile) {
  m_sEndpoint = std::string(config.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  m_pSoap = soap_new();
  if (m_pSoap == nullptr) throw std::runtime_error("soap_new failed");
  // Writing to a connection the peer has closed then returns an error instead of raising SIGPIPE,
  // which would end the process.
  m_pSoap->socket_flags = MSG_NOSIGNAL;
  m_pSoap->connect_timeout = 10;
  m_pSoap->send_timeout = 10;
  m_pSoap->recv_timeout = 10;
  soap_set_namespaces(m_pSoap, Registry_namespaces);
  if (config.gzip) {
    // The compressed length is not known before the body has been written, so compression is
    // paired with chunked transfer.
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
  // The runtime's own functions must be saved before the hooks replace them, or each hook would
  // call itself without end.
  m_Count.fsend = m_pSoap->fsend;
  m_Count.frecv = m_pSoap->frecv;
  m_Count.fopen = m_pSoap->fopen;
  // The context now points into this object, so the object must keep its address while the context
  // lives; the deleted copy operations ensure that.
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
  // Every later call sends this login data. The caller ID is copied by value and the two strings
  // are constants, so nothing in m_Auth refers to memory that End() releases.
  m_Auth.ns__m_uiCallerID = result.ns__m_uiCallerID;
  m_Auth.ns__m_sLogin = const_cast<char *>(kUser);
  m_Auth.ns__m_sPassword = const_cast<char *>(kPassword);
  End();
}

BareClient::~BareClient() {
  Registry::ns__SimpleResult result{};
  Registry::soap_call_ns__Disconnect(m_pSoap, m_sEndpoint.c_str(), nullptr, m_Auth, &result);
  End();
  soap_free(m_pSoap);
}

// The call methods share one pattern: stub, End(), result. r lives on the stack, so its number can
// still be read after End().
int BareClient::CreateDirectory(const char *parent, const char *name) {
  Registry::ns__SimpleResult r{};
  int error = Registry::soap_call_ns__CreateDirectory(m_pSoap, m_sEndpoint.c_str(), nullptr, m_Auth,
                                                      Arg(parent), Arg(name), Arg(""), &r);
  End();
  return error != SOAP_OK ? -error : r.ns__m_iResult;
}

int BareClient::SetString(const char *name, const std::string &value) {
  Registry::ns__SimpleResult r{};
  int error = Registry::soap_call_ns__SetStringValue(m_pSoap, m_sEndpoint.c_str(), nullptr, m_Auth, Arg(kDir),
                                                     Arg(name), Arg(value.c_str()), &r);
  End();
  return error != SOAP_OK ? -error : r.ns__m_iResult;
}

int BareClient::SetInt(const char *name, int value) {
  Registry::ns__SimpleResult r{};
  int error = Registry::soap_call_ns__SetIntValue(m_pSoap, m_sEndpoint.c_str(), nullptr, m_Auth, Arg(kDir),
                                                  Arg(name), value, &r);
  End();
  return error != SOAP_OK ? -error : r.ns__m_iResult;
}

int BareClient::GetInt(const char *name, int &value) {
  Registry::ns__GetIntValueByNameResult r{};
  int error = Registry::soap_call_ns__GetIntValueByName(m_pSoap, m_sEndpoint.c_str(), nullptr, m_Auth,
                                                        Arg(kDir), Arg(name), &r);
  // Assigned even when the call failed, so a caller has to check the result before using the
  // value.
  value = r.ns__m_iValue;
  End();
  return error != SOAP_OK ? -error : r.ns__m_iResult;
}

int BareClient::GetString(const char *name, std::string &value) {
  Registry::ns__GetStringValueByNameResult r{};
  int error = Registry::soap_call_ns__GetStringValueByName(m_pSoap, m_sEndpoint.c_str(), nullptr, m_Auth,
                                                           Arg(kDir), Arg(name), &r);
  // The text belongs to the context and is gone after End(), so it is copied first. On a failed
  // call or a null text the caller's string keeps its old content.
  if (error == SOAP_OK && r.ns__m_sValue != nullptr) value.assign(r.ns__m_sValue);
  End();
  return error != SOAP_OK ? -error : r.ns__m_iResult;
}

void BareClient::End() {
  // gSOAP expects this order: soap_destroy deletes the managed C++ objects, then soap_end frees
  // the remaining deserialized data.
  soap_destroy(m_pSoap);
  soap_end(m_pSoap);
}

namespace {

// Request header of the floor protocol: the request's total size, the answer's size, and whether
// the server closes after answering (the "close" configurations).
struct FloorHeader {
  // Sent as 12 raw bytes in host byte order, which works because both ends run on the same machine
  // from this same struct.
  uint32_t requestBytes, answerBytes, close;
};

// send may accept only part of the data, so the loop advances by what was taken. With n == 0 it
// succeeds without touching the socket.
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
    // With a stop flag the wait is cut into slices of 100 ms, so a server thread on an idle
    // connection notices the flag soon. Without one, recv blocks for as long as the socket's own
    // timeout allows.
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

// Turns off Nagle's algorithm, which could hold back a small message until earlier data is
// acknowledged and so distort the measured times.
void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

FloorServer::FloorServer() {
  m_iListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(m_iListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel chooses a free one; getsockname then writes it into the same
  // structure. A failed socket() shows up here too, since bind on -1 fails.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(m_iListen, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(m_iListen, 64) != 0 ||
      ::getsockname(m_iListen, reinterpret_cast<sockaddr *>(&address), &length) != 0)
    throw std::runtime_error("floor server: bind/listen failed");
  m_uiPort = ntohs(address.sin_port);
  // Started last, because Run() uses the listening socket at once.
  m_Thread = std::thread([this] { Run(); });
}

FloorServer::~FloorServer() {
  // The thread must have ended before the socket is closed, or Run() could poll a descriptor that
  // is closed or already reused.
  m_bStop = true;
  if (m_Thread.joinable()) m_Thread.join();
  ::close(m_iListen);
}

void FloorServer::Run() {
  std::vector<char> buffer;
  while (!m_bStop) {
    pollfd p{m_iListen, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    NoDelay(fd);
    FloorHeader header{};
    while (ReadAll(fd, reinterpret_cast<char *>(&header), sizeof header, &m_bStop)) {
      // requestBytes includes the header already read: for 500 bytes, 488 remain. The comparison
      // keeps a smaller number from wrapping around in the unsigned subtraction.
      size_t rest = header.requestBytes > sizeof header ? header.requestBytes - sizeof header : 0;
      // Including the present size means the buffer only grows, so once the largest exchange has
      // been seen no more allocation takes place.
      buffer.resize(std::max<size_t>({buffer.size(), rest, header.answerBytes}), 'a');
      if (!ReadAll(fd, buffer.data(), rest, &m_bStop)) break;
      if (!WriteAll(fd, buffer.data(), header.answerBytes)) break;
      if (header.close != 0) break;
    }
    ::close(fd);
  }
}

// Opens a connection if none is held, sends the header and padding as one block, then waits for
// the full answer. The contents do not matter, so one buffer serves both directions.
bool FloorClient::Exchange(size_t requestBytes, size_t answerBytes) {
  if (m_iSocket < 0 && !Open()) return false;
  // The header has to fit, so a request of 5 bytes is sent as 12, and the server then finds
  // nothing left to read.
  requestBytes = std::max(requestBytes, sizeof(FloorHeader));
  if (m_Buffer.size() < std::max(requestBytes, answerBytes))
    m_Buffer.resize(std::max(requestBytes, answerBytes), 'r');
  FloorHeader header{static_cast<uint32_t>(requestBytes), static_cast<uint32_t>(answerBytes),
                     m_bKeepAlive ? 0u : 1u};
  std::memcpy(m_Buffer.data(), &header, sizeof header);
  bool ok = WriteAll(m_iSocket, m_Buffer.data(), requestBytes) &&
            ReadAll(m_iSocket, m_Buffer.data(), answerBytes, nullptr);
  // After a failure part of a message may still be under way, so the connection cannot be used for
  // another exchange. The next call opens a new one.
  if (!ok || !m_bKeepAlive) CloseSocket();
  return ok;
}

bool FloorClient::Open() {
  // Counts attempts, including those that fail below.
  ++m_lOpens;
  m_iSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_iSocket < 0) return false;
  NoDelay(m_iSocket);
  // Limits each single recv to 5 seconds, not the whole answer; ReadAll has no stop flag on this
  // side.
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

void FloorClient::CloseSocket() {
  if (m_iSocket >= 0) ::close(m_iSocket);
  m_iSocket = -1;
}

// FillData must have run on the same server first, since the small, large and huge values are read
// back here. Afterwards n holds 1.
ExchangeSizes MeasureSizes(BareClient &bare) {
  ExchangeSizes s;
  ByteCount &count = bare.Count();
  auto measure = [&](auto &&call, size_t &request, size_t &answer) {
    // connects is not reset, so it goes on counting from the constructor.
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

void FillData(BareClient &bare, const std::string &small, const std::string &large) {
  // kDir + 1 skips the slash: "/bench" becomes "bench" under the parent "/". The directory comes
  // first because the values are stored in it.
  int r = bare.CreateDirectory("/", kDir + 1);
  // 104 is accepted like 0 and the filling goes on; any other result throws.
  if (r != 0 && r != 104) throw std::runtime_error(Failed("CreateDirectory /bench", r));
  if ((r = bare.SetString("small", small)) != 0) throw std::runtime_error(Failed("SetStringValue small", r));
  if ((r = bare.SetString("large", large)) != 0) throw std::runtime_error(Failed("SetStringValue large", r));
  if ((r = bare.SetString("huge", ValueText(kHugeValue, 4))) != 0)
    throw std::runtime_error(Failed("SetStringValue huge", r));
  if ((r = bare.SetInt("n", 0)) != 0) throw std::runtime_error(Failed("SetIntValue n", r));
}

}  // namespace calls
