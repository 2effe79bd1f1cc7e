// The POSIX forms of the non-blocking socket work (the Windows ones are in socket_io_win32.cpp).
#include "platform/socket_io.h"

#ifndef _WIN32

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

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

// EINTR counts as "not now", so that an interrupted call sends the caller back to polling instead
// of ending a healthy connection.
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

// The pollfd array is built in the order of the entries, because the results are matched back by
// index.
int PollSockets(std::vector<SocketPollEntry> &entries, int timeoutMs) {
  std::vector<struct pollfd> fds;
  fds.reserve(entries.size());
  for (const SocketPollEntry &entry : entries) {
    short events = 0;
    if ((entry.events & kSocketReadable) != 0) events |= POLLIN;
    if ((entry.events & kSocketWritable) != 0) events |= POLLOUT;
    fds.push_back({entry.socket, events, 0});
  }
  const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
  for (size_t i = 0; i < entries.size(); ++i) {
    // After a time-out or an error every entry gets 0, so no result of an earlier round survives.
    const short got = ready > 0 ? fds[i].revents : 0;
    short revents = 0;
    if ((got & POLLIN) != 0) revents |= kSocketReadable;
    if ((got & POLLOUT) != 0) revents |= kSocketWritable;
    // poll reports errors, hang-ups and invalid descriptors even when they were not asked for, so
    // an entry with events 0 can still come back failed. A hang-up with unread bytes gives
    // readable and failed together (1 + 4 = 5).
    if ((got & ~(POLLIN | POLLOUT)) != 0) revents |= kSocketFailed;
    entries[i].revents = revents;
  }
  return ready;
}

EAcceptResult AcceptSocket(int listener, AcceptedSocket &accepted) {
  struct sockaddr_storage address {};
  socklen_t length = sizeof address;
  // accept4 sets both flags in the same step, so a fork and exec in another thread cannot inherit
  // the new descriptor in between.
  const int fd = ::accept4(listener, reinterpret_cast<struct sockaddr *>(&address), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // eNone and eRetry leave the accepted socket untouched; eFailed sets only its error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return EAcceptResult::eNone;
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) return EAcceptResult::eRetry;
    accepted.error = errno;
    return EAcceptResult::eFailed;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  accepted.socket = fd;
  accepted.sPeer = PeerText(address, accepted.uiIp);
  accepted.error = 0;
  return EAcceptResult::eAccepted;
}

std::string SocketErrorText(int error) { return std::strerror(error); }

uint32_t BoundPort(int socket) {
  struct sockaddr_storage address {};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<struct sockaddr *>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<struct sockaddr_in *>(&address)->sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<struct sockaddr_in6 *>(&address)->sin6_port);
  return 0;
}

bool SetSocketNonBlocking(int socket) {
  // The present flags are read first because F_SETFL replaces the whole set.
  const int flags = ::fcntl(socket, F_GETFL);
  return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

SocketIoResult ReceiveSome(int socket, char *buffer, size_t size) {
  const ssize_t n = ::recv(socket, buffer, size, 0);
  if (n > 0) return {ESocketIo::eMoved, static_cast<size_t>(n)};
  // A size of 0 would also make recv return 0 and pass for the end of the stream.
  if (n == 0) return {ESocketIo::eEnd, 0};
  return {WouldBlock(errno) ? ESocketIo::eWouldBlock : ESocketIo::eFailed, 0};
}

SocketIoResult SendSome(int socket, const char *data, size_t size) {
  const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
  // The count may be smaller than size: if 300 of 1000 bytes are taken, the caller still has to
  // send the other 700.
  if (n > 0) return {ESocketIo::eMoved, static_cast<size_t>(n)};
  if (n == 0) return {ESocketIo::eFailed, 0};  // nothing taken of a non-empty buffer
  return {WouldBlock(errno) ? ESocketIo::eWouldBlock : ESocketIo::eFailed, 0};
}

void ShutdownSocketSending(int socket) { ::shutdown(socket, SHUT_WR); }

// The descriptor stays open, so its number cannot be reused before CloseSocket.
void ShutdownSocketBothWays(int socket) { ::shutdown(socket, SHUT_RDWR); }

void CloseSocket(int socket) { ::close(socket); }

// The counter starts at 0, which is not readable. If eventfd fails, m_socket is -1 and Wake and
// Drain do nothing.
CWakeChannel::CWakeChannel() : m_socket(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

CWakeChannel::~CWakeChannel() {
  if (m_socket >= 0) ::close(m_socket);
}

void CWakeChannel::Wake() {
  if (m_socket < 0) return;
  // An eventfd takes 8-byte values and adds them up.
  const uint64_t one = 1;
  // A full counter (never reached) is as readable as a wake-up: the result does not matter.
  if (::write(m_socket, &one, sizeof one) < 0) {
  }
}

void CWakeChannel::Drain() {
  if (m_socket < 0) return;
  // One read returns the whole sum and resets it to 0, so three wake-ups need one Drain. With no
  // wake-up pending the read fails at once instead of blocking.
  uint64_t count = 0;
  if (::read(m_socket, &count, sizeof count) < 0) {
  }
}

}  // namespace platform

#endif  // !_WIN32
