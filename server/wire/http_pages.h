// The server's answers to HTTP GET on its service port: /health (a small JSON), /metrics
// (Prometheus text), and the published service documents: /?wsdl and /registry.wsdl,
// /registry.xsd, /notification.wsdl, /notification.xsd. Anything else is 405, as before.
#pragma once

struct soap;

namespace shd {

// The runtime's GET hook (soap->fget) of a served connection: SOAP_OK once an answer was sent,
// else the runtime's error (SOAP_GET_METHOD gives 405).
int ServeHttpGet(struct soap *soap);

}  // namespace shd
