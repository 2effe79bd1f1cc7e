/*
 * Makes and checks the stored password lines, and makes a fast keyed digest for repeated checks.
 * Every reader of a line goes through Parse, so IsWellFormed, Verify and Iterations accept exactly
 * the same lines, and Make, Verify and DummyVerify share the slow step, Derive. Credential takes a
 * separate path: one HMAC context per thread, all under one process key, so digests from different
 * threads can be compared, but not those of different runs.
 */
#include "server/sessions/password_hash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace shd {

namespace {

const char kScheme[] = "pbkdf2-sha256";
// Bounds the time one line can cost, and keeps the count within int for the cast in Derive.
constexpr unsigned kMaxIterations = 100000000;

std::string ToHex(const unsigned char *data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High half first: the byte 0xb7 gives "b" (11), then "7".
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes digits of either case. *out may hold the bytes decoded so far when a bad digit makes it
// return false.
bool FromHex(const std::string &hex, std::vector<unsigned char> *out) {
  if (hex.empty() || hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

struct Parsed {
  unsigned iterations = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> hash;
};

// Splits at exactly three '$'. In a line made with 600000 iterations they are at 13, 20 and 53:
// the count is the 6 characters from 14, the salt 32 digits from 21, the hash 64 digits from 54.
bool Parse(const std::string &line, Parsed *parsed) {
  size_t a = line.find('$');
  if (a == std::string::npos || line.compare(0, a, kScheme) != 0) return false;
  size_t b = line.find('$', a + 1);
  if (b == std::string::npos) return false;
  size_t c = line.find('$', b + 1);
  if (c == std::string::npos || line.find('$', c + 1) != std::string::npos) return false;
  std::string iter = line.substr(a + 1, b - a - 1);
  // At most nine digits, so the value is below 1000000000 and cannot overflow the conversion;
  // signs and spaces, which strtoul would accept, are refused.
  if (iter.empty() || iter.size() > 9 || iter.find_first_not_of("0123456789") != std::string::npos)
    return false;
  parsed->iterations = static_cast<unsigned>(std::strtoul(iter.c_str(), nullptr, 10));
  if (parsed->iterations < CPasswordHash::kMinIterations || parsed->iterations > kMaxIterations) return false;
  if (!FromHex(line.substr(b + 1, c - b - 1), &parsed->salt) || parsed->salt.size() < 8) return false;
  // The stored hash sets how many bytes Verify derives, so its length is bounded here; an empty
  // one never reaches the comparison.
  if (!FromHex(line.substr(c + 1), &parsed->hash) || parsed->hash.size() < 16 || parsed->hash.size() > 64) {
    return false;
  }
  return true;
}

bool Derive(const std::string &password, const std::vector<unsigned char> &salt, unsigned iterations,
            size_t size, std::vector<unsigned char> *out) {
  out->assign(size, 0);
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                           static_cast<int>(size), out->data()) == 1;
}

}  // namespace

std::string CPasswordHash::Make(const std::string &password, unsigned iterations) {
  // The same range as in Parse, so that a line made here can be read back.
  if (iterations < kMinIterations || iterations > kMaxIterations) return std::string();
  std::vector<unsigned char> salt(16);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return std::string();
  std::vector<unsigned char> hash;
  if (!Derive(password, salt, iterations, 32, &hash)) return std::string();
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + ToHex(salt.data(), salt.size()) +
         "$" + ToHex(hash.data(), hash.size());
}

bool CPasswordHash::IsWellFormed(const std::string &line) {
  Parsed parsed;
  return Parse(line, &parsed);
}

bool CPasswordHash::Verify(const std::string &line, const std::string &password) {
  Parsed parsed;
  if (!Parse(line, &parsed)) return false;
  std::vector<unsigned char> derived;
  // Derived with the line's own salt, count and length, so lines made with other iteration counts
  // still verify.
  if (!Derive(password, parsed.salt, parsed.iterations, parsed.hash.size(), &derived)) return false;
  return CRYPTO_memcmp(derived.data(), parsed.hash.data(), derived.size()) == 0;
}

unsigned CPasswordHash::Iterations(const std::string &line) {
  Parsed parsed;
  return Parse(line, &parsed) ? parsed.iterations : 0;
}

void CPasswordHash::DummyVerify(const std::string &password, unsigned iterations) {
  // A fixed salt of the length Make uses; the derived bytes are thrown away, only the time
  // matters.
  static const std::vector<unsigned char> salt(16, 0x5a);
  std::vector<unsigned char> derived;
  // A count outside the range, such as the 0 Iterations gives for a malformed line, costs nothing,
  // just as Verify returns early for such a line.
  if (iterations >= kMinIterations && iterations <= kMaxIterations)
    Derive(password, salt, iterations, 32, &derived);
}

namespace {

// An HMAC-SHA256 context keyed once with the process key. Each credential re-initialises it,
// which starts again from the key's prepared inner and outer states: a one-shot HMAC would look
// up the algorithm, allocate its contexts and key them again for every request. One per thread.
class CKeyedMac {
 public:
  CKeyedMac() {
    static unsigned char key[32];
    static std::once_flag once;
    // The first thread fills the key and others wait for it, so no context is keyed before the key
    // is complete.
    std::call_once(once, [] {
      if (RAND_bytes(key, sizeof key) != 1) std::abort();  // no random source: nothing can be trusted
    });
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac != nullptr) m_ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (m_ctx != nullptr && EVP_MAC_init(m_ctx, key, sizeof key, params) != 1) {
      // A context that could not be keyed is dropped, so a null m_ctx is the one sign of failure
      // Digest has to test.
      EVP_MAC_CTX_free(m_ctx);
      m_ctx = nullptr;
    }
  }
  ~CKeyedMac() { EVP_MAC_CTX_free(m_ctx); }
  CKeyedMac(const CKeyedMac &) = delete;
  CKeyedMac &operator=(const CKeyedMac &) = delete;

  // False when the digest could not be made (no memory): no credential matches then.
  bool Digest(const std::string &text, CPasswordHash::Digest *out) {
    size_t size = 0;
    // The null key keeps the one set in the constructor; this call starts a new message after the
    // previous final.
    return m_ctx != nullptr && EVP_MAC_init(m_ctx, nullptr, 0, nullptr) == 1 &&
           EVP_MAC_update(m_ctx, reinterpret_cast<const unsigned char *>(text.data()), text.size()) == 1 &&
           EVP_MAC_final(m_ctx, out->data(), &size, out->size()) == 1 && size == out->size();
  }

 private:
  EVP_MAC_CTX *m_ctx = nullptr;
};

}  // namespace

CPasswordHash::Digest CPasswordHash::Credential(const std::string &password) {
  // No lock is needed, as no two threads share a context; each is built at its thread's first
  // call.
  thread_local CKeyedMac mac;
  Digest digest{};
  // Returning the zero-filled digest instead would make any two failed calls compare equal.
  if (!mac.Digest(password, &digest)) throw std::bad_alloc();
  return digest;
}

bool CPasswordHash::Equal(const Digest &a, const Digest &b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace shd
