#include "server/wire/connection_loop.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "server/base/server_log.h"

namespace shd {

namespace {

constexpr int kLingerSeconds = 2;  // reading what a refused client still sends, before the close
// Answers of at least this size are handed to the output without a copy; smaller ones are copied,
// which costs less than the bookkeeping of a reference.
constexpr size_t kReferencedAnswerBytes = 16384;
// After a request of at least this size, the worker gives the heap's free pages back to the system
// once the answer is handed over: such a request (a document import) leaves tens of megabytes of
// freed buffers in the heaps, which would stay resident. Smaller requests skip it: the trim walks
// every heap and costs more than it gains on them.
constexpr size_t kTrimAfterRequestBytes = 4u << 20;

CLogLimit g_acceptFailures("lines of failed accepts");
CLogLimit g_handshakeFailures("lines of failed TLS handshakes");

timeval Seconds(int seconds) {
  timeval tv;
  tv.tv_sec = seconds;
  tv.tv_usec = 0;
  return tv;
}

}  // namespace

// Where a connection is, from the accept to its free; it is in one phase at a time.
enum class CConnectionLoop::EPhase {
  eHandshake,        // TLS: the handshake runs (within the receive time-out)
  eReading,          // reading a request, or idle between two
  ePaused,           // not read until its unsent answers are within the bounds (OnWrite resumes)
  eAtWorker,         // a worker has its request; reading is off meanwhile
  eCloseAfterReply,  // closes (or lingers) once its answers are written
  eLingering,        // answers written: reading the rest to drop it, then closing
  eClosed,           // closed: freed by FreeClosed, the one place connections go
};

struct CConnectionLoop::Connection {
  CConnectionLoop *loop = nullptr;
  uint64_t id = 0;
  bufferevent *bev = nullptr;
  int fd = -1;
  bool tls = false;
  EPhase phase = EPhase::eReading;
  std::string peer;
  std::unique_ptr<CRequestBuffer> request;
  std::string leftover;  // bytes after the request at the worker: the next request's start
  std::chrono::steady_clock::time_point begun;  // first byte of the request being read
  int readTimeout = -1;                         // seconds, as last set
  unsigned served = 0;                          // answers written
  bool lastRequest = false;                     // the request at the worker is the connection's last
  bool lingerOnClose = false;  // read and drop the rest after the last answer (a refused request, a stop)
  bool trusted = false;        // a logged-in caller has used the connection (larger output bounds)
  unsigned queuedAnswers = 0;  // answers written to the output since it was last empty
};

CConnectionLoop::CConnectionLoop(LoopOptions options, Handler handler, TlsSource tls)
    : m_options(options), m_handler(std::move(handler)), m_tls(std::move(tls)) {}

CConnectionLoop::~CConnectionLoop() { Stop(); }

bool CConnectionLoop::Start(int listenFd, std::string *error) {
  static const int threadSupport = evthread_use_pthreads();
  if (threadSupport != 0) {
    *error = "the event library has no thread support";
    return false;
  }
  m_base = event_base_new();
  if (m_base == nullptr) {
    *error = "cannot create the event loop";
    return false;
  }
  evutil_make_socket_nonblocking(listenFd);
  m_listener = evconnlistener_new(m_base, OnAccept, this, LEV_OPT_CLOSE_ON_EXEC, -1, listenFd);
  m_wake = event_new(m_base, -1, EV_PERSIST, OnWake, this);
  m_resumeAccept = evtimer_new(m_base, OnResumeAccept, this);
  m_freeClosed = event_new(
      m_base, -1, 0, [](int, short, void *self) { static_cast<CConnectionLoop *>(self)->FreeClosed(); },
      this);
  m_stopTimer = evtimer_new(
      m_base,
      [](int, short, void *self) {
        auto *loop = static_cast<CConnectionLoop *>(self);
        // Answers that could not be written within the send time-out: the connections go.
        std::vector<Connection *> all;
        for (auto &entry : loop->m_connections) all.push_back(entry.second.get());
        for (Connection *c : all) loop->Close(c);
        event_base_loopbreak(loop->m_base);
      },
      this);
  if (m_listener == nullptr || m_wake == nullptr || m_resumeAccept == nullptr || m_freeClosed == nullptr ||
      m_stopTimer == nullptr) {
    *error = "cannot set up the event loop";
    return false;
  }
  evconnlistener_set_error_cb(m_listener, OnAcceptError);
  m_started = true;
  for (unsigned i = 0; i < m_options.workers; ++i)
    m_workers.emplace_back(&CConnectionLoop::WorkerLoop, this, i);
  m_loopThread = std::thread([this] { event_base_loop(m_base, EVLOOP_NO_EXIT_ON_EMPTY); });
  return true;
}

void CConnectionLoop::Stop() {
  if (m_started) {
    m_started = false;
    {
      std::lock_guard<std::mutex> lock(m_doneMutex);
      m_stopRequested = true;
    }
    event_active(m_wake, EV_READ, 0);
    if (m_loopThread.joinable()) m_loopThread.join();
    {
      std::lock_guard<std::mutex> lock(m_jobMutex);
      m_workersEnd = true;
      m_jobs.clear();
    }
    m_jobWake.notify_all();
    for (std::thread &worker : m_workers) worker.join();
    m_workers.clear();
  }
  for (auto &entry : m_connections) {
    if (entry.second->bev != nullptr) bufferevent_free(entry.second->bev);
  }
  m_connections.clear();
  m_closed.clear();
  m_open = 0;
  if (m_listener != nullptr) evconnlistener_free(m_listener);
  m_listener = nullptr;
  for (event **e : {&m_wake, &m_resumeAccept, &m_freeClosed, &m_stopTimer}) {
    if (*e != nullptr) event_free(*e);
    *e = nullptr;
  }
  if (m_base != nullptr) event_base_free(m_base);
  m_base = nullptr;
}

void CConnectionLoop::OnAccept(evconnlistener *, int fd, ::sockaddr *addr, int, void *self) {
  auto *loop = static_cast<CConnectionLoop *>(self);
  if (loop->m_stopping) {
    close(fd);
    return;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char host[INET6_ADDRSTRLEN] = "?";
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(addr)->sin_addr, host, sizeof host);
  } else if (addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(addr)->sin6_addr, host, sizeof host);
  }
  rlimit limit{};
  if (loop->m_options.reserveDescriptors != 0 && getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(fd) + loop->m_options.reserveDescriptors >= limit.rlim_cur) {
    // Descriptors are handed out lowest first: this one's number says that nearly all are in
    // use. The last ones stay for notifications and the store; the client may come back later.
    SHD_SLOG_LIMITED(g_acceptFailures, ELogLevel::eWarn,
                     "connection from %s refused: descriptor %d of at most %llu, the last %u are kept for "
                     "notifications and the store (%zu connections open; raise LimitNOFILE)",
                     host, fd, static_cast<unsigned long long>(limit.rlim_cur),
                     loop->m_options.reserveDescriptors, loop->m_open.load());
    close(fd);
    return;
  }
  SSL_CTX *ctx = loop->m_tls ? loop->m_tls() : nullptr;
  bufferevent *bev = nullptr;
  if (ctx != nullptr) {
    SSL *ssl = SSL_new(ctx);
    if (ssl != nullptr) {
      bev = bufferevent_openssl_socket_new(loop->m_base, fd, ssl, BUFFEREVENT_SSL_ACCEPTING,
                                           BEV_OPT_CLOSE_ON_FREE);
      if (bev == nullptr) SSL_free(ssl);
    }
    // A peer that just closes without a TLS close notify has ended its side like any other.
    if (bev != nullptr) bufferevent_openssl_set_allow_dirty_shutdown(bev, 1);
  } else {
    bev = bufferevent_socket_new(loop->m_base, fd, BEV_OPT_CLOSE_ON_FREE);
  }
  if (bev == nullptr) {
    SHD_SLOG_LIMITED(g_acceptFailures, ELogLevel::eInfo, "connection from %s refused: no memory for it",
                     host);
    close(fd);
    return;
  }
  auto owned = std::make_unique<Connection>();
  Connection *c = owned.get();
  c->loop = loop;
  c->id = loop->m_nextId++;
  c->bev = bev;
  c->fd = fd;
  c->tls = ctx != nullptr;
  c->phase = c->tls ? EPhase::eHandshake : EPhase::eReading;
  c->peer = host;
  c->request = std::make_unique<CRequestBuffer>(loop->m_options.maxRequestBytes);
  loop->m_connections.emplace(c->id, std::move(owned));
  ++loop->m_open;
  bufferevent_setcb(bev, OnRead, OnWrite, OnEvent, c);
  // A TLS handshake has the receive time-out, like the reading of a request.
  loop->SetReadTimeout(c, c->tls ? loop->m_options.recvTimeout : loop->m_options.idleTimeout);
  bufferevent_enable(bev, EV_READ);
}

