/*
 * Checks a PEM file's key and certificate with OpenSSL directly, then has the gSOAP runtime load
 * the same file by name into its server context. The check comes first so that each kind of
 * failure gets its own message. The password callback shares a small record with the set-up
 * function, which tells a locked key from a missing one.
 */
#include "server/wire/tls_setup.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "stdsoap2.h"

namespace shd {

namespace {

struct PasswordSource {
  const std::string *password;
  // Set as soon as OpenSSL wants a password, which shows that the file holds an encrypted key even
  // when reading it then fails.
  bool asked = false;
};

// The password callback OpenSSL calls for an encrypted key: the configured password, or a failure
// when there is none (never a prompt on a terminal).
int GivePassword(char *buffer, int size, int, void *data) {
  auto *source = static_cast<PasswordSource *>(data);
  source->asked = true;
  if (source->password->empty()) return -1;
  const int length = static_cast<int>(source->password->size());
  // A password that does not fit the buffer fails outright; a truncated one would be reported as a
  // wrong password.
  if (length >= size) return -1;
  std::memcpy(buffer, source->password->data(), static_cast<size_t>(length));
  return length;
}

// Takes the newest entry of OpenSSL's error queue and empties the queue, so a second call in a row
// gives "no detail".
std::string OpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  std::string reason =
      code != 0 ? ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "unknown" : "no detail";
  ERR_clear_error();
  return reason;
}

}  // namespace

bool SetUpServerTls(struct soap *soap, const std::string &pemFile, const std::string &password,
                    std::string *error) {
  FILE *file = std::fopen(pemFile.c_str(), "r");
  if (file == nullptr) {
    *error = "cannot open TLS file " + pemFile + ": " + std::strerror(errno);
    return false;
  }
  // Errors left by earlier OpenSSL calls on this thread would otherwise show up as the reason
  // here.
  ERR_clear_error();
  PasswordSource source{&password};
  EVP_PKEY *key = PEM_read_PrivateKey(file, nullptr, GivePassword, &source);
  // Reading the key moved the file position past it, so the search for the certificate restarts at
  // the top; the two may stand in either order.
  std::rewind(file);
  X509 *certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  bool ok = false;
  if (key == nullptr && source.asked && password.empty()) {
    *error = "the key in " + pemFile + " is encrypted: set tls_key_password_file";
  } else if (key == nullptr && source.asked) {
    *error = "cannot decrypt the key in " + pemFile + " (wrong key password?): " + OpenSslReason();
  } else if (key == nullptr) {
    *error = "no private key in " + pemFile + ": " + OpenSslReason();
  } else if (certificate == nullptr) {
    *error = "no certificate in " + pemFile + ": " + OpenSslReason();
  } else if (X509_check_private_key(certificate, key) != 1) {
    *error = "the certificate in " + pemFile + " does not belong to its key";
  } else {
    ok = true;
  }
  // Both free functions accept null, so this one path serves every outcome above.
  EVP_PKEY_free(key);
  X509_free(certificate);
  if (!ok) return false;
  if (soap_ssl_server_context(soap, SOAP_SSL_NO_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3, pemFile.c_str(),
                              password.empty() ? nullptr : password.c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr) != SOAP_OK) {
    *error = "TLS set-up failed for " + pemFile + ": " + OpenSslReason();
    return false;
  }
  return true;
}

}  // namespace shd
