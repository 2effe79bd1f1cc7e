// The connection side of shd-server: one event loop thread owns every client socket (accepts, TLS
// handshakes, reads requests until they are whole, writes answers, idle time-outs) and a pool of
// worker threads runs the complete requests it hands over. An idle kept-alive connection costs a
// descriptor and its buffers, never a worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/request_buffer.h"

struct event_base;
struct event;
struct evconnlistener;
struct bufferevent;
struct ssl_ctx_st;
struct sockaddr;

namespace shd {

// One request as a worker gets it: the bytes of exactly one HTTP request (headers and body as
// sent), or of the part that came before the input ended, stalled, or broke a limit. The bytes are
// the worker's: it may free them once it has read them (a large request then does not stay in
// memory beside what was made of it).
struct LoopRequest {
  std::string *bytes = nullptr;
  const char *peer = "";  // the client's address, for the log
  bool last = false;      // no request follows on this connection (input ended or stalled)
  CRequestBuffer::EState state = CRequestBuffer::EState::eComplete;  // eTooLarge etc. for a refused one
  bool screened = false;  // every byte passed the attribute guard as it was read
};

struct LoopOptions {
  unsigned workers = 4;
  int idleTimeout = 300;     // seconds a kept-alive connection may wait for its next request
  int recvTimeout = 10;      // seconds a request that has begun may stall
  int sendTimeout = 10;      // seconds an answer may stall
  int transferTimeout = 30;  // seconds for one whole request to arrive
  size_t maxRequestBytes = 4u << 20;
  unsigned maxRequestsPerConnection = 0;  // 0: no cap
  // Back-pressure: a connection is not read while its answers not yet handed to the kernel hold
  // more than maxOutputBytes, or number maxPipelined or more (a client that sends request after
  // request and never reads would otherwise make the server keep every answer). A connection that
  // has not made a logged-in request yet gets the smaller of these and the pre-login bounds.
  size_t maxOutputBytes = 1u << 20;
  unsigned maxPipelined = 32;
  size_t preLoginOutputBytes = 64u << 10;
  unsigned preLoginPipelined = 4;
  // Descriptors kept free for the rest of the server (notification connects, the store, the
  // log): a connection whose descriptor is within this many of the process's limit is closed at
  // once, so client connections can never take the last ones.
  unsigned reserveDescriptors = 0;
};

// What the handler gives back for one request.
struct LoopAnswer {
  std::string bytes;     // the HTTP answer as it goes on the wire
  bool keep = false;     // the connection stays open for the next request
  bool linger = false;   // closing: read and drop what the client still sends first (a refused request)
  bool trusted = false;  // a logged-in caller made the request: the connection's larger bounds apply
};

class CConnectionLoop {
 public:
  // Runs on a worker (0..workers-1) and fills `answer`.
  using Handler = std::function<void(unsigned worker, const LoopRequest &request, LoopAnswer *answer)>;
  // The TLS context for a new connection (null: plain TCP). Called on the loop thread.
  using TlsSource = std::function<::ssl_ctx_st *()>;

  CConnectionLoop(LoopOptions options, Handler handler, TlsSource tls);
  ~CConnectionLoop();
  CConnectionLoop(const CConnectionLoop &) = delete;
  CConnectionLoop &operator=(const CConnectionLoop &) = delete;

  // Takes over accepting on a bound, listening socket (which stays the caller's) and starts the
  // threads. False with a message.
  bool Start(int listenFd, std::string *error);
  // Stops accepting, lets the requests in progress finish and their answers go out (within the
  // send time-out), closes every connection and ends the threads. Safe to call twice.
  void Stop();

  // Open client connections (thread-safe).
  size_t OpenConnections() const { return m_open.load(); }

 private:
  enum class EPhase;  // where a connection is (connection_loop.cpp)
  struct Connection;
  struct Job {
    uint64_t id = 0;
    std::string bytes;
    std::string peer;
    bool last = false;
    CRequestBuffer::EState state = CRequestBuffer::EState::eComplete;
    bool screened = false;
  };
  struct Done {
    uint64_t id = 0;
    LoopAnswer answer;
  };

  static void OnAccept(evconnlistener *, int fd, ::sockaddr *addr, int len, void *self);
  static void OnAcceptError(evconnlistener *, void *self);
  static void OnRead(bufferevent *bev, void *conn);
  static void OnWrite(bufferevent *bev, void *conn);
  static void OnEvent(bufferevent *bev, short what, void *conn);
  static void OnWake(int, short, void *self);
  static void OnResumeAccept(int, short, void *self);

  void ProcessInput(Connection *c);
  void Dispatch(Connection *c, bool last);
  // Queues an answer on the connection's output; a large one is moved there (answer is left empty).
  void Write(Connection *c, std::string *answer);
  // Closes the connection: nothing more is read or written on it, and FreeClosed frees it once the
  // callbacks running now have returned.
  void Close(Connection *c);
  // The one place where closed connections are freed (an event Close activates).
  void FreeClosed();
  // True while the connection's unsent answers are over its bounds: it is not read meanwhile.
  bool OverOutputBounds(const Connection *c) const;
  // Reads on after an answer (or after a pause for back-pressure).
  void ReadOn(Connection *c);
  void Linger(Connection *c);
  void SetReadTimeout(Connection *c, int seconds);
  void WorkerLoop(unsigned index);
  void FinishStopIfIdle();

  const LoopOptions m_options;
  const Handler m_handler;
  const TlsSource m_tls;

  event_base *m_base = nullptr;
  evconnlistener *m_listener = nullptr;
  event *m_wake = nullptr;
  event *m_resumeAccept = nullptr;
  event *m_freeClosed = nullptr;
  event *m_stopTimer = nullptr;
  std::thread m_loopThread;
  std::vector<std::thread> m_workers;
  bool m_started = false;

  // Loop thread only.
  std::map<uint64_t, std::unique_ptr<Connection>> m_connections;
  std::vector<uint64_t> m_closed;  // closed connections that FreeClosed has yet to free
  uint64_t m_nextId = 1;
  bool m_stopping = false;
  std::atomic<size_t> m_open{0};

  std::mutex m_jobMutex;
  std::condition_variable m_jobWake;
  std::deque<Job> m_jobs;     // guarded by m_jobMutex
  bool m_workersEnd = false;  // guarded by m_jobMutex

  std::mutex m_doneMutex;
  std::vector<Done> m_done;  // guarded by m_doneMutex
  // Loop thread only: what OnWake took from m_done. The two swap places, so that after the first
  // answers neither allocates.
  std::vector<Done> m_doneTaken;
  bool m_stopRequested = false;  // guarded by m_doneMutex
};

}  // namespace shd
