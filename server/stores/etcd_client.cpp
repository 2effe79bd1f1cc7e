/*
 * Talks to an etcd cluster through its JSON gateway: single requests are posted to one member
 * after another until one settles the matter, and a watch is read as a long stream of JSON lines.
 * Requests share one curl handle, the current member and the auth token, all under one mutex, so
 * they run one at a time. A watch takes that mutex only briefly and streams on a handle of its
 * own, so requests go on beside it. Both move the shared current member on when it fails, so the
 * next call starts at another one. The free functions convert keys and numbers between their JSON
 * text forms and native values.
 */
#include "server/stores/etcd_client.h"

#include <curl/curl.h>

#include <cstring>

namespace shd {

namespace {

// The index of a character is the 6-bit value it stands for. Encoding writes only these
// characters, while Base64Decode also reads '-' and '_' for 62 and 63.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// curl may deliver a body in several pieces, so each is appended. Returning any count other than
// the one received would make curl abort the transfer.
size_t Collect(char *data, size_t size, size_t count, void *target) {
  static_cast<std::string *>(target)->append(data, size * count);
  return size * count;
}

void CommonOptions(CURL *curl, const CEtcdOptions &options) {
  // Without this, curl may use signals for its timeouts, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A member that doesn't accept the connection within a second is given up, so the turn soon
  // passes to the next one.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Redirects and other schemes are never followed.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!options.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
  if (!options.certFile.empty()) curl_easy_setopt(curl, CURLOPT_SSLCERT, options.certFile.c_str());
  if (!options.keyFile.empty()) curl_easy_setopt(curl, CURLOPT_SSLKEY, options.keyFile.c_str());
}

// What one Watch call shares with its curl callbacks. It lives on Watch's stack and only borrows
// the handler and the stop flag, which must outlast the transfer.
struct WatchState {
  std::string buffer;
  const std::function<bool(const nlohmann::json &)> *onMessage = nullptr;
  const std::atomic<bool> *stop = nullptr;
  bool badMessage = false;
  bool ended = false;  // onMessage ended the stream
};

// Chunks end anywhere, so a message can be split over several calls. Only complete lines are
// parsed and the unfinished rest stays in the buffer for the next chunk. Returning 0 makes curl
// end the transfer with a write error; the flags tell Watch which reason was behind it.
size_t WatchData(char *data, size_t size, size_t count, void *target) {
  auto *state = static_cast<WatchState *>(target);
  state->buffer.append(data, size * count);
  // The gateway writes one JSON message per line.
  size_t start = 0;
  for (size_t end; (end = state->buffer.find('\n', start)) != std::string::npos; start = end + 1) {
    if (end == start) continue;
    nlohmann::json message =
        nlohmann::json::parse(state->buffer.begin() + static_cast<std::ptrdiff_t>(start),
                              state->buffer.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    if (message.is_discarded()) {
      state->badMessage = true;
      return 0;
    }
    if (!(*state->onMessage)(message)) {
      state->ended = true;
      return 0;
    }
  }
  // Done once after the loop, since `start` and `end` are offsets into the buffer while lines are
  // being read.
  state->buffer.erase(0, start);
  return size * count;
}

// curl calls this also while no data arrives, about once a second, so a quiet stream still notices
// `stop`. A non-zero result aborts the transfer.
int WatchProgress(void *target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<WatchState *>(target)->stop->load() ? 1 : 0;
}

}  // namespace

// Each digit shifts the result by four bits: "1f" with 2 digits gives 1, then 16 + 15 = 31.
// Uppercase digits are refused, so a number has just one accepted spelling. `value` is written
// only on success.
bool ParseKeyHex(const std::string &text, size_t digits, uint64_t *value) {
  if (text.size() != digits) return false;
  uint64_t result = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      return false;
    result = (result << 4) | static_cast<uint64_t>(digit);
  }
  *value = result;
  return true;
}

std::string Base64Encode(const std::string &bytes) {
  std::string out;
  // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended into the other bytes'
    // bits. "Man" gives 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    // No mask is needed here: n has 24 bits, so the shift leaves six.
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over, and the missing ones count as zero bits. "M" gives "TQ==" and
  // "Ma" gives "TWE=".
  if (i < bytes.size()) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Gathers six bits per character and puts out a byte whenever eight are there. The length isn't
// checked, so "TQ" decodes to "M" just as "TQ==" does, and leftover bits are dropped. After a
// false result `bytes` may hold what was decoded before the bad character.
bool Base64Decode(const std::string &text, std::string *bytes) {
  bytes->clear();
  bytes->reserve(text.size() / 4 * 3);
  uint32_t n = 0;
  int bits = 0;
  size_t padding = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+' || c == '-')
      v = 62;
    else if (c == '/' || c == '_')
      v = 63;
    else if (c == '=') {
      ++padding;
      continue;
    } else {
      return false;
    }
    // Padding may only stand at the end, so a data character after '=' makes the text invalid.
    if (padding > 0) return false;
    // Old bits run off the top of the unsigned value harmlessly, since only the lowest `bits` of
    // them are still to be put out.
    n = (n << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes->push_back(static_cast<char>((n >> bits) & 0xFF));
    }
  }
  return padding <= 2;
}

// Raises the last byte that can be raised and drops the 0xFF bytes after it: "a/" gives "a0", and
// "a" followed by 0xFF gives "b".
std::string PrefixEnd(const std::string &prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    unsigned char last = static_cast<unsigned char>(end.back());
    if (last < 0xFF) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // every key
}

// A string must be a decimal number to its end and fit 64 bits. Anything else gives 0, which the
// caller can't tell from a real 0.
int64_t JsonInt(const nlohmann::json &value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    char *end = nullptr;
    errno = 0;
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0 && end != text.c_str() && *end == '\0') return n;
  }
  return 0;
}

