// tree_memory: what a large tree costs shd-server, beside Redis holding the same values. For each
// count of values (--values, default 100000 and 1000000; directories of 1000 values, half integers,
// half short strings, the same tree as store_writes' load) and each store (memory, sqlite):
//   - import: SHDC_AddXMLDataTree of the whole tree at "/" (a document without owners, so that
//     10^6 values stay below the document limit): time, the server's resident memory above the
//     same server before the import, per value, and its peak (VmHWM, reset before the call) as
//     bytes and as a multiple of the document;
//   - export: SHDC_GetXMLDataTree of "/": time and bytes;
//   - dump: SHDC_Adm_Dump to a file: time;
//   - reload: SHDC_Adm_Reload of that file: time, peak resident memory, and the resident memory
//     above the empty server per value after it (the server trims its heap after a reload, so this
//     is the tree without the pieces the import's request left in the heap);
//   - before the import, the same document refused at its first element: the peak of the request
//     alone (its copies in the connection loop, the runtime and the handler), no node built.
// Redis in the same run (Debian's redis-server, no persistence while loading): the same values
// under keys named by their paths, sent pipelined; resident memory above the empty server per key,
// its peak, the time of the load, of SAVE (its dump) and of a restart that loads that dump.
// `--server PATH` may be given twice (e.g. a build before and after a change): the rows of both
// servers are then measured in turn, count by count, so both see the same machine.
//
//   tree_memory [--values N[,N...]] [--server PATH]... [--stores memory,sqlite,etcd]
//
// store = etcd runs on a one-member etcd (etcd-server) started for the row, with the transaction
// and request limits raised so that the whole tree is one write.
//
// Nothing here judges the numbers; bench/README.md does.
#include <sys/socket.h>

#include <iostream>
#include <sstream>

#include "bench_support.h"

using namespace bench;

namespace {

const char kUser[] = "bench";
const char kPassword[] = "bench-pw";

struct Options {
  std::vector<long> values{100000, 1000000};
  std::vector<std::string> servers;
  std::vector<std::string> stores{"memory", "sqlite"};
};

std::vector<std::string> SplitComma(const std::string &text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// VmRSS and VmHWM of a process, in bytes.
void MemoryOf(pid_t pid, double *rss, double *peak) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  *rss = *peak = -1;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) *rss = 1024.0 * std::strtod(line.c_str() + 6, nullptr);
    if (line.compare(0, 6, "VmHWM:") == 0) *peak = 1024.0 * std::strtod(line.c_str() + 6, nullptr);
  }
}

// Starts a new peak: VmHWM becomes VmRSS.
void ResetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

// The value of tree value `i` (integer for even i, string for odd i) and its XML element.
std::string ValueOf(long i) { return i % 2 == 0 ? std::to_string(i) : "value number " + std::to_string(i); }

std::string TreeXml(long count) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<directory name=\"/\">\n";
  for (long d = 0; d * 1000 < count; ++d) {
    xml += "<directory name=\"d" + std::to_string(d) + "\">\n";
    for (long i = d * 1000; i < std::min(count, (d + 1) * 1000); ++i) {
      xml += "<value name=\"v" + std::to_string(i) + "\" type=\"" + (i % 2 == 0 ? "integer" : "string") +
             "\">" + ValueOf(i) + "</value>\n";
    }
    xml += "</directory>\n";
  }
  xml += "</directory>\n";
  return xml;
}

double Seconds(Clock::time_point from) { return SecondsSince(from); }

// A one-member etcd in folder/etcd with room for the whole tree in one transaction, its client URL
// in `client`; null when it does not start.
std::unique_ptr<CChildProgram> StartEtcd(const std::string &folder, std::string &client) {
  const unsigned clientPort = FreeLoopbackPort(), peerPort = FreeLoopbackPort();
  const std::string dir = folder + "/etcd";
  std::filesystem::create_directories(dir);
  client = "http://127.0.0.1:" + std::to_string(clientPort);
  const std::string peer = "http://127.0.0.1:" + std::to_string(peerPort);
  const std::vector<std::string> arguments = {"etcd",
                                              "--name",
                                              "bench",
                                              "--data-dir",
                                              dir + "/data",
                                              "--listen-client-urls",
                                              client,
                                              "--advertise-client-urls",
                                              client,
                                              "--listen-peer-urls",
                                              peer,
                                              "--initial-advertise-peer-urls",
                                              peer,
                                              "--initial-cluster",
                                              "bench=" + peer,
                                              "--max-txn-ops",
                                              "2000000",
                                              "--max-request-bytes",
                                              "1073741824",
                                              "--quota-backend-bytes",
                                              "8589934592"};
  auto etcd = std::make_unique<CChildProgram>(arguments, dir + "/etcd.log");
  bool up = false;
  for (int i = 0; i < 400 && !up && !etcd->Exited(); ++i) {
    const int fd = ConnectLoopback(clientPort);
    up = fd >= 0;
    if (fd >= 0) ::close(fd);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) etcd.reset();
  return etcd;
}

