#pragma once

#include "platform/platform.h"

namespace soapsetup {

template <class F>
auto WithoutSigPipe(F &&call) -> decltype(call()) {
  platform::CSigPipeGuard guard;
  return call();
}

}  // namespace soapsetup