CEtcdClient::CEtcdClient(CEtcdOptions options) : m_options(std::move(options)) {
  static std::once_flag s_init;
  // curl's global setup has to come before the first handle and must run once, however many
  // clients are made.
  std::call_once(s_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CEtcdClient::~CEtcdClient() {
  if (m_curl) curl_easy_cleanup(static_cast<CURL *>(m_curl));
}

// Makes one attempt at one member and leaves retries to the caller, which must hold m_mutex
// because the handle is shared.
CEtcdClient::Reply CEtcdClient::Send(const std::string &url, const std::string &body,
                                     const std::string &token) {
  Reply reply;
  if (!m_curl) m_curl = curl_easy_init();
  CURL *curl = static_cast<CURL *>(m_curl);
  if (!curl) {
    reply.curlCode = CURLE_FAILED_INIT;
    return reply;
  }
  // Clears the previous request's options, among them the pointers to its body and reply, but
  // keeps open connections for reuse.
  curl_easy_reset(curl);
  CommonOptions(curl, m_options);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_options.requestTimeoutMs));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl doesn't copy the body here, so `body` must stay unchanged until the transfer is over.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  struct curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // Removes the Expect header, so curl doesn't hold back a larger body while waiting for a "100
  // Continue".
  headers = curl_slist_append(headers, "Expect:");
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: " + token).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  reply.curlCode = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // Connection failures are the only ones that prove the request never left.
  reply.sent = !(reply.curlCode == CURLE_COULDNT_CONNECT || reply.curlCode == CURLE_COULDNT_RESOLVE_HOST ||
                 reply.curlCode == CURLE_SSL_CONNECT_ERROR || reply.curlCode == CURLE_FAILED_INIT ||
                 reply.curlCode == CURLE_PEER_FAILED_VERIFICATION ||
                 (reply.curlCode == CURLE_OPERATION_TIMEDOUT && reply.status == 0 && [&] {
                   // A timeout alone doesn't tell whether the member got the request. With no
                   // status and no body byte uploaded it counts as not sent; once part of the body
                   // has gone out, it counts as sent.
                   curl_off_t sentBytes = 0;
                   curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &sentBytes);
                   return sentBytes == 0;
                 }()));
  return reply;
}

// The caller holds m_mutex. m_token changes only on success.
bool CEtcdClient::Authenticate(const std::string &endpoint, std::string *error) {
  nlohmann::json body = {{"name", m_options.user}, {"password", m_options.password}};
  Reply reply = Send(endpoint + "/v3/auth/authenticate", body.dump(), std::string());
  if (reply.curlCode != CURLE_OK || reply.status != 200) {
    *error = reply.curlCode != CURLE_OK
                 ? curl_easy_strerror(static_cast<CURLcode>(reply.curlCode))
                 : "authentication refused (HTTP " + std::to_string(reply.status) + ")";
    return false;
  }
  nlohmann::json answer = nlohmann::json::parse(reply.body, nullptr, false);
  if (answer.is_discarded() || !answer.contains("token") || !answer["token"].is_string()) {
    *error = "authentication answer without a token";
    return false;
  }
  m_token = answer["token"].get<std::string>();
  return true;
}

// Starts at the current member without moving it: with three members and m_current 2 it tries 2,
// 0, 1. The result is empty when no user is set or no member gave a token; Watch then sends no
// Authorization header.
std::string CEtcdClient::Token() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_options.user.empty() || !m_token.empty()) return m_token;
  std::string error;
  for (size_t i = 0; i < m_options.endpoints.size() && m_token.empty(); ++i) {
    Authenticate(m_options.endpoints[(m_current + i) % m_options.endpoints.size()], &error);
  }
  return m_token;
}

