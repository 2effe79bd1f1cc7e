// store_writes: what the durable store costs and gives. Two phases:
//
// 1. load: shd-server started on a tree of --values values (default 10^5), with store = memory
//    (from the XML data file, as before the store existed) and with store = sqlite (the first start
//    imports the same file, the second loads the store): time from start to listening, and the
//    resident memory of the server process once it listens.
// 2. writes: SetIntValue calls with 1, 4 and 16 clients (one thread and one private library copy
//    each, keep-alive) against shd-server with store = memory and store = sqlite (sync = full, and
//    sync = normal to show what the flush costs; 16 clients on 4 workers for both stores), and
//    beside them Redis with appendonly yes / appendfsync always (SET over RESP) and etcd (put over
//    its HTTP/JSON gateway, which fsyncs its log before answering), both started here on free
//    loopback ports in the scratch folder and stopped at the end: throughput and latency.
//
//   store_writes [--values N] [--row-seconds S] [--workers N] [--only load|writes] [--rows TEXT]
//                [--server PATH]
//
// --rows TEXT runs only the write rows whose backend label contains TEXT (e.g. "sqlite", "redis").
//
// Nothing here judges the numbers; bench/README.md does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <map>
#include <iostream>
#include <memory>
#include <sstream>

#include "bench_support.h"
#include "fixtures/loopback.h"

using namespace bench;

namespace {

const char kPassword[] = "bench-pw";

// The default of 16 workers equals the largest client count, so every client can have a worker;
// the rows labelled "4 workers" ignore this number.
struct Options {
  long values = 100000;
  double rowSeconds = 3.0;
  long workers = 16;
  // Empty runs both phases; "load" or "writes" picks one.
  std::string only;
  std::string rows;  // --rows: only the write rows whose backend label contains it
  std::string server;
};

// Resident memory (VmRSS) and its peak (VmHWM) of a process, in kB.
void ResidentOf(pid_t pid, long *rss, long *peak) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  *rss = *peak = -1;
  // Both labels are 6 characters long, so the number is parsed from the same offset. A line that
  // is absent leaves its result at -1.
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) *rss = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.compare(0, 6, "VmHWM:") == 0) *peak = std::strtol(line.c_str() + 6, nullptr, 10);
  }
}

// A dump-form tree of `count` values in directories of 1000: half integers, half short strings.
std::string TreeXml(long count) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<directory name=\"/\">\n";
  // One directory per started thousand: 2500 values give d0 and d1 with 1000 each and d2 with 500,
  // where the min below cuts the last one short. Value names run on across directories, so d2
  // begins with v2000.
  for (long d = 0; d * 1000 < count; ++d) {
    xml += "<directory name=\"d" + std::to_string(d) + "\" owner=\"bench\">\n";
    for (long i = d * 1000; i < std::min(count, (d + 1) * 1000); ++i) {
      if (i % 2 == 0) {
        xml += "<value name=\"v" + std::to_string(i) + "\" type=\"integer\" owner=\"bench\">" +
               std::to_string(i) + "</value>\n";
      } else {
        xml += "<value name=\"v" + std::to_string(i) + "\" type=\"string\" owner=\"bench\">value number " +
               std::to_string(i) + "</value>\n";
      }
    }
    xml += "</directory>\n";
  }
  xml += "</directory>\n";
  return xml;
}

