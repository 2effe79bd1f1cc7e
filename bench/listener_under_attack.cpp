// listener_under_attack: how long a notification takes from the registry server's call to the
// application's callback while hostile peers work on the library's notification listener, all on
// loopback inside this process (the listener, the notifying thread and the attackers).
//
// Each row runs one attack, then sends --samples real notifications one after the other (each on
// its own connection, like the registry server) with a random pause of 20 to 40 ms between them,
// so the notifying thread's 10 ms pacing after a callback is not measured. Latency is the time
// from just before the call to the callback.
//
// Attacks: none; slowloris (30 peers from 30 addresses, one byte every 3 s, reconnecting when the
// listener drops them); 1,000 silent connections (from 100 addresses, reconnecting when dropped);
// a flood of posts with 10^5 attributes (4 peers posting again and again); bodies that are not XML
// (4 peers, again and again); on a TLS listener, 40 connections that never finish the handshake.
//
//   listener_under_attack [--samples N] [--only TEXT]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/loopback.h"
#include "notify/notification_listener.h"
#include "notify/notification_manager.h"
#include "notify/soap_notification_wrapper.h"

namespace {

using Clock = std::chrono::steady_clock;
using shdtest::ConnectFrom;
// The listener's isCallerOpen accepts just this ID, so AddRequest, Notification and RemoveRequest
// in MeasureRow must all use it.
constexpr uint32_t kCaller = 7;

// The callback appends an entry and MeasureRow searches for its ID, both under the mutex. Entries
// stay for the whole run, so a request ID must not be used twice.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<uint32_t, Clock::time_point>> seen;
} g_arrivals;

void OnNotification(uint32_t requestId, int32_t, const char *, const char *) {
  std::lock_guard<std::mutex> lock(g_arrivals.mutex);
  g_arrivals.seen.emplace_back(requestId, Clock::now());
  g_arrivals.changed.notify_all();
}

