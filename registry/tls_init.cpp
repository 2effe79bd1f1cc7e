/*
 * Runs soap_ssl_init under a once-flag, so concurrent callers wait for it.
 */
#include <mutex>

#include "registry/soap_setup.h"
#include "stdsoap2.h"

namespace soapsetup {

void InitTls() {
  static std::once_flag once;
  std::call_once(once, [] { soap_ssl_init(); });
}

}  // namespace soapsetup