void LoadPhase(const Options &options, const std::string &server, const std::string &scratch) {
  const std::vector<CBenchUser> users{{"bench", kPassword}};
  std::printf("\n== load: %ld values ==\n", options.values);
  std::printf("%-44s %10s %10s %10s\n", "start", "seconds", "RSS kB", "peak kB");
  // Measures one server start. The child lives until the end of the call, so a later row can start
  // a new server on the same folder.
  auto row = [&](const char *label, const std::string &folder, const std::string &lines, long *rssOut) {
    const Clock::time_point start = Clock::now();
    // The clock covers just this constructor; memory is read afterwards, so reading it adds
    // nothing to the start time.
    CServerChild child(server, folder, users, lines);
    const double seconds = SecondsSince(start);
    long rss = 0, peak = 0;
    ResidentOf(child.Pid(), &rss, &peak);
    std::printf("%-44s %10.3f %10ld %10ld\n", label, seconds, rss, peak);
    // Null is allowed for a row whose memory takes no part in the comparison below.
    if (rssOut) *rssOut = rss;
  };
  // The two empty servers give the base that is subtracted later, so that the tree's own memory
  // can be told from the program's.
  long emptyMemory = 0, emptySqlite = 0, memory = 0, sqlite = 0;
  row("memory, empty tree", scratch + "/load-empty-memory", "store = memory", &emptyMemory);
  row("sqlite, new empty store", scratch + "/load-empty-sqlite", "store = sqlite", &emptySqlite);
  const std::string xml = TreeXml(options.values);
  // Both stores get the same file, each in its own server folder. The folders must exist first
  // because ofstream does not create them, and the files must be complete before the servers
  // start.
  for (const char *folder : {"/load-memory", "/load-sqlite"}) {
    std::filesystem::create_directories(scratch + folder);
    std::ofstream(scratch + folder + "/data.xml") << xml;
  }
  row("memory, XML data file", scratch + "/load-memory", "store = memory\ndata_file = data.xml", &memory);
  // Must run before the next row, which uses the same folder and needs the store this start
  // creates. Its memory is not kept, as it would include the work of the import.
  row("sqlite, first start: imports the data file", scratch + "/load-sqlite",
      "store = sqlite\ndata_file = data.xml", nullptr);
  row("sqlite, loads the store", scratch + "/load-sqlite", "store = sqlite\ndata_file = data.xml", &sqlite);
  // With 5000 kB for an empty server and 45,000 kB for a loaded one, the tree takes 40,000 kB. The
  // divisor is held at 1 or more in case the difference is zero or negative.
  std::printf(
      "tree memory (RSS above the empty server): memory %ld kB, sqlite %ld kB, sqlite/memory %.2f\n",
      memory - emptyMemory, sqlite - emptySqlite,
      static_cast<double>(sqlite - emptySqlite) / static_cast<double>(std::max(1L, memory - emptyMemory)));
  std::printf("whole process: sqlite/memory RSS %.2f\n", static_cast<double>(sqlite) / std::max(1L, memory));
}

// ---- Write clients ----