void CConnectionLoop::OnAcceptError(evconnlistener *listener, void *self) {
  auto *loop = static_cast<CConnectionLoop *>(self);
  const int error = EVUTIL_SOCKET_ERROR();
  SHD_SLOG_LIMITED(g_acceptFailures, ELogLevel::eInfo, "accept failed: %s (%zu connections open)",
                   std::strerror(error), loop->m_open.load());
  // Out of descriptors or memory: accepting again at once would spin; try again shortly.
  evconnlistener_disable(listener);
  const timeval pause{0, 100000};
  evtimer_add(loop->m_resumeAccept, &pause);
}

void CConnectionLoop::OnResumeAccept(int, short, void *self) {
  auto *loop = static_cast<CConnectionLoop *>(self);
  if (!loop->m_stopping && loop->m_listener != nullptr) evconnlistener_enable(loop->m_listener);
}

void CConnectionLoop::SetReadTimeout(Connection *c, int seconds) {
  if (c->readTimeout == seconds) return;
  c->readTimeout = seconds;
  const timeval read = Seconds(seconds);
  const timeval write = Seconds(m_options.sendTimeout);
  bufferevent_set_timeouts(c->bev, &read, &write);
}

void CConnectionLoop::OnRead(bufferevent *bev, void *arg) {
  auto *c = static_cast<Connection *>(arg);
  if (c->phase == EPhase::eLingering) {
    evbuffer_drain(bufferevent_get_input(bev), evbuffer_get_length(bufferevent_get_input(bev)));
    return;
  }
  if (c->phase != EPhase::eAtWorker) c->loop->ProcessInput(c);
}

