/*
 * Answers HTTP GET by comparing the request path with fixed strings, then sends either text built
 * from the server's current state or a document linked into the program. The registry WSDL is the
 * one document changed on the way: its placeholder address becomes the host the client asked for.
 * Answers leave through one helper that sends header and body. A path that matches nothing sends
 * nothing and gives the SOAP runtime an error code.
 */
#include "server/http_pages.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "server/registry_server.h"
#include "stdsoap2.h"

namespace shd {

namespace documents {
// The bounds of these arrays are unknown here, so sizeof cannot be used and each has its size
// beside it.
extern const char kRegistryWsdl[];
extern const size_t kRegistryWsdlSize;
extern const char kRegistryXsd[];
extern const size_t kRegistryXsdSize;
extern const char kNotificationWsdl[];
extern const size_t kNotificationWsdlSize;
extern const char kNotificationXsd[];
extern const size_t kNotificationXsdSize;
}  // namespace documents

namespace {

int Send(struct soap *soap, const char *type, const std::string &body) {
  // Type and length must be set before soap_response, which starts the answer with them.
  soap->http_content = type;
  soap->length = body.size();
  if (soap_response(soap, SOAP_FILE) != SOAP_OK || soap_send_raw(soap, body.data(), body.size()) != SOAP_OK ||
      soap_end_send(soap) != SOAP_OK) {
    return soap_closesock(soap);
  }
  return SOAP_OK;
}

std::string JsonText(const std::string &text) {
  std::string quoted = "\"";
  // Unsigned, because a UTF-8 byte held in a signed char would be negative and pass the test for
  // control characters.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

// The document with its service address set to where this request came in, so that a client
// generated from it talks to this server.
std::string Wsdl(struct soap *soap, const char *document, size_t size) {
  std::string text(document, size);
  const std::string placeholder = "location=\"http://localhost:80\"";
  const size_t at = text.find(placeholder);
  if (at != std::string::npos) {
    // Taken from the TLS setting and not from the endpoint, whose own scheme is cut off below.
    const std::string scheme = CRegistryServer::Of(soap).Settings().tlsPemFile.empty() ? "http" : "https";
    std::string host = soap->endpoint;  // "http://host:port/path" from the Host header
    size_t slashes = host.find("://");
    if (slashes != std::string::npos) host = host.substr(slashes + 3);
    // Keeps the port: "box:8080/x" becomes "box:8080". Without a slash, find gives npos and substr
    // keeps the whole text.
    host = host.substr(0, host.find('/'));
    if (host.empty()) host = "localhost";
    text.replace(at, placeholder.size(), "location=\"" + scheme + "://" + host + "/\"");
  }
  return text;
}

}  // namespace

int ServeHttpGet(struct soap *soap) {
  CRegistryServer &server = CRegistryServer::Of(soap);
  // The query is part of the compared text, so "/?wsdl" can match while "/health?x" does not.
  const std::string path = soap->path;
  if (path == "/health") {
    const CRegistryServer::Status status = server.CurrentStatus();
    char body[512];
    // The strings JsonText returns live until this call ends, so their c_str() pointers stay valid
    // for it.
    std::snprintf(body, sizeof body,
                  "{\"status\":\"ok\",\"version\":%s,\"uptime_seconds\":%.0f,\"store\":%s,\"callers\":%zu,"
                  "\"connections\":%zu}\n",
                  JsonText(SHD_SERVER_VERSION).c_str(), status.uptimeSeconds, JsonText(status.store).c_str(),
                  status.callers, status.tcpConnections);
    return Send(soap, "application/json", body);
  }
  if (path == "/metrics") return Send(soap, "text/plain; version=0.0.4", server.MetricsText());
  if (path == "/?wsdl" || path == "/registry.wsdl")
    return Send(soap, "text/xml", Wsdl(soap, documents::kRegistryWsdl, documents::kRegistryWsdlSize));
  if (path == "/registry.xsd")
    return Send(soap, "text/xml", std::string(documents::kRegistryXsd, documents::kRegistryXsdSize));
  // The notification service is served by each client's listener, not here: its document keeps
  // its placeholder address, which a listener's client replaces with the listener's.
  if (path == "/notification.wsdl")
    return Send(soap, "text/xml",
                std::string(documents::kNotificationWsdl, documents::kNotificationWsdlSize));
  if (path == "/notification.xsd")
    return Send(soap, "text/xml", std::string(documents::kNotificationXsd, documents::kNotificationXsdSize));
  return SOAP_GET_METHOD;
}

}  // namespace shd