// One TCP connection to 127.0.0.1 with TCP_NODELAY; -1 when refused.
int Dial(int port) {
  int fd = shdtest::ConnectLoopback(static_cast<uint32_t>(port));
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Limits a wait for an answer to 10 s; the recv then fails and the call counts as an error
  // instead of holding up its thread.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Repeats send until everything is taken, as one call may accept just a part. MSG_NOSIGNAL makes a
// closed connection an error return rather than a signal that ends the program.
bool SendAll(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The etcd gateway takes keys and values as base64 inside JSON. Three bytes become four characters
// of 6 bits each; an empty input gives an empty string.
std::string Base64(const std::string &in) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes above 127 from being sign-extended, which would spill ones into the
    // neighbouring bytes.
    unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += table[n >> 18];
    out += table[(n >> 12) & 63];
    out += table[(n >> 6) & 63];
    out += table[n & 63];
  }
  // One or two bytes are left over, and '=' fills the group up to four characters. "1" is byte 49:
  // n >> 18 gives 12, 'M', the next 6 bits give 16, 'Q', and the result is "MQ==".
  if (i < in.size()) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += table[n >> 18];
    out += table[(n >> 12) & 63];
    out += i + 1 < in.size() ? table[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// etcd: POST /v3/kv/put on its HTTP/JSON gateway, HTTP/1.1 keep-alive, one connection per client.
class CEtcdClient {
 public:
  // A refused connection leaves -1 here and does not throw; Put then returns false. The startup
  // probe in WritePhase relies on this.
  explicit CEtcdClient(int port) : m_fd(Dial(port)) {}
  // The object owns its descriptor. A copy would close it a second time, so clients are held
  // through unique_ptr.
  ~CEtcdClient() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool Put(const std::string &key, const std::string &value) {
    // Base64 text has no quotes or backslashes, so it can go into the JSON without escaping.
    const std::string body = "{\"key\":\"" + Base64(key) + "\",\"value\":\"" + Base64(value) + "\"}";
    const std::string request =
        "POST /v3/kv/put HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    if (m_fd < 0 || !SendAll(m_fd, request)) return false;
    // Headers, then Content-Length bytes (the gateway answers with a length, not chunks).
    std::string head;
    char c;
    // Reads one byte at a time so that it stops exactly at the blank line and takes nothing of the
    // body, which is read by length below.
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(m_fd, &c, 1, 0) != 1) return false;
      head += c;
    }
    // Two spellings of the header are accepted. Both are 16 characters long with colon and space,
    // so one offset fits either.
    size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) at = head.find("content-length: ");
    if (at == std::string::npos) return false;
    long length = std::strtol(head.c_str() + at + 16, nullptr, 10);
    std::string rest(static_cast<size_t>(length), '\0');
    size_t got = 0;
    // The body is not looked at, but it must be read to its end: what remained would be taken for
    // the head of the next answer on this connection.
    while (got < rest.size()) {
      ssize_t n = ::recv(m_fd, &rest[got], rest.size() - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return head.compare(0, 12, "HTTP/1.1 200") == 0;
  }

 private:
  int m_fd;
};

void PrintRow(const std::string &label, int clients, const RowResult &r) {
  std::printf("%-26s %7d %12.0f %11.1f %11.1f %8ld\n", label.c_str(), clients, r.opsPerSecond,
              r.latency.medianUs, r.latency.p99Us, r.errors);
  std::fflush(stdout);
}

const int kClientCounts[] = {1, 4, 16};
using Results = std::map<std::string, RowResult>;  // "label/clients"

bool Wanted(const Options &options, const std::string &label) {
  return options.rows.empty() || label.find(options.rows) != std::string::npos;
}

// The shd-server rows: each configuration on a server of its own, 16 connected library copies.
void ShdRows(const Options &options, const std::string &server, const std::string &scratch,
             Results &results) {
  const std::vector<CBenchUser> users{{"bench", kPassword}};
  struct ShdConfig {
    std::string label, lines;
  };
  const std::string workers = "worker_threads = " + std::to_string(options.workers);
  const std::vector<ShdConfig> configs = {
      {"shd memory", "store = memory\n" + workers},
      {"shd sqlite sync=full", "store = sqlite\nsync = full\n" + workers},
      {"shd sqlite sync=normal", "store = sqlite\nsync = normal\n" + workers},
      {"shd memory, 4 workers", "store = memory\nworker_threads = 4"},
      {"shd sqlite full, 4 workers", "store = sqlite\nsync = full\nworker_threads = 4"},
  };
  int copyIndex = 0;
  for (const ShdConfig &config : configs) {
    if (!Wanted(options, config.label)) continue;
    CServerChild child(server, scratch + "/writes-" + std::to_string(copyIndex), users, config.lines);
    std::vector<std::unique_ptr<CLibraryCopy>> libs;
    std::vector<uint32_t> ids;
    for (int c = 0; c < 16; ++c) {
      const std::string ini = "SRV_ADDR=127.0.0.1\nSRV_PORT=" + std::to_string(child.Port()) +
                              "\nWITH_SSL=0\nCOMPRESSION_LEVEL=0\nCLI_PORT=0\nCLI_KEEP_ALIVE=1\n";
      libs.push_back(std::make_unique<CLibraryCopy>(
          scratch + "/lib-" + std::to_string(copyIndex) + "-" + std::to_string(c), ini));
      libs.back()->Init();
      uint32_t id = 0;
      if (libs.back()->Connect("bench", kPassword, &id) != 0) throw std::runtime_error("connect failed");
      ids.push_back(id);
    }
    libs[0]->CreateDirectory(ids[0], "/", "b", "");
    for (int clients : kClientCounts) {
      if (config.label.find("4 workers") != std::string::npos && clients != 16) continue;
      RowResult r = RunThreadRow(clients, options.rowSeconds, [&](int c, long i) {
        const std::string name = "c" + std::to_string(c) + "_" + std::to_string(i % 1000);
        return libs[c]->SetIntValue(ids[c], "/b", name.c_str(), static_cast<int32_t>(i)) == 0;
      });
      PrintRow(config.label, clients, r);
      results[config.label + "/" + std::to_string(clients)] = r;
    }
    for (int c = 0; c < 16; ++c) {
      libs[c]->Disconnect(ids[c]);
      libs[c]->Close();
    }
    ++copyIndex;
  }
}

// Redis with a flush per write, SET over RESP.
void RedisRows(const Options &options, const std::string &scratch, Results &results) {
  if (!Wanted(options, "redis appendfsync always")) return;
  std::unique_ptr<CRedisChild> redis;
  try {
    redis = std::make_unique<CRedisChild>(
        FindProgram("redis-server"), scratch + "/redis",
        std::vector<std::string>{"--appendonly", "yes", "--appendfsync", "always", "--protected-mode", "no"});
  } catch (const std::exception &) {
  }
  if (!redis) {
    std::printf("redis-server did not start (is it installed?)\n");
    return;
  }
  const unsigned port = redis->Port();
  std::vector<std::unique_ptr<CRedisClient>> clients;
  for (int c = 0; c < 16; ++c) clients.push_back(std::make_unique<CRedisClient>(port));
  for (int count : kClientCounts) {
    RowResult r = RunThreadRow(count, options.rowSeconds, [&](int c, long i) {
      return clients[c]->Set("c" + std::to_string(c) + "_" + std::to_string(i % 1000), std::to_string(i));
    });
    PrintRow("redis appendfsync always", count, r);
    results["redis/" + std::to_string(count)] = r;
  }
}

// A one-member etcd, put on its HTTP/JSON gateway.
void EtcdRows(const Options &options, const std::string &scratch, Results &results) {
  if (!Wanted(options, "etcd put")) return;
  const unsigned clientPort = FreeLoopbackPort(), peerPort = FreeLoopbackPort();
  const std::string dir = scratch + "/etcd";
  std::filesystem::create_directories(dir);
  const std::string client = "http://127.0.0.1:" + std::to_string(clientPort);
  const std::string peer = "http://127.0.0.1:" + std::to_string(peerPort);
  CChildProgram etcd({"etcd", "--name", "bench", "--data-dir", dir + "/data", "--listen-client-urls", client,
                      "--advertise-client-urls", client, "--listen-peer-urls", peer,
                      "--initial-advertise-peer-urls", peer, "--initial-cluster", "bench=" + peer},
                     dir + "/etcd.log");
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    CEtcdClient probe(clientPort);
    up = probe.Put("probe", "1");
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
    std::printf("etcd did not start (is etcd-server installed?)\n");
    return;
  }
  std::vector<std::unique_ptr<CEtcdClient>> clients;
  for (int c = 0; c < 16; ++c) clients.push_back(std::make_unique<CEtcdClient>(clientPort));
  for (int count : kClientCounts) {
    RowResult r = RunThreadRow(count, options.rowSeconds, [&](int c, long i) {
      return clients[c]->Put("c" + std::to_string(c) + "_" + std::to_string(i % 1000), std::to_string(i));
    });
    PrintRow("etcd put", count, r);
    results["etcd/" + std::to_string(count)] = r;
  }
}