void CConnectionLoop::ProcessInput(Connection *c) {
  evbuffer *in = bufferevent_get_input(c->bev);
  while (c->request->State() == CRequestBuffer::EState::eIncomplete && evbuffer_get_length(in) > 0) {
    // The input's first block goes to the request buffer as it lies in the event buffer.
    evbuffer_iovec block;
    if (evbuffer_peek(in, -1, nullptr, &block, 1) < 1 || block.iov_len == 0) break;
    if (!c->request->HasBytes()) c->begun = std::chrono::steady_clock::now();
    c->request->Append(static_cast<const char *>(block.iov_base), block.iov_len);
    evbuffer_drain(in, block.iov_len);
  }
  const CRequestBuffer::EState state = c->request->State();
  if (state != CRequestBuffer::EState::eIncomplete) {
    Dispatch(c, state != CRequestBuffer::EState::eComplete);
    return;
  }
  if (!c->request->HasBytes()) {
    SetReadTimeout(c, m_options.idleTimeout);
    return;
  }
  if (std::chrono::steady_clock::now() - c->begun > std::chrono::seconds(m_options.transferTimeout)) {
    // Trickled in for longer than a whole request may take: served as it stands (a fault), then closed.
    c->request->EndOfInput();
    Dispatch(c, true);
    return;
  }
  SetReadTimeout(c, m_options.recvTimeout);
}

