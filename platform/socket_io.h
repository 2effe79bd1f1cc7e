// Non-blocking socket work for the notification listener's loop: waiting on many sockets at once,
// accepting, reading and writing without blocking, shutting down and closing. Sockets are the SOAP
// runtime's socket handles held in an int (a Windows socket handle fits one). socket_io.cpp holds
// the POSIX forms (poll, accept4, recv, send), socket_io_win32.cpp the Windows ones (WSAPoll,
// accept, ioctlsocket, closesocket). All functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// What a socket is waited for, and what it turned out to be ready for.
constexpr short kSocketReadable = 1;  // bytes or a connection to take, or the end of the stream
constexpr short kSocketWritable = 2;  // room to write
constexpr short kSocketFailed = 4;    // only in revents: an error or a hang-up on the socket

struct SocketPollEntry {
  int socket;
  short events;   // kSocketReadable and/or kSocketWritable
  short revents;  // set by PollSockets: 0, or what the socket is ready for (kSocketFailed included)
};

// Waits until at least one socket is ready as asked, or for at most timeoutMs milliseconds (-1: no
// limit); with no entries, it only waits. Sets every entry's revents. Returns the number of ready
// entries, 0 when the time ran out, -1 on an error (an interrupted wait included).
int PollSockets(std::vector<SocketPollEntry> &entries, int timeoutMs);

enum class EAcceptResult {
  eAccepted,  // a connection: the accepted socket is filled in
  eNone,      // no connection waits now
  eRetry,     // a connection went away before it was taken, or the call was interrupted
  eFailed     // the system refused (for example no socket left); the accepted socket's error says why
};

struct AcceptedSocket {
  int socket = -1;    // non-blocking, not inherited by child processes, with Nagle's delay off
  uint32_t uiIp = 0;  // the peer's IPv4 address in host order; 0 for an IPv6 peer
  std::string sPeer;  // the peer's address in text form ("127.0.0.1", "::1")
  int error = 0;      // with eFailed: the system's error number, for SocketErrorText
};

// Takes one connection from a non-blocking listening socket.
EAcceptResult AcceptSocket(int listener, AcceptedSocket &accepted);

// The system's description of a socket error number (errno on POSIX, WSAGetLastError on Windows).
std::string SocketErrorText(int error);

// The local port a bound socket has (IPv4 or IPv6), or 0 when the system cannot tell.
uint32_t BoundPort(int socket);

// Makes the socket non-blocking; false when the system refused.
bool SetSocketNonBlocking(int socket);

// What a read or a write without blocking did.
enum class ESocketIo {
  eMoved,       // at least one byte was read or written: `bytes` says how many
  eEnd,         // a read only: the end of the stream
  eWouldBlock,  // nothing waits now, or there is no room now (or the call was interrupted)
  eFailed,      // the connection failed
};

struct SocketIoResult {
  ESocketIo status;
  size_t bytes;  // with eMoved the number of bytes moved, else 0
};

// Reads at most size bytes (size above 0) without blocking.
SocketIoResult ReceiveSome(int socket, char *buffer, size_t size);
// Writes at most size bytes (size above 0) without blocking, never raising SIGPIPE.
SocketIoResult SendSome(int socket, const char *data, size_t size);

// Ends the sending direction (the peer reads the end of the stream); the socket stays open.
void ShutdownSocketSending(int socket);
// Ends both directions, so that a thread blocked reading, writing or polling the socket returns
// (on Windows, where a shutdown does not end such calls, they are cancelled as well).
void ShutdownSocketBothWays(int socket);
// Closes the socket.
void CloseSocket(int socket);

// Wakes a thread that waits in PollSockets from another thread: the channel's socket becomes
// readable on Wake and stays so until Drain. POSIX: an eventfd; Windows: a loopback UDP socket
// that sends to itself (WSAPoll takes sockets only). Safe to use from any thread.
class CWakeChannel {
 public:
  CWakeChannel();
  ~CWakeChannel();
  CWakeChannel(const CWakeChannel &) = delete;
  CWakeChannel &operator=(const CWakeChannel &) = delete;

  // False when the system had no descriptor or socket to give.
  bool IsValid() const { return m_socket >= 0; }
  // What to poll for kSocketReadable; -1 when not valid.
  int Socket() const { return m_socket; }
  void Wake();
  // Takes every pending wake-up, so that the socket is no longer readable.
  void Drain();

 private:
  int m_socket = -1;
#ifdef _WIN32
  bool m_bStarted = false;  // this channel's own WSAStartup, undone by the destructor
#endif
};

}  // namespace platform