// The ratios of shd sqlite sync=full against the others, then the median latency split in two.
void PrintRatios(Results &results) {
  auto ratio = [&](const std::string &a, const std::string &b, bool latency) {
    if (!results.count(a) || !results.count(b)) return std::string("n/a");
    const RowResult &x = results[a], &y = results[b];
    char text[32];
    std::snprintf(text, sizeof text, "%.2f",
                  latency ? x.latency.medianUs / y.latency.medianUs : x.opsPerSecond / y.opsPerSecond);
    return std::string(text);
  };
  std::printf("\nratios (shd sqlite sync=full against the others)\n");
  for (int clients : kClientCounts) {
    const std::string n = std::to_string(clients);
    const std::string s = "shd sqlite sync=full/" + n;
    std::printf(
        "%2d clients: throughput sqlite/redis %s, sqlite/etcd %s, sqlite/memory %s; median latency "
        "sqlite/redis %s, sqlite/etcd %s\n",
        clients, ratio(s, "redis/" + n, false).c_str(), ratio(s, "etcd/" + n, false).c_str(),
        ratio(s, "shd memory/" + n, false).c_str(), ratio(s, "redis/" + n, true).c_str(),
        ratio(s, "etcd/" + n, true).c_str());
  }
  // The store's own share of a write: the memory store's call is the same request with nothing
  // kept on disk, so the difference is what the durable commit adds.
  std::printf(
      "\nmedian latency, us: a set on the memory store, what sqlite sync=full adds to it, Redis's whole "
      "set\n");
  for (int clients : kClientCounts) {
    const std::string n = std::to_string(clients);
    const auto median = [&](const std::string &key) {
      return results.count(key) ? results[key].latency.medianUs : -1.0;
    };
    const double memory = median("shd memory/" + n), sqlite = median("shd sqlite sync=full/" + n);
    const double redis = median("redis/" + n);
    if (memory < 0 || sqlite < 0 || redis < 0) {
      std::printf("%2d clients: n/a\n", clients);
      continue;
    }
    std::printf("%2d clients: memory %.1f, sqlite - memory %.1f, redis %.1f; memory/redis %.2f\n", clients,
                memory, sqlite - memory, redis, memory / redis);
  }
}