void CConnectionLoop::Dispatch(Connection *c, bool last) {
  Job job;
  job.id = c->id;
  job.peer = c->peer;
  job.state = c->request->State();
  job.screened = c->request->Screened();
  const unsigned cap = m_options.maxRequestsPerConnection;
  job.last = last || m_stopping || (cap != 0 && c->served + 1 >= cap);
  const size_t size = c->request->RequestSize();
  job.bytes = c->request->TakeData();
  if (!job.last && size < job.bytes.size()) c->leftover.assign(job.bytes, size, std::string::npos);
  job.bytes.resize(size);
  c->request = std::make_unique<CRequestBuffer>(m_options.maxRequestBytes);
  c->phase = EPhase::eAtWorker;
  c->lastRequest = job.last;
  c->lingerOnClose = job.state != CRequestBuffer::EState::eComplete;
  bufferevent_disable(c->bev, EV_READ);
  {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    m_jobs.push_back(std::move(job));
  }
  m_jobWake.notify_one();
}

void CConnectionLoop::Write(Connection *c, std::string *answer) {
  evbuffer *out = bufferevent_get_output(c->bev);
  if (answer->size() >= kReferencedAnswerBytes) {
    // The answer's own buffer goes into the output as it is, and is freed once it is written or
    // the connection goes, instead of being copied into the event library's buffers.
    auto *held = new std::string(std::move(*answer));
    const auto release = [](const void *, size_t, void *text) { delete static_cast<std::string *>(text); };
    if (evbuffer_add_reference(out, held->data(), held->size(), release, held) == 0) return;
    *answer = std::move(*held);
    delete held;
  }
  evbuffer_add(out, answer->data(), answer->size());
}

bool CConnectionLoop::OverOutputBounds(const Connection *c) const {
  size_t bytes = m_options.maxOutputBytes;
  unsigned answers = m_options.maxPipelined;
  if (!c->trusted) {
    bytes = std::min(bytes, m_options.preLoginOutputBytes);
    answers = std::min(answers, m_options.preLoginPipelined);
  }
  return evbuffer_get_length(bufferevent_get_output(c->bev)) > bytes || c->queuedAnswers >= answers;
}

void CConnectionLoop::ReadOn(Connection *c) {
  if (OverOutputBounds(c)) {
    // The output drains to empty first (OnWrite), then reading goes on where it stopped.
    c->phase = EPhase::ePaused;
    return;
  }
  c->phase = EPhase::eReading;
  bufferevent_enable(c->bev, EV_READ);
  ProcessInput(c);
}

void CConnectionLoop::OnWrite(bufferevent *bev, void *arg) {
  auto *c = static_cast<Connection *>(arg);
  if (evbuffer_get_length(bufferevent_get_output(bev)) == 0) c->queuedAnswers = 0;
  if (c->phase == EPhase::ePaused) {
    if (evbuffer_get_length(bufferevent_get_output(bev)) == 0) c->loop->ReadOn(c);
    return;
  }
  if (c->phase != EPhase::eCloseAfterReply || evbuffer_get_length(bufferevent_get_output(bev)) != 0) return;
  if (c->lingerOnClose && !c->tls) {
    c->loop->Linger(c);
  } else {
    c->loop->Close(c);
  }
}

void CConnectionLoop::Linger(Connection *c) {
  // The client may still be sending the request that was refused: closing with its bytes unread
  // would reset the connection and could destroy the answer before it is read.
  c->phase = EPhase::eLingering;
  shutdown(c->fd, SHUT_WR);
  SetReadTimeout(c, kLingerSeconds);
  bufferevent_enable(c->bev, EV_READ);
}

