// The cost of the etcd client shd-server's cluster store uses (etcd's JSON gateway over libcurl,
// one keep-alive connection per client): puts of 256-byte values with 1, 16 and 64 clients for a
// few seconds each against the etcd member(s) given, as latency and throughput. Run beside
// `etcdctl check perf` (etcd's own gRPC client) on the same members; bench/README.md has numbers.
//   etcd_gateway http://127.0.0.1:2379[,http://...] [seconds per row]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "server/stores/etcd_client.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s endpoint[,endpoint...] [seconds]\n", argv[0]);
    return 2;
  }
  shd::CEtcdOptions options;
  std::string list = argv[1];
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) options.endpoints.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string value(256, 'x');
  std::printf("%-8s %12s %12s %12s\n", "clients", "puts/s", "mean ms", "p99 ms");
  for (int clients : {1, 16, 64}) {
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        shd::CEtcdClient client(options);
        nlohmann::json answer;
        std::string error;
        for (int i = 0; !stop.load(); ++i) {
          const nlohmann::json put = {
              {"key", shd::Base64Encode("/bench/" + std::to_string(c) + "/" + std::to_string(i % 1000))},
              {"value", shd::Base64Encode(value)}};
          const auto begin = std::chrono::steady_clock::now();
          if (client.Post("/v3/kv/put", put, &answer, &error) != shd::CEtcdClient::kAnswered) continue;
          latencies[static_cast<size_t>(c)].push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto &t : threads) t.join();
    std::vector<double> all;
    for (auto &l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    double sum = 0;
    for (double l : all) sum += l;
    const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    std::printf("%-8d %12.0f %12.3f %12.3f\n", clients, static_cast<double>(all.size()) / seconds,
                all.empty() ? 0 : sum / static_cast<double>(all.size()), p99);
  }
  return 0;
}