void WritePhase(const Options &options, const std::string &server, const std::string &scratch) {
  Results results;
  std::printf("\n== writes: %.1f s per row ==\n", options.rowSeconds);
  std::printf("%-26s %7s %12s %11s %11s %8s\n", "backend", "clients", "ops/s", "median us", "p99 us",
              "errors");
  ShdRows(options, server, scratch, results);
  RedisRows(options, scratch, results);
  EtcdRows(options, scratch, results);
  PrintRatios(results);
}

}  // namespace

int main(int argc, char **argv) {
  try {
    Options options;
    for (int i = 1; i < argc; ++i) {
      std::string value;
      if (TakeOption(i, argc, argv, "--values", value)) {
        options.values = ToLong(value, 1, 10000000, "--values");
      } else if (TakeOption(i, argc, argv, "--row-seconds", value)) {
        options.rowSeconds = ToDouble(value, 0.1, 600, "--row-seconds");
      } else if (TakeOption(i, argc, argv, "--workers", value)) {
        options.workers = ToLong(value, 1, 256, "--workers");
      } else if (TakeOption(i, argc, argv, "--only", value)) {
        options.only = value;
      } else if (TakeOption(i, argc, argv, "--rows", value)) {
        options.rows = value;
      } else if (TakeOption(i, argc, argv, "--server", value)) {
        options.server = value;
      } else {
        std::fprintf(stderr,
                     "usage: store_writes [--values N] [--row-seconds S] [--workers N] [--only load|writes] "
                     "[--rows TEXT] [--server PATH]\n");
        return 2;
      }
    }
    // Looked up before the working directory changes below, since a relative --server path has its
    // meaning from the starting directory.
    const std::string server = ServerProgram(options.server);
    // On the disk, not in memory: the store's syncs are what is measured.
    CScratchFolder scratch("store");
    // Files written under relative names from here on land in the scratch folder and not where the
    // user started the program.
    if (::chdir(scratch.Path().c_str()) != 0) throw std::runtime_error("chdir failed");
    std::printf("scratch folder %s\n", scratch.Path().c_str());
    if (options.only.empty() || options.only == "load") LoadPhase(options, server, scratch.Path());
    if (options.only.empty() || options.only == "writes") WritePhase(options, server, scratch.Path());
    // Failed writes appear in the errors column but do not change the exit status; only an
    // exception gives 1 and a bad argument 2.
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "store_writes: %s\n", e.what());
    return 1;
  }
}
