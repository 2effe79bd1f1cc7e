// The Windows forms of the non-blocking socket work (the POSIX ones are in socket_io.cpp).
#include "platform/socket_io.h"

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>  // before windows.h, which would bring the old socket interface
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>

namespace platform {

namespace {

// Widens the int back to a handle with its sign, so -1 becomes INVALID_SOCKET. AcceptSocket does
// the opposite narrowing.
SOCKET HandleOf(int socket) { return static_cast<SOCKET>(static_cast<intptr_t>(socket)); }

// Fills both outputs from one address: the return value is the text, ip the IPv4 number in host
// order. ip is cleared first, so a value from an earlier peer never remains for IPv6.
std::string PeerText(const struct sockaddr_storage &address, uint32_t &ip) {
  char text[INET6_ADDRSTRLEN] = "";
  ip = 0;
  if (address.ss_family == AF_INET) {
    const auto *in = reinterpret_cast<const struct sockaddr_in *>(&address);
    ip = ntohl(in->sin_addr.s_addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(&address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  }
  return text;
}

// Takes the number from WSAGetLastError, since Winsock does not report its errors through errno.
bool WouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR; }

// Winsock takes lengths as int. A size of 3000000000 is cut to 2147483647 instead of turning
// negative; the caller learns from the returned count how much was handled.
int ChunkOf(size_t size) { return size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size); }

}  // namespace

int PollSockets(std::vector<SocketPollEntry> &entries, int timeoutMs) {
  // WSAPoll refuses an empty set, where poll only waits.
  if (entries.empty()) {
    ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    // Reported like a timeout. With a negative timeoutMs the sleep has no end, so this line is not
    // reached.
    return 0;
  }
  std::vector<WSAPOLLFD> fds;
  fds.reserve(entries.size());
  for (const SocketPollEntry &entry : entries) {
    WSAPOLLFD fd{};
    fd.fd = HandleOf(entry.socket);
    // Only normal data is asked for; on Windows POLLIN would also include POLLRDBAND.
    if ((entry.events & kSocketReadable) != 0) fd.events |= POLLRDNORM;
    if ((entry.events & kSocketWritable) != 0) fd.events |= POLLWRNORM;
    // The position in fds is the only link back to the entry, so each entry must add exactly one
    // element.
    fds.push_back(fd);
  }
  const int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
  for (size_t i = 0; i < entries.size(); ++i) {
    // SOCKET_ERROR is negative, so a failed wait clears the results just as a timeout does.
    const short got = ready > 0 ? fds[i].revents : 0;
    short revents = 0;
    if ((got & (POLLRDNORM | POLLRDBAND)) != 0) revents |= kSocketReadable;
    if ((got & POLLWRNORM) != 0) revents |= kSocketWritable;
    // These three are never requested; WSAPoll sets them by itself. They can come together with
    // readable data, in which case both bits reach the caller.
    if ((got & (POLLERR | POLLHUP | POLLNVAL)) != 0) revents |= kSocketFailed;
    entries[i].revents = revents;
  }
  return ready == SOCKET_ERROR ? -1 : ready;
}

EAcceptResult AcceptSocket(int listener, AcceptedSocket &accepted) {
  struct sockaddr_storage address {};
  int length = sizeof address;
  // accept has no flags argument here, so the new socket's mode and inheritance need separate
  // calls afterwards.
  const SOCKET socket = ::accept(HandleOf(listener), reinterpret_cast<struct sockaddr *>(&address), &length);
  if (socket == INVALID_SOCKET) {
    // Read at once and kept, because a later Winsock call could replace the thread's last error.
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return EAcceptResult::eNone;
    // WSAECONNRESET: the peer reset the connection before it was taken.
    if (error == WSAEINTR || error == WSAECONNRESET) return EAcceptResult::eRetry;
    accepted.error = error;
    return EAcceptResult::eFailed;
  }
  // An accepted socket takes the listener's blocking mode and its inheritance: both are set here.
  u_long nonBlocking = 1;
  ::ioctlsocket(socket, FIONBIO, &nonBlocking);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  BOOL one = TRUE;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
  // The handle is narrowed to the int that the other functions take; HandleOf widens it again for
  // each call.
  accepted.socket = static_cast<int>(socket);
  accepted.sPeer = PeerText(address, accepted.uiIp);
  // Clears an error number left by an earlier failed call when the caller reuses the same
  // structure.
  accepted.error = 0;
  return EAcceptResult::eAccepted;
}

std::string SocketErrorText(int error) {
  char *text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and writes its address into the variable,
  // which is why a pointer to the pointer is passed as char *. IGNORE_INSERTS leaves placeholders
  // such as %1 alone, as no arguments are given for them.
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(error), 0, reinterpret_cast<char *>(&text), 0, nullptr);
  // The text is copied before LocalFree releases the system's buffer.
  std::string result = length > 0 && text != nullptr ? std::string(text, length) : std::string();
  if (text != nullptr) ::LocalFree(text);
  // The system's texts end with a line break.
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
    result.pop_back();
  // A number without a system text still gives something to log: 12345 becomes "socket error
  // 12345".
  if (result.empty()) result = "socket error " + std::to_string(error);
  return result;
}

