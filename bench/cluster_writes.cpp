// cluster_writes: shd-server on store = etcd against etcd itself. A 3-member etcd cluster on free
// loopback ports (scratch folder, stopped at the end), then:
// - SetIntValue and GetIntValueByName through 1 and 3 shd-server instances (clients spread over
//   the instances, one private library copy each, keep-alive), with 1, 16 and 64 clients;
// - beside them, in the same run, puts and (linearizable) gets of the same size straight to the
//   members through the client the cluster store uses (etcd's JSON gateway over libcurl);
// and the ratios: our throughput and median latency over raw etcd's.
//
//   cluster_writes [--row-seconds S] [--server PATH]
//
// Nothing here judges the numbers; bench/README.md does.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

#include "bench_support.h"
#include "server/stores/etcd_client.h"

using namespace bench;

namespace {

// Compares one workload on two paths to the same three-member etcd cluster: straight through the
// etcd client, and through shd-server processes that store in it. Run starts the members, waits
// until they answer, measures the raw rows, then repeats the rows with one and with three servers.
// Timings come from RunThreadRow, and each row is printed at once and kept in a map that the
// closing ratio table reads. Setup failures throw and end in main, while a failed operation inside
// a row only adds to its error count.
const char kPassword[] = "bench-pw";

// The column widths match the heading printed in Run, so change both together. The flush makes
// each row appear when it is finished, even when the output goes to a pipe or a file.
void PrintRow(const std::string &label, int clients, const RowResult &r) {
  std::printf("%-24s %7d %10.0f %11.1f %11.1f %8ld\n", label.c_str(), clients, r.opsPerSecond,
              r.latency.medianUs, r.latency.p99Us, r.errors);
  std::fflush(stdout);
}

const int kClientCounts[] = {1, 16, 64};
constexpr int kMaxClients = 64;

// The 3 members on free loopback ports; their client URLs in clientUrls.
std::vector<std::unique_ptr<CChildProgram>> StartMembers(const std::string &scratch,
                                                         std::vector<std::string> &clientUrls) {
  std::vector<std::string> peerUrls;
  std::string initial;
  for (int i = 0; i < 3; ++i) {
    clientUrls.push_back("http://127.0.0.1:" + std::to_string(FreeLoopbackPort()));
    peerUrls.push_back("http://127.0.0.1:" + std::to_string(FreeLoopbackPort()));
    initial += (i ? "," : "") + ("m" + std::to_string(i)) + "=" + peerUrls.back();
  }
  std::vector<std::unique_ptr<CChildProgram>> members;
  for (int i = 0; i < 3; ++i) {
    const std::string dir = scratch + "/etcd-m" + std::to_string(i);
    std::filesystem::create_directories(dir);
    members.push_back(std::make_unique<CChildProgram>(
        std::vector<std::string>{
            "etcd", "--name=m" + std::to_string(i), "--data-dir=" + dir + "/data",
            "--listen-client-urls=" + clientUrls[i], "--advertise-client-urls=" + clientUrls[i],
            "--listen-peer-urls=" + peerUrls[i], "--initial-advertise-peer-urls=" + peerUrls[i],
            "--initial-cluster=" + initial, "--initial-cluster-state=new", "--max-txn-ops=100000",
            "--max-request-bytes=33554432"},
        dir + "/etcd.log"));
  }
  return members;
}

void WaitForMembers(const shd::CEtcdOptions &options) {
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    shd::CEtcdClient probe(options);
    nlohmann::json answer;
    std::string error;
    up = probe.Post("/v3/kv/range", {{"key", shd::Base64Encode("probe")}}, &answer, &error) ==
         shd::CEtcdClient::kAnswered;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!up) throw std::runtime_error("etcd did not start (is etcd-server installed?)");
}

