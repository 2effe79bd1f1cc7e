#pragma once

#include <new>
#include <type_traits>

#include "platform/platform.h"

namespace soapsetup {

template <class F>
auto WithoutSigPipe(F &&call) -> decltype(call()) {
  platform::CSigPipeGuard guard;
  return call();
}

namespace detail {

// The steps of RunCall that touch the context itself (soap_setup.cpp).
void *AllocateForCall(struct soap *soap, size_t size);  // in the call's memory; null when out of it
void EndCall(struct soap *soap);                        // the managed objects, then the rest
bool ConnectFailed(struct soap *soap);                  // the exchange could not connect
bool AnswerUsable(struct soap *soap);                   // no error, and the guard refused nothing

// Ends a call whichever way it is left.
class CCallMemory {
 public:
  explicit CCallMemory(struct soap *soap) : m_pSoap(soap) {}
  ~CCallMemory() { EndCall(m_pSoap); }
  CCallMemory(const CCallMemory &) = delete;
  CCallMemory &operator=(const CCallMemory &) = delete;

 private:
  struct soap *m_pSoap;
};

}  // namespace detail

template <class Element, class Send, class Answered, class Failed>
CallStatus RunCall(struct soap *soap, const CallLimits &limits, Send &&send, Answered &&answered,
                   Failed &&failed) {
  // The generated call sets the response's fields to their defaults before it reads the answer;
  // the response goes with the call's memory, without a destructor.
  static_assert(std::is_trivially_destructible<Element>::value, "released without a destructor");
  if (soap == nullptr) return CallStatus::kNoContext;
  detail::CCallMemory memory(soap);
  void *place = detail::AllocateForCall(soap, sizeof(Element));
  if (place == nullptr) return CallStatus::kNoResponse;
  Element *response = new (place) Element();
  for (int32_t attempts = 0;;) {
    ResetAttributeGuard(soap);
    {
      // Each attempt, from its connect to the end of the answer, ends within the time-out.
      CExchangeDeadline deadline(soap, limits.timeout);
      WithoutSigPipe([&] { return send(response); });
      deadline.ReportExpiry();
    }
    ++attempts;
    if (!detail::ConnectFailed(soap)) break;
    if (limits.pauseMs > 0) platform::SleepMs(limits.pauseMs);
    if (attempts >= limits.attempts) break;
  }
  if (!detail::AnswerUsable(soap)) {
    failed();
    return CallStatus::kFailed;
  }
  answered(*response);
  return CallStatus::kAnswered;
}

}  // namespace soapsetup
