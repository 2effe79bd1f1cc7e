#include "server/wire/http_pages.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "stdsoap2.h"

namespace shd {

namespace documents {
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

std::string XmlAttributeText(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A Host header that is a plain host name or address with an optional port, nothing else.
bool PlainHost(const std::string &host) {
  if (host.empty() || host.size() > 255) return false;
  size_t at = 0;
  if (host[0] == '[') {
    const size_t end = host.find(']');
    if (end == std::string::npos) return false;
    for (size_t i = 1; i < end; ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(host[i])) && host[i] != ':' && host[i] != '.')
        return false;
    }
    at = end + 1;
  } else {
    while (at < host.size() &&
           (std::isalnum(static_cast<unsigned char>(host[at])) || host[at] == '.' || host[at] == '-')) {
      ++at;
    }
    if (at == 0) return false;
  }
  if (at == host.size()) return true;
  if (host[at] != ':' || at + 1 == host.size() || host.size() - at > 6) return false;
  for (size_t i = at + 1; i < host.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(host[i]))) return false;
  }
  return true;
}

// The registry WSDL with its service address: public_url when set, else the listen address and
// port. A server listening on every address has no one address: there the request's Host header
// is taken when it is a plain host[:port], else localhost. Whatever it is, it is written escaped.
std::string Wsdl(struct soap *soap, const HttpPageSource &source, const char *document, size_t size) {
  std::string text(document, size);
  const std::string placeholder = "location=\"http://localhost:80\"";
  const size_t at = text.find(placeholder);
  if (at == std::string::npos) return text;
  std::string address = source.publicUrl;
  if (address.empty()) {
    const std::string scheme = source.tls ? "https" : "http";
    const std::string port = std::to_string(source.port);
    const std::string &listen = source.listenAddress;
    std::string host;
    if (!listen.empty() && listen != "*" && listen != "0.0.0.0") {
      host = (listen.find(':') != std::string::npos ? "[" + listen + "]" : listen) + ":" + port;
    } else {
      host = soap->endpoint;  // "http://host:port/path" from the Host header
      const size_t slashes = host.find("://");
      if (slashes != std::string::npos) host = host.substr(slashes + 3);
      host = host.substr(0, host.find('/'));
      if (!PlainHost(host)) host = "localhost:" + port;
    }
    address = scheme + "://" + host + "/";
  }
  text.replace(at, placeholder.size(), "location=\"" + XmlAttributeText(address) + "\"");
  return text;
}

// The notification WSDL: its service is each client's listener, so its address stays the
// default one of a listener on this host.
std::string NotificationWsdl() {
  std::string text(documents::kNotificationWsdl, documents::kNotificationWsdlSize);
  const std::string placeholder = "location=\"http://localhost:80\"";
  const size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), "location=\"http://localhost:55101\"");
  return text;
}

}  // namespace

int ServeHttpPage(struct soap *soap, const HttpPageSource &source) {
  const std::string path = soap->path;
  if (path == "/health") {
    const HttpPageStatus status = source.status();
    char body[512];
    std::snprintf(body, sizeof body,
                  "{\"status\":\"ok\",\"version\":%s,\"uptime_seconds\":%.0f,\"store\":%s,\"callers\":%zu,"
                  "\"connections\":%zu}\n",
                  JsonText(SHD_SERVER_VERSION).c_str(), status.uptimeSeconds, JsonText(status.store).c_str(),
                  status.callers, status.tcpConnections);
    return Send(soap, "application/json", body);
  }
  if (path == "/metrics") return Send(soap, "text/plain; version=0.0.4", source.metrics());
  if (path == "/?wsdl" || path == "/registry.wsdl")
    return Send(soap, "text/xml", Wsdl(soap, source, documents::kRegistryWsdl, documents::kRegistryWsdlSize));
  if (path == "/registry.xsd")
    return Send(soap, "text/xml", std::string(documents::kRegistryXsd, documents::kRegistryXsdSize));
  // The notification service is served by each client's listener, not here: its document keeps
  // its placeholder address, which a listener's client replaces with the listener's.
  if (path == "/notification.wsdl") return Send(soap, "text/xml", NotificationWsdl());
  if (path == "/notification.xsd")
    return Send(soap, "text/xml", std::string(documents::kNotificationXsd, documents::kNotificationXsdSize));
  return SOAP_GET_METHOD;
}

}  // namespace shd
