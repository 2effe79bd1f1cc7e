// The wire tests' shared pieces (wire_operations_test.cpp, wire_texts_test.cpp): one capture
// server with a connected library copy, the fixture that runs a call and renders the request it
// sent, and the expected renderings of request elements.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/capture_server.h"
#include "fixtures/capture_session.h"
#include "fixtures/shd_library.h"
#include "fixtures/soap_xml.h"

namespace wiretest {

using shdtest::CapturedRequest;
using shdtest::CCaptureServer;
using shdtest::XmlNode;

constexpr uint32_t kCallerId = 77;
const char *const kLogin = "user";
const char *const kPassword = "secret";

// name[attribute=value,...] followed by {child;child...} or =text.
inline std::string Render(const XmlNode &node) {
  std::string out = node.name;
  if (!node.attributes.empty()) {
    out += '[';
    for (size_t i = 0; i < node.attributes.size(); ++i) {
      if (i > 0) out += ',';
      out += node.attributes[i].first + "=" + node.attributes[i].second;
    }
    out += ']';
  }
  if (!node.children.empty()) {
    out += '{';
    for (size_t i = 0; i < node.children.size(); ++i) {
      if (i > 0) out += ';';
      out += Render(node.children[i]);
    }
    out += '}';
  } else {
    out += "=" + node.text;
  }
  return out;
}

inline std::string RenderBody(const CapturedRequest &request) {
  try {
    return Render(shdtest::ReadBodyElement(request.body));
  } catch (const std::exception &e) {
    return std::string("unreadable request (") + e.what() + "): " + request.body;
  }
}

// The expected renderings.
inline std::string Typed(const std::string &name, const std::string &type, const std::string &text) {
  return name + "[xsi:type=" + type + "]=" + text;
}
inline std::string Str(const std::string &name, const std::string &text) {
  return Typed(name, "xsd:string", text);
}
inline std::string Caller(uint32_t id = kCallerId) {
  return "ns:i-CallerID[xsi:type=ns:AuthenticationData]{" +
         Typed("ns:m-uiCallerID", "xsd:unsignedInt", std::to_string(id)) + ";" + Str("ns:m-sLogin", kLogin) +
         ";" + Str("ns:m-sPassword", kPassword) + "}";
}
inline std::string Op(const std::string &name, const std::vector<std::string> &children) {
  std::string out = name + "{";
  for (size_t i = 0; i < children.size(); ++i) out += (i > 0 ? ";" : "") + children[i];
  return out + "}";
}
inline std::string Path(const std::string &text = "top") { return Str("ns:i-sParentPath", text); }
inline std::string Name(const std::string &text = "val") { return Str("ns:i-sName", text); }

inline std::string Answer(const std::string &responseElement, int result = 0) {
  return shdtest::SimpleAnswer(result, responseElement);
}

// One capture server and one library copy with caller 77 connected, shared by the tests of the
// wire_*_test.cpp files and closed when the program ends.
struct Session : shdtest::CCaptureSession {
  std::string folder = MakeTempFolder("wire");

  Session() : CCaptureSession(kLogin, kPassword, kCallerId) {}
  ~Session() {
    for (const char *name : {"dump.xml", "reload.xml", "refused.xml", "refused-reload.xml"})
      ::unlink((folder + "/" + name).c_str());
    ::rmdir(folder.c_str());
  }
};

inline Session &Wire() {
  static Session session;
  return session;
}

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Wire().connectResult, 0u);
    ASSERT_EQ(Wire().callerId, kCallerId);
  }
  CShdLibrary &Lib() { return *Wire().lib; }
  CCaptureServer &Server() { return Wire().server; }

  // Runs a call that sends exactly one request and returns that request's rendering.
  template <class Call>
  std::string SentBy(Call call, const std::string &answer, uint32_t expectedResult = 0) {
    size_t before = Server().RequestCount();
    Server().Enqueue(CCaptureServer::SoapAnswer(answer));
    EXPECT_EQ(call(), expectedResult);
    std::vector<CapturedRequest> requests = Server().Requests();
    if (requests.size() != before + 1) {
      ADD_FAILURE() << "expected one request, got " << requests.size() - before;
      return "";
    }
    return RenderBody(requests.back());
  }
  std::string LastBody() { return Server().Requests().back().body; }
};

// ---- The table of the registry functions ---------------------------------------------------------

using Call = std::function<uint32_t(CShdLibrary &, uint32_t callerId)>;

struct OperationCase {
  std::string label;
  Call call;
  std::string response;  // the response element the function must accept
  std::string request;   // expected rendering of the request element
  uint32_t unknownCallerResult = 6;
};

inline void PrintTo(const OperationCase &c, std::ostream *os) { *os << c.label; }

inline std::string FileIn(const std::string &name) { return Wire().folder + "/" + name; }

}  // namespace wiretest