// Raw etcd through the cluster store's client: puts, then gets, of every client count.
void RawRows(const shd::CEtcdOptions &options, double rowSeconds, std::map<std::string, RowResult> &results) {
  std::vector<std::unique_ptr<shd::CEtcdClient>> clients;
  for (int c = 0; c < kMaxClients; ++c) {
    shd::CEtcdOptions mine = options;
    std::rotate(mine.endpoints.begin(), mine.endpoints.begin() + c % 3, mine.endpoints.end());
    clients.push_back(std::make_unique<shd::CEtcdClient>(mine));
  }
  const auto key = [](int c, long i) {
    return shd::Base64Encode("/raw/c" + std::to_string(c) + "_" + std::to_string(i % 1000));
  };
  for (int count : kClientCounts) {
    RowResult r = RunThreadRow(count, rowSeconds, [&](int c, long i) {
      nlohmann::json answer;
      std::string error;
      return clients[static_cast<size_t>(c)]->Post(
                 "/v3/kv/put", {{"key", key(c, i)}, {"value", shd::Base64Encode(std::to_string(i))}}, &answer,
                 &error) == shd::CEtcdClient::kAnswered;
    });
    PrintRow("etcd put", count, r);
    results["raw set/" + std::to_string(count)] = r;
  }
  for (int count : kClientCounts) {
    RowResult r = RunThreadRow(count, rowSeconds, [&](int c, long i) {
      nlohmann::json answer;
      std::string error;
      return clients[static_cast<size_t>(c)]->Post("/v3/kv/range", {{"key", key(c, i)}}, &answer, &error) ==
             shd::CEtcdClient::kAnswered;
    });
    PrintRow("etcd get", count, r);
    results["raw get/" + std::to_string(count)] = r;
  }
}

// kMaxClients connected library copies, spread over the servers.
struct ShdClients {
  std::vector<std::unique_ptr<CLibraryCopy>> libs;
  std::vector<uint32_t> ids;
};

