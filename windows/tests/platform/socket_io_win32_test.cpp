// The listener's socket work and the socket deadline on Windows sockets (WSAPoll, accept,
// ioctlsocket, shutdown), over a loopback connection.
#include "platform/socket_deadline.h"
#include "platform/socket_io.h"

#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

constexpr int kLongMs = 30000;

class Win32SocketIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    m_listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(m_listener, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(m_listener, 4), 0);
    m_port = platform::BoundPort(Fd(m_listener));
    ASSERT_NE(m_port, 0u);
  }
  void TearDown() override {
    for (SOCKET s : {m_client, m_listener})
      if (s != INVALID_SOCKET) ::closesocket(s);
    ::WSACleanup();
  }
  static int Fd(SOCKET s) { return static_cast<int>(s); }
  // A blocking client connected to the listener.
  void Connect() {
    m_client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(m_client, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(m_port));
    ASSERT_EQ(::connect(m_client, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  }
  // Polls one socket for the given readiness, for at most kLongMs.
  static short WaitFor(int socket, short events) {
    std::vector<platform::SocketPollEntry> entries{{socket, events, 0}};
    if (platform::PollSockets(entries, kLongMs) != 1) return 0;
    return entries[0].revents;
  }

  SOCKET m_listener = INVALID_SOCKET;
  SOCKET m_client = INVALID_SOCKET;
  uint32_t m_port = 0;
};

TEST_F(Win32SocketIoTest, AcceptPollReceiveSendAndShutdownWithoutBlocking) {
  ASSERT_TRUE(platform::SetSocketNonBlocking(Fd(m_listener)));
  platform::AcceptedSocket accepted;
  EXPECT_EQ(platform::AcceptSocket(Fd(m_listener), accepted), platform::EAcceptResult::eNone);

  Connect();
  EXPECT_EQ(WaitFor(Fd(m_listener), platform::kSocketReadable), platform::kSocketReadable);
  ASSERT_EQ(platform::AcceptSocket(Fd(m_listener), accepted), platform::EAcceptResult::eAccepted);
  const int server = accepted.socket;
  EXPECT_EQ(accepted.sPeer, "127.0.0.1");
  EXPECT_EQ(accepted.uiIp, 0x7F000001u);
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<intptr_t>(server)), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

  // Nothing sent yet: the accepted socket does not block, it says "nothing now".
  char buffer[16] = {};
  EXPECT_EQ(platform::ReceiveSome(server, buffer, sizeof buffer).status, platform::ESocketIo::eWouldBlock);
  ASSERT_EQ(::send(m_client, "ping", 4, 0), 4);
  EXPECT_EQ(WaitFor(server, platform::kSocketReadable), platform::kSocketReadable);
  const platform::SocketIoResult read = platform::ReceiveSome(server, buffer, sizeof buffer);
  ASSERT_EQ(read.status, platform::ESocketIo::eMoved);
  ASSERT_EQ(read.bytes, 4u);
  EXPECT_EQ(std::string(buffer, 4), "ping");

  EXPECT_EQ(WaitFor(server, platform::kSocketWritable), platform::kSocketWritable);
  const platform::SocketIoResult sent = platform::SendSome(server, "pong", 4);
  ASSERT_EQ(sent.status, platform::ESocketIo::eMoved);
  ASSERT_EQ(sent.bytes, 4u);
  platform::ShutdownSocketSending(server);
  std::string got;
  for (;;) {
    int n = ::recv(m_client, buffer, sizeof buffer, 0);
    ASSERT_GE(n, 0);
    if (n == 0) break;  // the end of the stream after the answer
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "pong");

  // The peer is gone: the server's socket reads the end of the stream.
  ::closesocket(m_client);
  m_client = INVALID_SOCKET;
  EXPECT_NE(WaitFor(server, platform::kSocketReadable), 0);
  EXPECT_EQ(platform::ReceiveSome(server, buffer, sizeof buffer).status, platform::ESocketIo::eEnd);
  platform::CloseSocket(server);
}

// The runtime waits for an answer in a blocking recv, or in select when it has time-outs; on
// Windows a shutdown alone ends neither.
TEST_F(Win32SocketIoTest, ADeadlineEndsAReadOrASelectThatAThreadIsBlockedIn) {
  for (bool bSelect : {false, true}) {
    SCOPED_TRACE(bSelect ? "select" : "recv");
    Connect();
    platform::AcceptedSocket accepted;
    ASSERT_EQ(platform::AcceptSocket(Fd(m_listener), accepted), platform::EAcceptResult::eAccepted);
    // The server never answers; the select alone would wait far longer than the test.
    auto reader = std::async(std::launch::async, [this, bSelect] {
      if (bSelect) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(m_client, &readable);
        timeval day{24 * 3600, 0};
        return ::select(0, &readable, nullptr, nullptr, &day) == 1 ? 0 : -1;
      }
      char byte;
      return ::recv(m_client, &byte, 1, 0);
    });
    platform::CSocketDeadline deadline(std::chrono::milliseconds(50));
    deadline.Attach(Fd(m_client));
    const bool bEnded = reader.wait_for(std::chrono::milliseconds(kLongMs)) == std::future_status::ready;
    if (!bEnded) {
      ::closesocket(m_client);  // lets the reader go, so the failure does not hang the test
      m_client = INVALID_SOCKET;
    }
    ASSERT_TRUE(bEnded);
    EXPECT_LE(reader.get(), 0);  // never a byte
    EXPECT_TRUE(deadline.Expired());
    deadline.Detach(Fd(m_client));
    platform::CloseSocket(accepted.socket);
    ::closesocket(m_client);
    m_client = INVALID_SOCKET;
  }
}

}  // namespace