uint32_t BoundPort(int socket) {
  struct sockaddr_storage address {};
  int length = sizeof address;
  // The storage structure has room for both address families; the family that the system fills in
  // decides which port field is read.
  if (::getsockname(HandleOf(socket), reinterpret_cast<struct sockaddr *>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<struct sockaddr_in *>(&address)->sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<struct sockaddr_in6 *>(&address)->sin6_port);
  return 0;
}

bool SetSocketNonBlocking(int socket) {
  u_long nonBlocking = 1;
  // FIONBIO sets just this one mode, so there are no other flags to read and keep first.
  return ::ioctlsocket(HandleOf(socket), FIONBIO, &nonBlocking) == 0;
}

SocketIoResult ReceiveSome(int socket, char *buffer, size_t size) {
  const int n = ::recv(HandleOf(socket), buffer, ChunkOf(size), 0);
  if (n > 0) return {ESocketIo::eMoved, static_cast<size_t>(n)};
  if (n == 0) return {ESocketIo::eEnd, 0};
  return {WouldBlock(::WSAGetLastError()) ? ESocketIo::eWouldBlock : ESocketIo::eFailed, 0};
}

SocketIoResult SendSome(int socket, const char *data, size_t size) {
  const int n = ::send(HandleOf(socket), data, ChunkOf(size), 0);
  if (n > 0) return {ESocketIo::eMoved, static_cast<size_t>(n)};
  if (n == 0) return {ESocketIo::eFailed, 0};  // nothing taken of a non-empty buffer
  return {WouldBlock(::WSAGetLastError()) ? ESocketIo::eWouldBlock : ESocketIo::eFailed, 0};
}

void ShutdownSocketSending(int socket) { ::shutdown(HandleOf(socket), SD_SEND); }

// The shutdown comes first, so that a thread whose call is cancelled finds the connection ended if
// it tries again. The null argument cancels the pending calls of all threads on this handle, which
// stays open until CloseSocket.
void ShutdownSocketBothWays(int socket) {
  ::shutdown(HandleOf(socket), SD_BOTH);
  // A shutdown alone does not end a recv, send or select that another thread is blocked in: the
  // socket's pending calls are cancelled too (they fail with WSA_OPERATION_ABORTED or WSAEINTR).
  ::CancelIoEx(reinterpret_cast<HANDLE>(HandleOf(socket)), nullptr);
}

void CloseSocket(int socket) { ::closesocket(HandleOf(socket)); }

// A UDP socket bound to an ephemeral loopback port and connected to itself: what Wake sends, the
// socket reads, so WSAPoll sees it readable. The channel may be made before anything else of the
// process has started Winsock, so it holds a start of its own (counted by the system).
CWakeChannel::CWakeChannel() {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
  m_bStarted = true;
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  u_long nonBlocking = 1;
  if (::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    ::closesocket(s);
    return;
  }
  m_socket = static_cast<int>(static_cast<intptr_t>(s));
}

CWakeChannel::~CWakeChannel() {
  if (m_socket >= 0) ::closesocket(HandleOf(m_socket));
  if (m_bStarted) ::WSACleanup();
}

void CWakeChannel::Wake() {
  if (m_socket >= 0) ::send(HandleOf(m_socket), "w", 1, 0);
}

void CWakeChannel::Drain() {
  if (m_socket < 0) return;
  char buffer[64];
  while (::recv(HandleOf(m_socket), buffer, sizeof buffer, 0) > 0) {
  }
}

}  // namespace platform

#endif  // _WIN32