void ShdRow(const std::string &label, const std::string &server, const std::string &store, long count,
            const std::string &xml, const std::string &folder) {
  const std::vector<CBenchUser> users{{kUser, kPassword}};
  std::string lines = "store = " + store + "\nmax_request_bytes = 268435456\nworker_threads = 4\n";
  // store = etcd: a one-member etcd of its own, with room for the whole tree in one transaction.
  std::unique_ptr<CChildProgram> etcd;
  if (store == "etcd") {
    std::string client;
    etcd = StartEtcd(folder, client);
    if (!etcd) {
      std::printf("%-8s %-7s %8ld  etcd did not start (is etcd-server installed?)\n", label.c_str(),
                  store.c_str(), count);
      return;
    }
    lines +=
        "etcd_endpoints = " + client + "\netcd_max_txn_ops = 2000000\netcd_max_request_bytes = 1073741824\n";
  }
  CServerChild child(server, folder + "/server", users, lines);
  const pid_t pid = child.Pid();
  const std::string ini = "SRV_ADDR=127.0.0.1\nSRV_PORT=" + std::to_string(child.Port()) +
                          "\nWITH_SSL=0\nCOMPRESSION_LEVEL=0\nCLI_PORT=0\nCLI_KEEP_ALIVE=1\nSRV_TO=600\n";
  CLibraryCopy lib(folder + "/lib", ini);
  lib.Init();
  uint32_t caller = 0;
  if (lib.Connect(kUser, kPassword, &caller) != 0) throw std::runtime_error("connect failed");
  double rss0, peak0, rss1, peak1, rss2, peak2, rssBad, peakBad;
  MemoryOf(pid, &rss0, &peak0);
  // The request alone: the same document, refused at its first element, so that no node is built.
  std::string refused = xml;
  refused.replace(refused.find("<directory"), 10, "<directorx");
  ResetPeak(pid);
  (void)lib.AddXMLDataTree(caller, "/", refused.c_str());
  MemoryOf(pid, &rssBad, &peakBad);
  std::string().swap(refused);
  ResetPeak(pid);
  Clock::time_point t = Clock::now();
  uint32_t r = lib.AddXMLDataTree(caller, "/", xml.c_str());
  const double importS = Seconds(t);
  MemoryOf(pid, &rss1, &peak1);
  if (r != 0) {
    std::printf("%-8s %-7s %8ld  import failed: %u\n", label.c_str(), store.c_str(), count, r);
    return;
  }
  std::vector<char> buffer(xml.size() * 3 + 4096);
  t = Clock::now();
  r = lib.GetXMLDataTree(caller, "/", buffer.data(), static_cast<uint32_t>(buffer.size()));
  const double exportS = Seconds(t);
  const size_t exported = r == 0 ? std::strlen(buffer.data()) : 0;
  std::vector<char>().swap(buffer);
  t = Clock::now();
  uint32_t d = lib.Adm_Dump(kUser, kPassword, "tree.xml");
  const double dumpS = Seconds(t);
  ResetPeak(pid);
  t = Clock::now();
  uint32_t l = lib.Adm_Reload(kUser, kPassword, "tree.xml");
  const double reloadS = Seconds(t);
  MemoryOf(pid, &rss2, &peak2);
  std::printf(
      "%-8s %-7s %8ld  %4.0f B/value (%4.0f after reload)  import %5.2f s peak %6.1f MB (%4.1f x doc; "
      "request "
      "alone %6.1f MB)  export %5.2f s (%zu B%s)  dump %5.2f s%s  reload %5.2f s%s peak %6.1f MB  (rss empty "
      "%.1f "
      "MB)\n",
      label.c_str(), store.c_str(), count, (rss1 - rss0) / static_cast<double>(count),
      (rss2 - rss0) / static_cast<double>(count), importS, peak1 / 1e6,
      peak1 / static_cast<double>(xml.size()), peakBad / 1e6, exportS, exported, r == 0 ? "" : " failed",
      dumpS, d == 0 ? "" : " failed", reloadS, l == 0 ? "" : " failed", peak2 / 1e6, rss0 / 1e6);
  std::fflush(stdout);
  lib.Disconnect(caller);
  lib.Close();
}

