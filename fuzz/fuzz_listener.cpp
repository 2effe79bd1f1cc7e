// Any bytes a peer sends to the library's notification listener: the process survives, the
// listener keeps answering, and nothing but well-formed notifications reaches the queue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "notify/notification_cmd_ptr_list.h"
#include "notify/notification_listener.h"

namespace {

struct Rig {
  std::shared_ptr<CNotificationCmdPtrList> queue = std::make_shared<CNotificationCmdPtrList>();
  CNotificationListener listener;
  unsigned port = 0;

  Rig() {
    CListenerOptions options;
    options.isCallerOpen = [](uint32_t id) { return id == 7; };
    if (!listener.StartNotificationListening("127.0.0.1", 0, 1, 0, 0, queue, options)) __builtin_trap();
    const std::string url = listener.GetURL();
    port = static_cast<unsigned>(std::stoul(url.substr(url.rfind(':') + 1)));
  }
};

// libFuzzer's time-out timer interrupts blocking calls now and then, so every socket call here
// goes on after EINTR; a connect that was interrupted completes in the background.
bool Connect(int fd, unsigned port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return true;
  if (errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Rig rig;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || !Connect(fd, rig.port)) __builtin_trap();  // the listener died
  for (size_t sent = 0; sent < size;) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  ::close(fd);
  while (auto command = rig.queue->PopFront(false)) {
    if (command->GetCallerID() != 7) __builtin_trap();  // only open callers are queued
  }
  return 0;
}
