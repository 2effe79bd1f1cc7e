// A cluster of shd-servers for a test: servers on one 3-member etcd cluster under a prefix of
// their own, each with a connected alice, and the calls the cluster tests make through them.
#pragma once

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tests/cluster/etcd_cluster.h"
#include "tests/server/service_harness.h"

namespace shd_test {

// One server of the cluster with a connected alice.
struct Instance {
  explicit Instance(const shd::CServerSettings &settings, const std::string &listener = "")
      : server(settings), id(server.Connect("alice", "alice-pw", nullptr, listener)) {}
  int Call(const std::string &element, const std::string &fields, std::string *body = nullptr) {
    HttpAnswer answer = PostSoap(server.Port(), "<ns:" + element + ">" + Auth(id, "alice", "alice-pw") +
                                                    fields + "</ns:" + element + ">");
    if (body) *body = answer.body;
    return ResultOf(answer);
  }
  int Mkdir(const std::string &parent, const std::string &name) {
    return Call("CreateDirectory",
                Text("i-sParentPath", parent) + Text("i-sDirName", name) + Text("i-sRights", ""));
  }
  int SetInt(const std::string &parent, const std::string &name, int value) {
    return Call("SetIntValue", Text("i-sParentPath", parent) + Text("i-sName", name) + "<ns:i-iValue>" +
                                   std::to_string(value) + "</ns:i-iValue>");
  }
  // The value's text, or "" when it cannot be read.
  std::string GetInt(const std::string &parent, const std::string &name) {
    std::string body;
    if (Call("GetIntValueByName", Text("i-sParentPath", parent) + Text("i-sName", name), &body) != 0)
      return "";
    return Field(body, "m-iValue");
  }
  std::string Dump() {
    std::string body;
    if (Call("GetXMLDataTreeEx", Text("i-sParentPath", "/"), &body) != 0) return "<no answer>";
    return Field(body, "m-sBuffer");
  }
  ServerUnderTest server;
  unsigned id;
};

inline std::string UniquePrefix() {
  static std::atomic<int> s_count{0};
  return "/shd-test-" + std::to_string(getpid()) + "-" + std::to_string(++s_count) + "/";
}

struct Cluster {
  CEtcdCluster etcd;
  std::string prefix = UniquePrefix();
  std::vector<std::unique_ptr<Instance>> servers;
  explicit Cluster(int count = 3, const std::string &listener = "") {
    for (int i = 0; i < count; ++i)
      servers.push_back(std::make_unique<Instance>(EtcdSettings(etcd, prefix), listener));
  }
  Instance &operator[](size_t i) { return *servers[i]; }
};

// A subtree document of `count` integer values in a directory named `name`.
inline std::string Subtree(const std::string &name, int count) {
  std::string xml = "<directory name=\"" + name + "\">";
  for (int i = 0; i < count; ++i)
    xml += "<value name=\"v" + std::to_string(i) + "\" type=\"integer\">" + std::to_string(i) + "</value>";
  return xml + "</directory>";
}

}  // namespace shd_test
