// Password hashes of the settings file and the per-connection credential.
#pragma once

#include <array>
#include <string>

namespace shd {

// Salted PBKDF2-HMAC-SHA256 in the form "pbkdf2-sha256$<iterations>$<salt-hex>$<hash-hex>".
// Stateless apart from the process key of Credential(); all functions are thread-safe.
class CPasswordHash {
 public:
  static constexpr unsigned kDefaultIterations = 600000;
  static constexpr unsigned kMinIterations = 1000;

  // A new hash line with a random 16-byte salt; empty on failure (no random source).
  static std::string Make(const std::string &password, unsigned iterations = kDefaultIterations);

  // True when the line is well-formed (known scheme, iterations >= kMinIterations, hex parts).
  static bool IsWellFormed(const std::string &line);

  // Constant-time comparison of the derived key with the stored one; false for a malformed line.
  static bool Verify(const std::string &line, const std::string &password);

  // Iterations of a well-formed line, 0 otherwise.
  static unsigned Iterations(const std::string &line);

  // Spends the time of one Verify with that many iterations on nothing, so that an unknown login
  // costs what a known one costs.
  static void DummyVerify(const std::string &password, unsigned iterations);

  // A keyed digest (HMAC-SHA256 under a random key made once per process) that lets later requests
  // of a connection be checked without running PBKDF2 again and without keeping the password.
  // Throws std::bad_alloc when it cannot be made.
  using Digest = std::array<unsigned char, 32>;
  static Digest Credential(const std::string &password);

  static bool Equal(const Digest &a, const Digest &b);
};

}  // namespace shd