void CConnectionLoop::OnEvent(bufferevent *, short what, void *arg) {
  auto *c = static_cast<Connection *>(arg);
  CConnectionLoop *loop = c->loop;
  if (what & BEV_EVENT_CONNECTED) {
    if (c->phase == EPhase::eHandshake) c->phase = EPhase::eReading;
    loop->SetReadTimeout(c, loop->m_options.idleTimeout);
    return;
  }
  if (c->phase == EPhase::eLingering || c->phase == EPhase::eAtWorker) {
    loop->Close(c);
    return;
  }
  if ((what & BEV_EVENT_EOF) || ((what & BEV_EVENT_TIMEOUT) && (what & BEV_EVENT_READING))) {
    // What is buffered is served first; a request cut short by the end of input or by a stall is
    // served as it stands (the runtime answers it with a fault), then the connection closes.
    if (what & BEV_EVENT_EOF) {
      loop->ProcessInput(c);
      if (c->phase == EPhase::eAtWorker) {
        c->lastRequest = true;
        return;
      }
    }
    if (c->request->HasBytes()) {
      c->request->EndOfInput();
      loop->Dispatch(c, true);
      return;
    }
    if (c->phase == EPhase::eHandshake && (what & BEV_EVENT_TIMEOUT)) {
      SHD_SLOG_LIMITED(g_handshakeFailures, ELogLevel::eInfo, "TLS handshake with %s failed",
                       c->peer.c_str());
    }
    if (evbuffer_get_length(bufferevent_get_output(c->bev)) != 0) {
      // The answer to the last request is still going out (a client may end its side as soon
      // as its request is sent): the connection closes once that answer is written.
      c->phase = EPhase::eCloseAfterReply;
      return;
    }
    loop->Close(c);
    return;
  }
  if ((what & BEV_EVENT_ERROR) && c->phase == EPhase::eHandshake) {
    SHD_SLOG_LIMITED(g_handshakeFailures, ELogLevel::eInfo, "TLS handshake with %s failed", c->peer.c_str());
  }
  loop->Close(c);
}

void CConnectionLoop::Close(Connection *c) {
  if (c->phase == EPhase::eClosed) return;
  // Nothing more happens on it; the callback that closes it, and any that runs before the free,
  // may still look at the record. A worker that has its request answers into the void: its
  // answer finds no connection of that id.
  c->phase = EPhase::eClosed;
  bufferevent_disable(c->bev, EV_READ | EV_WRITE);
  bufferevent_setcb(c->bev, nullptr, nullptr, nullptr, nullptr);
  --m_open;
  m_closed.push_back(c->id);
  event_active(m_freeClosed, EV_READ, 0);
}

void CConnectionLoop::FreeClosed() {
  for (uint64_t id : m_closed) {
    auto found = m_connections.find(id);
    if (found == m_connections.end()) continue;
    bufferevent_free(found->second->bev);
    m_connections.erase(found);
  }
  m_closed.clear();
  FinishStopIfIdle();
}

void CConnectionLoop::FinishStopIfIdle() {
  if (m_stopping && m_connections.empty()) event_base_loopbreak(m_base);
}