CEtcdClient::Outcome CEtcdClient::Post(const std::string &path, const nlohmann::json &body,
                                       nlohmann::json *answer, std::string *error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::string text = body.dump();
  const size_t count = m_options.endpoints.size();
  bool sentSomewhere = false;
  bool reauthenticated = false;
  // Each member gets one turn, starting with the one that served last. m_current moves only on a
  // failure, so later requests stay with a member that works.
  for (size_t tried = 0; tried < count; ++tried) {
    const std::string &endpoint = m_options.endpoints[m_current];
    if (!m_options.user.empty() && m_token.empty() && !Authenticate(endpoint, error)) {
      m_current = (m_current + 1) % count;
      continue;
    }
    Reply reply = Send(endpoint + path, text, m_token);
    if (reply.curlCode == CURLE_OK && reply.status == 200) {
      *answer = nlohmann::json::parse(reply.body, nullptr, false);
      if (!answer->is_discarded()) return kAnswered;
      *error = "unreadable answer from " + endpoint;
      // The member answered 200, so the request did arrive, but its result can't be read.
      return kUnknown;
    }
    if (reply.curlCode == CURLE_OK) {
      nlohmann::json refusal = nlohmann::json::parse(reply.body, nullptr, false);
      std::string message = "HTTP " + std::to_string(reply.status);
      if (!refusal.is_discarded() && refusal.contains("error") && refusal["error"].is_string())
        message = refusal["error"].get<std::string>();
      else if (!refusal.is_discarded() && refusal.contains("message") && refusal["message"].is_string())
        message = refusal["message"].get<std::string>();
      if (message.find("invalid auth token") != std::string::npos && !reauthenticated) {
        m_token.clear();
        reauthenticated = true;
        // Cancels the loop's increment, so the same member is asked again with a new token. At 0
        // the unsigned value wraps and the increment brings it back to 0. `reauthenticated` allows
        // this once per call, which keeps the loop finite.
        --tried;
        continue;
      }
      // Refusals for size are final (the same request would be refused by every member).
      if (message.find("too large") != std::string::npos ||
          message.find("larger than max") != std::string::npos ||
          message.find("too many operations") != std::string::npos) {
        *error = message;
        return kRefused;
      }
      // A member without a leader, or one that timed out on the proposal, may still apply it.
      if (message.find("leader") != std::string::npos ||
          message.find("too many requests") != std::string::npos ||
          message.find("timed out") != std::string::npos || message.find("timeout") != std::string::npos ||
          message.find("unavailable") != std::string::npos || reply.status >= 500) {
        *error = message;
        sentSomewhere = true;
        m_current = (m_current + 1) % count;
        continue;
      }
      *error = message;
      return kRefused;
    }
    *error = endpoint + ": " + curl_easy_strerror(static_cast<CURLcode>(reply.curlCode));
    if (reply.sent) sentSomewhere = true;
    m_current = (m_current + 1) % count;
  }
  // One member that may have received the request is enough to make the outcome unknown, even if
  // the others were unreachable.
  return sentSomewhere ? kUnknown : kNotSent;
}

// Makes one attempt at one member; after false the caller decides whether to call again. No
// overall timeout is set, as a healthy stream may stay open indefinitely.
bool CEtcdClient::Watch(const nlohmann::json &request,
                        const std::function<bool(const nlohmann::json &)> &onMessage,
                        const std::atomic<bool> &stop, std::string *error) {
  // Token locks m_mutex itself, so it has to run before the lock below is taken.
  std::string endpoint, token = Token();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    endpoint = m_options.endpoints[m_current];
  }
  CURL *curl = curl_easy_init();
  if (!curl) {
    *error = "cannot create a curl handle";
    return false;
  }
  WatchState state;
  state.onMessage = &onMessage;
  state.stop = &stop;
  const std::string body = request.dump();
  const std::string url = endpoint + "/v3/watch";
  CommonOptions(curl, m_options);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WatchData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  // curl calls the progress function only while this option is off.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, WatchProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
  struct curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: " + token).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Tested before rc, because a stream ended on purpose also reaches curl as an error from a
  // callback.
  if (stop.load() || state.ended) return true;
  if (state.badMessage) {
    *error = endpoint + ": unreadable watch message";
  } else if (rc != CURLE_OK) {
    *error = endpoint + ": " + curl_easy_strerror(rc);
  } else {
    *error = endpoint + ": watch stream ended (HTTP " + std::to_string(status) + ")";
    if (status == 401 || status == 403) {
      std::lock_guard<std::mutex> lock(m_mutex);
      // With the token gone, the next Token or Post authenticates anew.
      m_token.clear();
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Moves on only if the current member is still the one that failed. If a Post has already gone
    // from member 0 to 1, another step would pass over 1 untried.
    if (m_options.endpoints[m_current] == endpoint) m_current = (m_current + 1) % m_options.endpoints.size();
  }
  return false;
}

}  // namespace shd
