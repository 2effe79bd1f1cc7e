// The frame every exported function runs in: the API lock for the whole call, argument checks
// (kInvalidArgument), zeroed outputs, the caller look-up (kUnknownCaller), one operation of the
// connection object, and the copies into the caller's variables and buffers. Nothing escapes it:
// an exception becomes a result code.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "SHDCli.h"
#include "core/client_manager.h"
#include "platform/platform.h"
#include "registry/soap_client_wrapper.h"
#include "support/result_codes.h"

namespace api {

// The library's result codes (support/result_codes.h), as the public header names them.
using namespace results;
static_assert(kOk == SHDC_OK && kAllocation == SHDC_ERR_ALLOCATION &&
                  kInvalidArgument == SHDC_ERR_INVALID_ARGUMENT &&
                  kNotInitialised == SHDC_ERR_NOT_INITIALISED && kCommunication == SHDC_ERR_COMMUNICATION &&
                  kNotAvailable == SHDC_ERR_NOT_AVAILABLE && kUnknownCaller == SHDC_ERR_UNKNOWN_CALLER &&
                  kBufferTooSmall == SHDC_ERR_BUFFER_TOO_SMALL,
              "support/result_codes.h and SHDCli.h name the same results");

// The library-wide recursive API mutex, created during static initialisation and never destroyed,
// so that a call made while the process exits still finds it.
platform::CRecursiveMutex *ApiMutex();

// Scoped lock on the API mutex; holds nothing when given none.
class APIMutexHandler {
 public:
  explicit APIMutexHandler(platform::CRecursiveMutex *mutex) : m_hMutex(nullptr) {
    if (mutex != nullptr) {
      mutex->Lock();
      m_hMutex = mutex;
    }
  }
  virtual ~APIMutexHandler() {
    if (m_hMutex != nullptr) m_hMutex->Unlock();
  }
  APIMutexHandler(const APIMutexHandler &) = delete;
  APIMutexHandler &operator=(const APIMutexHandler &) = delete;

 private:
  platform::CRecursiveMutex *m_hMutex;
};

// A text that names something: non-null and its first unit is not zero.
inline bool IsName(const char *text) { return text != nullptr && text[0] != '\0'; }
inline bool IsName(const SHDC_WCHAR *text) { return text != nullptr && text[0] != 0; }

// Runs an exported function's body under the API lock. Allocation failures become 1; any other
// exception (none is expected) becomes 4, never a crash of the host. In the child of a fork: 5.
template <class Body>
uint32_t Run(Body &&body) noexcept {
  // The child of a fork has none of the parent's threads, and the connections are the parent's:
  // every call is answered at once, without touching anything.
  if (CClientManager::IsForkedChild()) return kNotAvailable;
  try {
    APIMutexHandler lock(ApiMutex());
    return body();
  } catch (const std::bad_alloc &) {
    return kAllocation;
  } catch (...) {
    return kCommunication;
  }
}

// Runs the body of an exported function that answers a yes or no (SHDC_IsConnected) under the
// API lock: the body's answer, and 0 on any failure (an exception, the child of a fork), so that
// no failure can read as "yes".
template <class Body>
unsigned char RunFlag(Body &&body) noexcept {
  if (CClientManager::IsForkedChild()) return 0;
  try {
    APIMutexHandler lock(ApiMutex());
    return body() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Looks the caller up and makes one call on its connection; kUnknownCaller when there is none.
template <class Call>
uint32_t WithClient(uint32_t callerId, Call &&call) {
  CSOAPClientWrapper *client = CClientManager::GetInstance().GetClient(callerId);
  if (client == nullptr) return kUnknownCaller;
  return call(*client);
}

// Silent cut: the whole buffer zeroed, then at most size - 1 units of the text.
template <class Unit, class Text>
void CopyCut(Unit *buffer, uint32_t size, const Text &text) {
  std::fill(buffer, buffer + size, Unit(0));
  size_t n = std::min<size_t>(text.size(), size - 1);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), buffer);
}

// A text that fits (length below size) and zeros over the rest of the buffer, each byte written
// once: the buffer ends as if cleared whole and then written. False, and nothing written, when
// it does not fit.
inline bool PutExactCleared(char *buffer, uint32_t size, const char *text, size_t length) {
  if (length >= size) return false;
  std::memcpy(buffer, text, length);
  std::memset(buffer + length, 0, size - length);
  return true;
}

// A text that was not written (the call failed, or it did not fit): the buffer cleared, and the
// call's result, or kBufferTooSmall for a text that did not fit.
inline uint32_t ClearedRefusal(char *buffer, uint32_t size, uint32_t result) {
  std::fill(buffer, buffer + size, '\0');
  return result != kOk ? result : kBufferTooSmall;
}

// Exact fit or 7, buffer cleared whatever the result.
inline uint32_t CopyExactCleared(char *buffer, uint32_t size, const std::string &text, uint32_t result) {
  if (result == kOk && PutExactCleared(buffer, size, text.data(), text.size())) return kOk;
  return ClearedRefusal(buffer, size, result);
}

// A _W text as the connection object takes it. SHDC_WCHAR is char16_t, or on Windows wchar_t,
// whose units are the same 16 bits there.
static_assert(sizeof(SHDC_WCHAR) == sizeof(char16_t), "SHDC_WCHAR holds one UTF-16 unit");
inline const char16_t *Utf16(const SHDC_WCHAR *text) { return reinterpret_cast<const char16_t *>(text); }

// Exact fit or 7, buffer untouched unless the text is written.
inline uint32_t CopyExactOrKeep(SHDC_WCHAR *buffer, uint32_t size, const std::u16string &text,
                                uint32_t result) {
  if (result != kOk) return result;
  if (text.size() >= size) return kBufferTooSmall;
  std::fill(buffer, buffer + size, SHDC_WCHAR(0));
  std::copy(text.begin(), text.end(), buffer);
  return kOk;
}

}  // namespace api