void CConnectionLoop::OnWake(int, short, void *self) {
  auto *loop = static_cast<CConnectionLoop *>(self);
  std::vector<Done> &done = loop->m_doneTaken;
  bool stop = false;
  {
    std::lock_guard<std::mutex> lock(loop->m_doneMutex);
    done.swap(loop->m_done);
    stop = loop->m_stopRequested;
  }
  if (stop && !loop->m_stopping) {
    loop->m_stopping = true;
    if (loop->m_listener != nullptr) evconnlistener_disable(loop->m_listener);
    // Requests no worker has taken yet are not served; their connections close with the others.
    std::deque<Job> dropped;
    {
      std::lock_guard<std::mutex> lock(loop->m_jobMutex);
      dropped.swap(loop->m_jobs);
    }
    for (const Job &job : dropped) {
      auto found = loop->m_connections.find(job.id);
      if (found != loop->m_connections.end() && found->second->phase == EPhase::eAtWorker)
        found->second->phase = EPhase::eReading;
    }
    // Idle connections close now, except those whose last answer is still going out (written to
    // the output a moment before the stop, by the same loop): closing them would throw that
    // answer away, and a stop command could see its own answer lost. They close once it is
    // written, within the grace below, without a reset (as a busy connection's answer does).
    std::vector<Connection *> idle;
    for (auto &entry : loop->m_connections) {
      Connection *c = entry.second.get();
      if (c->phase == EPhase::eAtWorker || c->phase == EPhase::eCloseAfterReply ||
          c->phase == EPhase::eLingering || c->phase == EPhase::eClosed)
        continue;
      if (evbuffer_get_length(bufferevent_get_output(c->bev)) != 0) {
        c->phase = EPhase::eCloseAfterReply;
        c->lingerOnClose = true;
        bufferevent_disable(c->bev, EV_READ);
        continue;
      }
      idle.push_back(c);
    }
    for (Connection *c : idle) loop->Close(c);
    const timeval grace = Seconds(loop->m_options.sendTimeout + 1);
    evtimer_add(loop->m_stopTimer, &grace);
  }
  for (Done &d : done) {
    auto found = loop->m_connections.find(d.id);
    if (found == loop->m_connections.end()) continue;
    Connection *c = found->second.get();
    if (c->phase != EPhase::eAtWorker) continue;  // closed while its request was at the worker
    ++c->served;
    c->trusted = c->trusted || d.answer.trusted;
    if (d.answer.linger) c->lingerOnClose = true;
    if (!d.answer.bytes.empty()) {
      loop->Write(c, &d.answer.bytes);
      ++c->queuedAnswers;
    }
    if (!d.answer.keep || c->lastRequest || loop->m_stopping) {
      c->phase = EPhase::eCloseAfterReply;
      // At a stop the close must not reset the connection: bytes of the client still unread
      // would make it an RST, which can destroy the answer before the client reads it (a stop
      // command answered 0 read as 4). The answer goes out, then the rest is read and dropped.
      if (loop->m_stopping) c->lingerOnClose = true;
      c->leftover.clear();
      if (evbuffer_get_length(bufferevent_get_output(c->bev)) == 0) OnWrite(c->bev, c);
      continue;
    }
    if (!c->leftover.empty()) {
      if (!c->request->HasBytes()) c->begun = std::chrono::steady_clock::now();
      c->request->Append(c->leftover.data(), c->leftover.size());
      c->leftover.clear();
    }
    loop->ReadOn(c);  // eReading, or ePaused while its answers are over the bounds
  }
  done.clear();
  loop->FinishStopIfIdle();
}

void CConnectionLoop::WorkerLoop(unsigned index) {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(m_jobMutex);
      m_jobWake.wait(lock, [this] { return m_workersEnd || !m_jobs.empty(); });
      if (m_workersEnd) return;
      job = std::move(m_jobs.front());
      m_jobs.pop_front();
    }
    LoopRequest request;
    request.bytes = &job.bytes;
    request.peer = job.peer.c_str();
    request.last = job.last;
    request.state = job.state;
    request.screened = job.screened;
    Done done;
    done.id = job.id;
    const size_t requestBytes = job.bytes.size();  // the handler may free the bytes
    try {
      m_handler(index, request, &done.answer);
    } catch (...) {
      done.answer.keep = false;
    }
    {
      std::lock_guard<std::mutex> lock(m_doneMutex);
      m_done.push_back(std::move(done));
    }
    event_active(m_wake, EV_READ, 0);
    if (requestBytes >= kTrimAfterRequestBytes) {
      std::string().swap(job.bytes);
      malloc_trim(0);
    }
  }
}

}  // namespace shd