ShdClients ConnectClients(const std::vector<std::unique_ptr<CServerChild>> &servers,
                          const std::string &scratch, int &copyIndex) {
  ShdClients clients;
  const size_t instances = servers.size();
  for (int c = 0; c < kMaxClients; ++c) {
    const unsigned port = servers[static_cast<size_t>(c) % instances]->Port();
    const std::string ini = "SRV_ADDR=127.0.0.1\nSRV_PORT=" + std::to_string(port) +
                            "\nWITH_SSL=0\nCOMPRESSION_LEVEL=0\nCLI_PORT=0\nCLI_KEEP_ALIVE=1\n";
    clients.libs.push_back(
        std::make_unique<CLibraryCopy>(scratch + "/lib-" + std::to_string(copyIndex++), ini));
    clients.libs.back()->Init();
    uint32_t id = 0;
    if (clients.libs.back()->Connect("bench", kPassword, &id) != 0)
      throw std::runtime_error("connect failed");
    clients.ids.push_back(id);
  }
  clients.libs[0]->CreateDirectory(clients.ids[0], "/", "b", "");
  // Every instance has the directory before the clients write into it.
  for (size_t c = 0; c < instances; ++c) {
    int32_t probe = 0;
    for (int i = 0; i < 300; ++i) {
      if (clients.libs[c]->SetIntValue(clients.ids[c], "/b", "probe", 0) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    clients.libs[c]->GetIntValueByName(clients.ids[c], "/b", "probe", &probe);
  }
  return clients;
}

// Sets, then gets, of every client count through `instances` shd-server instances on the members.
void ShdRows(int instances, const std::string &server, const std::string &scratch,
             const std::vector<std::string> &clientUrls, double rowSeconds, int &copyIndex,
             std::map<std::string, RowResult> &results) {
  const std::vector<CBenchUser> users{{"bench", kPassword}};
  std::string lines =
      "store = etcd\nworker_threads = 80\netcd_max_txn_ops = 100000\netcd_max_request_bytes = "
      "33554432\netcd_prefix = /bench-" +
      std::to_string(instances) + "/\netcd_endpoints = ";
  for (size_t i = 0; i < clientUrls.size(); ++i) lines += (i ? ", " : "") + clientUrls[i];
  std::vector<std::unique_ptr<CServerChild>> servers;
  for (int s = 0; s < instances; ++s) {
    servers.push_back(std::make_unique<CServerChild>(
        server, scratch + "/shd-" + std::to_string(instances) + "-" + std::to_string(s), users, lines));
  }
  ShdClients clients = ConnectClients(servers, scratch, copyIndex);
  std::vector<std::unique_ptr<CLibraryCopy>> &libs = clients.libs;
  std::vector<uint32_t> &ids = clients.ids;
  const std::string label = "shd " + std::to_string(instances) + " instance" + (instances > 1 ? "s" : "");
  for (int count : kClientCounts) {
    RowResult r = RunThreadRow(count, rowSeconds, [&](int c, long i) {
      const std::string name = "c" + std::to_string(c) + "_" + std::to_string(i % 1000);
      return libs[static_cast<size_t>(c)]->SetIntValue(ids[static_cast<size_t>(c)], "/b", name.c_str(),
                                                       static_cast<int32_t>(i)) == 0;
    });
    PrintRow(label + " set", count, r);
    results[std::to_string(instances) + " set/" + std::to_string(count)] = r;
  }
  for (int count : kClientCounts) {
    RowResult r = RunThreadRow(count, rowSeconds, [&](int c, long i) {
      const std::string name = "c" + std::to_string(c) + "_" + std::to_string(i % 1000);
      int32_t value = 0;
      // A value this client has not set yet answers 103: still a full round trip.
      const uint32_t rc = libs[static_cast<size_t>(c)]->GetIntValueByName(ids[static_cast<size_t>(c)], "/b",
                                                                          name.c_str(), &value);
      return rc == 0 || rc == 103;
    });
    PrintRow(label + " get", count, r);
    results[std::to_string(instances) + " get/" + std::to_string(count)] = r;
  }
  for (size_t c = 0; c < libs.size(); ++c) {
    libs[c]->Disconnect(ids[c]);
    libs[c]->Close();
  }
}

void PrintRatios(std::map<std::string, RowResult> &results) {
  std::printf("\nratios: shd over raw etcd (throughput; median latency)\n");
  for (const char *op : {"set", "get"}) {
    for (int instances : {1, 3}) {
      for (int count : kClientCounts) {
        const std::string n = std::to_string(count);
        const RowResult &ours = results[std::to_string(instances) + " " + op + "/" + n];
        const RowResult &raw = results[std::string("raw ") + op + "/" + n];
        std::printf("%s, %d instance(s), %2d clients: throughput %.2f, latency %.2f\n", op, instances, count,
                    raw.opsPerSecond > 0 ? ours.opsPerSecond / raw.opsPerSecond : 0.0,
                    raw.latency.medianUs > 0 ? ours.latency.medianUs / raw.latency.medianUs : 0.0);
      }
    }
  }
}

void Run(const std::string &server, const std::string &scratch, double rowSeconds) {
  std::vector<std::string> clientUrls;
  const std::vector<std::unique_ptr<CChildProgram>> members = StartMembers(scratch, clientUrls);
  shd::CEtcdOptions options;
  options.endpoints = clientUrls;
  WaitForMembers(options);

  std::map<std::string, RowResult> results;
  std::printf("\n== %.1f s per row; 3 etcd members on loopback ==\n", rowSeconds);
  std::printf("%-24s %7s %10s %11s %11s %8s\n", "what", "clients", "ops/s", "median us", "p99 us", "errors");
  RawRows(options, rowSeconds, results);
  int copyIndex = 0;
  for (int instances : {1, 3})
    ShdRows(instances, server, scratch, clientUrls, rowSeconds, copyIndex, results);
  PrintRatios(results);
}

}  // namespace

// Returns 2 for an unknown option and 1 for a bad value or any failure later on. Catching here
// also guarantees that the stack unwinds, which stops the child processes and then removes the
// scratch folder.
int main(int argc, char **argv) {
  try {
    double rowSeconds = 3.0;
    std::string serverOption;
    for (int i = 1; i < argc; ++i) {
      std::string value;
      if (TakeOption(i, argc, argv, "--row-seconds", value)) {
        rowSeconds = ToDouble(value, 0.1, 600, "--row-seconds");
      } else if (TakeOption(i, argc, argv, "--server", value)) {
        serverOption = value;
      } else {
        std::fprintf(stderr, "usage: cluster_writes [--row-seconds S] [--server PATH]\n");
        return 2;
      }
    }
    const std::string server = ServerProgram(serverOption);
    CScratchFolder scratch("cluster");
    if (::chdir(scratch.Path().c_str()) != 0) throw std::runtime_error("chdir failed");
    std::printf("scratch folder %s\n", scratch.Path().c_str());
    Run(server, scratch.Path(), rowSeconds);
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "cluster_writes: %s\n", e.what());
    return 1;
  }
}
