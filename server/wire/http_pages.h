// The server's answers to HTTP GET on its service port: /health (a small JSON), /metrics
// (Prometheus text), and the published service documents: /?wsdl and /registry.wsdl,
// /registry.xsd, /notification.wsdl, /notification.xsd. Anything else is 405, as before.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct soap;

namespace shd {

// What /health reports.
struct HttpPageStatus {
  double uptimeSeconds = 0;
  std::string store;  // memory, sqlite or etcd: where the tree is kept
  size_t callers = 0;
  size_t tcpConnections = 0;
};

// What the pages need of the server, filled by the service for a GET.
struct HttpPageSource {
  std::string publicUrl;                   // the service address the WSDL names; empty: the listen address
  bool tls = false;                        // the address's scheme is https
  std::string listenAddress;               // "*", "0.0.0.0" or empty: every address
  unsigned port = 0;                       // the bound port
  std::function<HttpPageStatus()> status;  // for /health
  std::function<std::string()> metrics;    // the text of /metrics
};

// Serves the GET request the runtime has read on `soap` (its hook soap->fget calls this): SOAP_OK
// once an answer was sent, else the runtime's error (SOAP_GET_METHOD gives 405).
int ServeHttpPage(struct soap *soap, const HttpPageSource &source);

}  // namespace shd
