// The C interface behind a small RAII class: the connection opens in the constructor and closes in
// the destructor, and a failed call throws an exception that carries the result and its text.
// Login and password: SHD_LOGIN, SHD_PASSWORD.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <SHDCli.h>

namespace shd {

// Builds a message of the form "step: number, text" and keeps the number as well, so that a
// handler can test the result without parsing the message.
class Error : public std::runtime_error {
 public:
  Error(const std::string &what, uint32_t result)
      : std::runtime_error(what + ": " + std::to_string(result) + ", " + SHDC_ResultText(result)),
        m_result(result) {}
  uint32_t Result() const { return m_result; }

 private:
  uint32_t m_result;
};

// Turns a result other than SHDC_OK into an Error. Calls with a further acceptable result test for
// that one first.
inline void Check(uint32_t result, const char *what) {
  if (result != SHDC_OK) throw Error(what, result);
}

// Ties one SHDC_Init and SHDC_Close pair and one caller number to the life of the object. It
// cannot be copied, because two destructors would then disconnect the same caller.
class Connection {
 public:
  Connection(const std::string &login, const std::string &password) {
    SHDC_Init();
    uint32_t result = SHDC_Connect(login.c_str(), password.c_str(), &m_caller);
    // When a constructor throws, the destructor of that object does not run, so SHDC_Init has to
    // be balanced here.
    if (result != SHDC_OK) {
      SHDC_Close();
      throw Error("connect", result);
    }
  }
  ~Connection() {
    // Caller 0 means that there is nothing to disconnect. The result is dropped because a
    // destructor should not throw; call Disconnect to learn of a failure.
    if (m_caller != 0) SHDC_Disconnect(m_caller);
    SHDC_Close();
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // Disconnects now and reports how it went; the destructor then has nothing left to do.
  void Disconnect() {
    // The member is cleared before the call is checked, so the destructor does not disconnect a
    // second time even when Check throws.
    uint32_t caller = m_caller;
    m_caller = 0;
    Check(SHDC_Disconnect(caller), "disconnect");
  }

  // Creates a directory; false when it exists already.
  bool CreateDirectory(const std::string &parent, const std::string &name) {
    uint32_t result = SHDC_CreateDirectory(m_caller, parent.c_str(), name.c_str(), "");
    // Expected on a second run of the program, so it is reported as false and not as an exception.
    if (result == SHDC_SRV_ALREADY_EXISTS) return false;
    Check(result, "create directory");
    return true;
  }
  uint32_t Watch(const std::string &path, NotificationCallback callback) {
    uint32_t request = 0;
    Check(SHDC_AddNotificationRequest(m_caller, path.c_str(), callback, &request), "watch");
    return request;
  }

  void Set(const std::string &path, const std::string &name, const std::string &text) {
    Check(SHDC_SetStringValue_utf8(m_caller, path.c_str(), name.c_str(), text.c_str()), "set text");
  }
  void Set(const std::string &path, const std::string &name, int32_t value) {
    Check(SHDC_SetIntValue(m_caller, path.c_str(), name.c_str(), value), "set integer");
  }
  void Set(const std::string &path, const std::string &name, double value) {
    Check(SHDC_SetFloatValue(m_caller, path.c_str(), name.c_str(), value), "set float");
  }
  // A string literal passed as the value would choose this overload, since the built-in conversion
  // from pointer to bool beats the one to std::string. Pass texts as std::string.
  void Set(const std::string &path, const std::string &name, bool value) {
    Check(SHDC_SetBoolValue(m_caller, path.c_str(), name.c_str(), value ? 1 : 0), "set boolean");
  }

  // A text of any length: the buffer grows while the library answers "buffer too small".
  std::string GetText(const std::string &path, const std::string &name) {
    // The size goes 256, 1024, 4096 and so on, since continue runs the resize in the loop header.
    // At 64 MiB, reached exactly after nine steps, the loop stops growing and "buffer too small"
    // is thrown like other errors.
    for (std::vector<char> buffer(256);; buffer.resize(buffer.size() * 4)) {
      uint32_t result = SHDC_GetStringValueByName_utf8(m_caller, path.c_str(), name.c_str(), buffer.data(),
                                                       static_cast<uint32_t>(buffer.size()));
      if (result == SHDC_ERR_BUFFER_TOO_SMALL && buffer.size() < (64u << 20)) continue;
      Check(result, "get text");
      // Copies up to the first null character, so the unused rest of the buffer is left out.
      return buffer.data();
    }
  }
  int32_t GetInt(const std::string &path, const std::string &name) {
    int32_t value = 0;
    Check(SHDC_GetIntValueByName(m_caller, path.c_str(), name.c_str(), &value), "get integer");
    return value;
  }
  double GetFloat(const std::string &path, const std::string &name) {
    double value = 0;
    Check(SHDC_GetFloatValueByName(m_caller, path.c_str(), name.c_str(), &value), "get float");
    return value;
  }
  bool GetBool(const std::string &path, const std::string &name) {
    SHDC_BOOL value = 0;
    Check(SHDC_GetBoolValueByName(m_caller, path.c_str(), name.c_str(), &value), "get boolean");
    return value != 0;
  }

 private:
  uint32_t m_caller = 0;
};

}  // namespace shd

namespace {

// Written by the callback on a thread of the library and read by main, hence atomic.
std::atomic<int> g_changes{0};

void SHDC_CALL OnChange(uint32_t request, int32_t action, const char *parent, const char *name) {
  std::printf("change %d of %s/%s (request %u)\n", action, parent, name, request);
  ++g_changes;
}

}  // namespace

int main() {
  const char *login = std::getenv("SHD_LOGIN");
  const char *password = std::getenv("SHD_PASSWORD");
  if (login == nullptr || password == nullptr) {
    std::fprintf(stderr, "set SHD_LOGIN and SHD_PASSWORD\n");
    return 2;
  }
  try {
    // The object lives inside the try block, so after an exception the connection is closed before
    // the outer handler prints the message.
    shd::Connection registry(login, password);
    registry.CreateDirectory("/", "hello-cpp");
    // Watching starts before the four Set calls, so that each of them can be counted by the wait
    // below.
    registry.Watch("/hello-cpp", OnChange);
    // The explicit std::string selects the text overload; the bare literal would be stored as a
    // boolean.
    registry.Set("/hello-cpp", "label", std::string("Caf\xC3\xA9"));
    registry.Set("/hello-cpp", "speed", int32_t{42});
    registry.Set("/hello-cpp", "ratio", 0.5);
    registry.Set("/hello-cpp", "running", true);
    std::printf("label=%s speed=%d ratio=%g running=%d\n", registry.GetText("/hello-cpp", "label").c_str(),
                registry.GetInt("/hello-cpp", "speed"), registry.GetFloat("/hello-cpp", "ratio"),
                registry.GetBool("/hello-cpp", "running") ? 1 : 0);
    // Changes arrive on a thread of the library: wait for the four, at most 20 s.
    for (int i = 0; i < 2000 && g_changes < 4; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (g_changes < 4)
      throw std::runtime_error("only " + std::to_string(g_changes.load()) + " changes arrived");
    // Shows the error path on purpose. The inner handler takes only shd::Error, and the program
    // then carries on with the same connection.
    try {
      registry.GetInt("/hello-cpp", "label");  // a text, not an integer
    } catch (const shd::Error &e) {
      std::printf("as expected: %s\n", e.what());
    }
    // Called explicitly so that a failed disconnect leads to exit status 1; the destructor would
    // pass over it silently.
    registry.Disconnect();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