// Sends `commands` (RESP) and reads `replies` one-line replies; false on a failure or an error reply.
bool RedisPipeline(int fd, const std::string &commands, long replies) {
  for (size_t sent = 0; sent < commands.size();) {
    ssize_t w = ::send(fd, commands.data() + sent, commands.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += static_cast<size_t>(w);
  }
  char buffer[65536];
  long lines = 0;
  bool ok = true;
  bool lineStart = true;
  while (lines < replies) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      if (lineStart && buffer[i] == '-') ok = false;
      lineStart = buffer[i] == '\n';
      if (lineStart) ++lines;
    }
  }
  return ok;
}

std::string Resp(std::initializer_list<std::string> words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const std::string &w : words) out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  return out;
}

void RedisRow(long count, const std::string &folder) {
  const std::string program = FindProgram("redis-server");
  if (program.empty()) {
    std::printf("redis    %8ld  redis-server is not installed\n", count);
    return;
  }
  double rss0, peak0, rss1, peak1;
  double loadS, saveS, restartS;
  {
    CRedisChild redis(program, folder, {"--dbfilename", "dump.rdb"});
    int fd = ConnectLoopback(redis.Port());
    if (fd < 0) throw std::runtime_error("cannot connect to redis-server");
    MemoryOf(redis.Pid(), &rss0, &peak0);
    ResetPeak(redis.Pid());
    Clock::time_point t = Clock::now();
    for (long start = 0; start < count; start += 10000) {
      std::string batch;
      const long end = std::min(count, start + 10000);
      for (long i = start; i < end; ++i)
        batch += Resp({"SET", "/d" + std::to_string(i / 1000) + "/v" + std::to_string(i), ValueOf(i)});
      if (!RedisPipeline(fd, batch, end - start)) throw std::runtime_error("redis SET failed");
    }
    loadS = Seconds(t);
    MemoryOf(redis.Pid(), &rss1, &peak1);
    t = Clock::now();
    if (!RedisPipeline(fd, Resp({"SAVE"}), 1)) throw std::runtime_error("redis SAVE failed");
    saveS = Seconds(t);
    ::close(fd);
  }
  {
    Clock::time_point t = Clock::now();
    CRedisChild redis(program, folder, {"--dbfilename", "dump.rdb"});
    int fd = ConnectLoopback(redis.Port());
    // Ready once a PING is answered with PONG (it answers -LOADING while it reads the dump).
    for (;;) {
      if (RedisPipeline(fd, Resp({"PING"}), 1)) break;
      if (Seconds(t) > 300) throw std::runtime_error("redis did not load its dump");
    }
    restartS = Seconds(t);
    ::close(fd);
  }
  std::printf(
      "redis            %8ld  %4.0f B/key                     load   %5.2f s peak %6.1f MB                   "
      "     "
      "                    SAVE   %5.2f s                                   restart with the dump %5.2f s\n",
      count, (rss1 - rss0) / static_cast<double>(count), loadS, peak1 / 1e6, saveS, restartS);
  std::fflush(stdout);
}

int Run(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--values" && i + 1 < argc) {
      options.values.clear();
      for (const std::string &v : SplitComma(argv[++i])) options.values.push_back(std::stol(v));
    } else if (arg == "--server" && i + 1 < argc) {
      options.servers.push_back(argv[++i]);
    } else if (arg == "--stores" && i + 1 < argc) {
      options.stores = SplitComma(argv[++i]);
    } else {
      throw std::runtime_error(
          "usage: tree_memory [--values N[,N...]] [--server PATH]... [--stores memory,sqlite]");
    }
  }
  if (options.servers.empty()) options.servers.push_back(ServerProgram(""));
  ::signal(SIGPIPE, SIG_IGN);
  CScratchFolder scratch("tree");
  const std::string root = scratch.Path();
  if (::chdir(root.c_str()) != 0) throw std::runtime_error("chdir failed");
  int index = 0;
  for (long count : options.values) {
    const std::string xml = TreeXml(count);
    std::printf("\n== %ld values: document %zu bytes ==\n", count, xml.size());
    for (const std::string &store : options.stores) {
      for (size_t s = 0; s < options.servers.size(); ++s) {
        const std::string label = options.servers.size() > 1 ? "server" + std::to_string(s + 1) : "shd";
        ShdRow(label, options.servers[s], store, count, xml, root + "/run-" + std::to_string(index++));
      }
    }
    RedisRow(count, root + "/redis-" + std::to_string(index++));
  }
  if (options.servers.size() > 1) {
    for (size_t s = 0; s < options.servers.size(); ++s)
      std::printf("server%zu: %s\n", s + 1, options.servers[s].c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tree_memory: %s\n", e.what());
    return 1;
  }
}
