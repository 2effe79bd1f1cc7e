// TLS set-up of shd-server's listening context, with start-up errors that name the file and the
// reason. A key is never read with OpenSSL's terminal prompt: without a password file, an
// encrypted key is refused ("the key in FILE is encrypted: set tls_key_password_file").
#pragma once

#include <string>

struct soap;

namespace shd {

// Checks the PEM file (readable, a private key that the password opens, a certificate that
// matches it), then sets up the context as a TLS 1.2+ server with it. False with the reason.
bool SetUpServerTls(struct soap *soap, const std::string &pemFile, const std::string &password,
                    std::string *error);

}  // namespace shd