// Polls without blocking: 0 bytes means the peer closed in order, and an errno other than EAGAIN
// means the connection broke. Bytes that did arrive are thrown away and count as still open.
bool PeerClosed(int fd) {
  char buffer[4096];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Gives up without telling the caller when the peer breaks the connection or stop is set; the
// caller then goes on to read and close as usual.
void SendAll(int fd, const std::string &bytes, const std::atomic<bool> &stop) {
  size_t sent = 0;
  while (sent < bytes.size() && !stop) {
    pollfd p{fd, POLLOUT, 0};
    // The wait is cut into 100 ms pieces so that a peer that stops reading cannot keep this thread
    // from seeing stop.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

std::string Post(const std::string &body) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string AttributeFlood() {
  std::string tag =
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body><x";
  for (size_t i = 0; i < 100000; ++i) {
    std::string name;
    // Writes i in base 36, lowest digit first, so that no attribute name repeats: 36 gives '0'
    // then '1', hence "a01". The name.empty() test lets i = 0 still produce one digit.
    for (size_t v = i; name.empty() || v > 0; v /= 36) name += "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
    tag += " a" + name;
  }
  return Post(tag + "/></SOAP-ENV:Body></SOAP-ENV:Envelope>");
}

std::string Address(int b, int c) { return "127.0." + std::to_string(b) + "." + std::to_string(c); }

// One attack: threads that keep their connections going until stopped.
class CAttack {
 public:
  // Ends the attack with the block that declares it, so that its traffic does not run on into the
  // next row.
  ~CAttack() { Stop(); }
  // Each thread gets its own copy of body and a reference to the shared stop flag. Calls add up:
  // main calls this four times to get four peers with different addresses.
  void Run(std::function<void(const std::atomic<bool> &)> body, int threads = 1) {
    for (int i = 0; i < threads; ++i) m_threads.emplace_back([this, body] { body(m_bStop); });
  }
  // The flag is set before the joins because the bodies loop until they see it. Clearing the list
  // makes a second call, such as the destructor's, do nothing. The flag stays set, so the object
  // cannot start another attack.
  void Stop() {
    m_bStop = true;
    for (std::thread &t : m_threads) t.join();
    m_threads.clear();
  }

 private:
  std::atomic<bool> m_bStop{false};
  std::vector<std::thread> m_threads;
};

// Keeps `count` connections open (reconnecting the ones the listener drops), sending `prefix` once
// and then one byte of `drip` on each every `period` (no drip when empty).
void HoldConnections(const std::atomic<bool> &stop, uint32_t port, int count, int addresses, int subnet,
                     const std::string &prefix, const std::string &drip, std::chrono::milliseconds period) {
  // A slot of -1 has no connection; the first pass of the loop fills them all, and a failed
  // connect is tried again on the next pass.
  std::vector<int> fds(static_cast<size_t>(count), -1);
  size_t position = 0;
  Clock::time_point nextDrip = Clock::now() + period;
  while (!stop) {
    for (int i = 0; i < count && !stop; ++i) {
      int &fd = fds[static_cast<size_t>(i)];
      if (fd >= 0 && PeerClosed(fd)) {
        ::close(fd);
        // Marking the slot empty makes the test just below reconnect it in this same pass.
        fd = -1;
      }
      if (fd < 0) {
        fd = ConnectFrom(Address(subnet, 1 + i % addresses), port);
        if (fd >= 0 && !prefix.empty()) ::send(fd, prefix.data(), prefix.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    // One position serves all connections, so a round sends the same byte to each, and the text
    // starts again after its last byte.
    if (!drip.empty() && Clock::now() >= nextDrip) {
      const char byte = drip[position++ % drip.size()];
      for (int fd : fds)
        if (fd >= 0) ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      // Counted from now and not from the planned time, so a late round moves the later ones back
      // instead of causing a burst.
      nextDrip = Clock::now() + period;
    }
    // Limits the polling, and also sets how long a dropped connection may go unnoticed and how
    // late a drip may be.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// Posts `request` again and again from one address, reading each answer.
void PostRepeatedly(const std::atomic<bool> &stop, uint32_t port, const std::string &source,
                    const std::string &request, std::atomic<long> &posts) {
  while (!stop) {
    int fd = ConnectFrom(source, port);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    SendAll(fd, request, stop);
    char buffer[4096];
    // Reads and discards until the listener closes the connection, for 2 s at most, with waits of
    // 50 ms so that stop is seen soon.
    for (Clock::time_point end = Clock::now() + std::chrono::seconds(2); !stop && Clock::now() < end;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
    }
    ::close(fd);
    // Counts rounds in which a connection was made, whatever came back on it; failed connects are
    // left out.
    ++posts;
  }
}

// Nearest rank on a sorted copy, hence the parameter by value. With 100 values, p = 0.99 gives
// 0.99 * 99 + 0.5 = 98.51, so index 98, the second largest; p = 0.5 gives index 50.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// The receiving side under test. The manager and the listener are given the same queue, which
// connects what the listener accepts to the manager that runs the callbacks.
struct Listener {
  std::shared_ptr<CNotificationCmdPtrList> queue = std::make_shared<CNotificationCmdPtrList>();
  CNotificationManager manager;
  CNotificationListener listener;
  uint32_t port = 0;
  std::string sCAFile;

  // On false the caller gives up; the destructor still runs the stop calls, whichever step failed.
  bool Start(int ssl, const std::string &keyFile, const std::string &password, const std::string &caFile) {
    if (!manager.StartNotifying(queue)) return false;
    CListenerOptions options;
    options.isCallerOpen = [](uint32_t id) { return id == kCaller; };
    // Without a key file the default of CListenerOptions stays in place.
    if (!keyFile.empty()) options.sKeyFile = keyFile;
    options.sKeyPassword = password;
    options.sCAFile = caFile;
    sCAFile = caFile;
    // The port asked for is 0, so the real one has to be read back from the URL. Searching for the
    // last colon skips the one after the scheme.
    if (!listener.StartNotificationListening("127.0.0.1", 0, 1, ssl, 0, queue, options)) return false;
    const std::string url = listener.GetURL();
    port = static_cast<uint32_t>(std::stoul(url.substr(url.rfind(':') + 1)));
    return true;
  }
  // Stops in the reverse order of Start, so the manager is still running while the listener
  // finishes.
  ~Listener() {
    listener.StopNotificationListening();
    listener.WaitNotificationListeningEnd(5000);
    manager.StopNotifying();
    manager.WaitNotifyingEnd(5000);
  }
};

// Sends `samples` notifications; prints their latency summary on one row.
void MeasureRow(const char *label, Listener &l, bool tls, long samples, const std::string &extra) {
  // Static, so IDs go on from row to row. A late notification from an earlier row then cannot
  // match a new request, although the arrivals are not cleared.
  static uint32_t nextId = 1;
  // The fixed seed gives each row the same series of pauses.
  std::mt19937 random(42);
  std::vector<double> latencies;
  long lost = 0, failed = 0;
  for (long i = 0; i < samples; ++i) {
    const uint32_t id = nextId++;
    // Has to come before the send, since the callback may run before Notification returns.
    l.manager.AddRequest(kCaller, id, OnNotification);
    // Taken before Initialize, so connecting, and the handshake on a TLS row, are part of the
    // latency.
    const Clock::time_point sent = Clock::now();
    CSOAPNotificationWrapper wrapper;
    int result = wrapper.Initialize(l.listener.GetURL(), 5, 10, tls, 0, l.sCAFile) == 0
                     ? wrapper.Notification(kCaller, id, 2, "/watched/", "key", "")
                     : -1;
    // A failed call is still waited for, so one sample can count as failed and as lost, or as
    // failed and heard.
    if (result != 0) ++failed;
    std::unique_lock<std::mutex> lock(g_arrivals.mutex);
    Clock::time_point at{};
    // The condition is tested before the first wait, so a callback that ran before the lock was
    // taken is found as well.
    bool heard = g_arrivals.changed.wait_for(lock, std::chrono::seconds(10), [&] {
      for (auto &seen : g_arrivals.seen)
        if (seen.first == id) {
          at = seen.second;
          return true;
        }
      return false;
    });
    lock.unlock();
    if (heard) {
      latencies.push_back(std::chrono::duration<double, std::milli>(at - sent).count());
    } else {
      ++lost;
    }
    l.manager.RemoveRequest(kCaller, id);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 21));
  }
  std::printf("%-34s %7zu %10.2f %10.2f %10.2f %6ld %6ld  %s\n", label, latencies.size(),
              Percentile(latencies, 0.5), Percentile(latencies, 0.99),
              latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()), lost, failed,
              extra.c_str());
  std::fflush(stdout);
}

bool MakeKey(const std::string &folder, const std::string &password) {
  const std::string cd = "cd '" + folder + "' && ";
  const std::string commands =
      cd +
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=BenchCA "
      "-addext basicConstraints=critical,CA:TRUE && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf && openssl pkey -in server.key -aes256 -passout pass:" +
      password + " -out enc.key && cat enc.key server.pem > shd.pem";
  return std::system(("(" + commands + ") >/dev/null 2>&1").c_str()) == 0;
}

bool Wanted(const std::string &only, const char *label) {
  return only.empty() || std::strstr(label, only.c_str()) != nullptr;
}

// The plain-HTTP rows: none, then each attack the --only text lets through; false when the
// listener does not start.
bool PlainRows(const std::string &only, long samples) {
  Listener l;
  if (!l.Start(0, "", "", "")) return false;
  const std::string drip = "OST / HTTP/1.1\r\nHost: x\r\nContent-Length: 999\r\n";
  if (Wanted(only, "none")) MeasureRow("none", l, false, samples, "");
  if (Wanted(only, "slowloris")) {
    CAttack attack;
    attack.Run([&](const std::atomic<bool> &stop) {
      HoldConnections(stop, l.port, 30, 30, 60, "P", drip, std::chrono::milliseconds(3000));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    MeasureRow("slowloris, 30 peers", l, false, samples, "");
  }
  if (Wanted(only, "silent")) {
    CAttack attack;
    attack.Run([&](const std::atomic<bool> &stop) {
      HoldConnections(stop, l.port, 1000, 100, 61, "", "", std::chrono::milliseconds(0));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    MeasureRow("1,000 silent connections", l, false, samples, "");
  }
  if (Wanted(only, "attributes")) {
    CAttack attack;
    std::atomic<long> posts{0};
    const std::string flood = AttributeFlood();
    for (int i = 0; i < 4; ++i)
      attack.Run([&, i](const std::atomic<bool> &stop) {
        PostRepeatedly(stop, l.port, Address(62, 1 + i), flood, posts);
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Clock::time_point start = Clock::now();
    const long before = posts;
    MeasureRow("10^5-attribute posts, 4 peers", l, false, samples, "");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-34s %.0f floods of %zu bytes refused per second\n", "", (posts - before) / seconds,
                flood.size());
  }
  if (Wanted(only, "not XML")) {
    CAttack attack;
    std::atomic<long> posts{0};
    for (int i = 0; i < 4; ++i)
      attack.Run([&, i](const std::atomic<bool> &stop) {
        PostRepeatedly(stop, l.port, Address(63, 1 + i), Post("hello world"), posts);
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Clock::time_point start = Clock::now();
    const long before = posts;
    MeasureRow("bodies not XML, 4 peers", l, false, samples, "");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-34s %.0f bad requests answered with a fault per second\n", "", (posts - before) / seconds);
  }
  return true;
}

// The TLS rows: none, then 40 peers that never finish their handshakes; false when the key or the
// listener cannot be made.
bool TlsRows(long samples) {
  std::string folder = "/tmp/shd-bench-attack-XXXXXX";
  if (::mkdtemp(&folder[0]) == nullptr || !MakeKey(folder, "Pw4Bench")) {
    std::fprintf(stderr, "cannot make the TLS key\n");
    return false;
  }
  {
    Listener l;
    if (!l.Start(1, folder + "/shd.pem", "Pw4Bench", folder + "/ca.pem")) return false;
    MeasureRow("TLS, none", l, true, samples, "");
    CAttack attack;
    attack.Run([&](const std::atomic<bool> &stop) {
      HoldConnections(stop, l.port, 40, 40, 64,
                      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), "",
                      std::chrono::milliseconds(0));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    MeasureRow("TLS, 40 unfinished handshakes", l, true, samples, "");
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  long samples = 100;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--samples" && i + 1 < argc) {
      samples = std::max(1L, std::strtol(argv[++i], nullptr, 10));
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--samples N] [--only TEXT]\n", argv[0]);
      return 2;
    }
  }
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 8192) {
    limit.rlim_cur = std::min<rlim_t>(8192, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::printf("listener_under_attack: %ld notifications per row, nproc %u\n", samples,
              std::thread::hardware_concurrency());
  std::printf("%-34s %7s %10s %10s %10s %6s %6s  %s\n", "attack", "heard", "median ms", "p99 ms", "max ms",
              "lost", "failed", "attack traffic");
  if (!PlainRows(only, samples)) return 1;
  if (Wanted(only, "TLS") && !TlsRows(samples)) return 1;
  return 0;
}
