/* The public header is plain C: this file is compiled as C99 and only has to build. */
#include <stddef.h>

#include "SHDCli.h"

static void SHDC_CALL OnChange(uint32_t requestId, int32_t actionType, const char *parentPath,
                               const char *name) {
  (void)requestId;
  (void)actionType;
  (void)parentPath;
  (void)name;
}

/* Referenced from C++ so that the linker keeps this object. */
int shd_header_compiles_as_c(void) {
  NotificationCallback callback = OnChange;
  /* Type checks only: sizeof does not evaluate its operand, so nothing needs linking. */
  size_t results = sizeof(SHDC_Connect("login", "password", (uint32_t *)0)) + sizeof(SHDC_IsConnected(1));
  SHDC_WCHAR unit = 0x20AC;
  SHDC_BOOL flag = 2;
  return callback != 0 && results == sizeof(uint32_t) + 1 && unit == 0x20AC && flag == 2;
}

/* The version macros and the result names are plain constants, and the result text works in C. */
int shd_header_constants_in_c(void) {
  const char *text = SHDC_ResultText(SHDC_ERR_UNKNOWN_CALLER);
  return SHDCLI_VERSION_MAJOR >= 0 && SHDCLI_VERSION_MINOR >= 0 && SHDCLI_VERSION_PATCH >= 0 &&
         text[0] != '\0' && SHDC_OK == 0 && SHDC_SRV_LIMIT_REACHED == 118 && SHDC_SRV_STORE_ERROR == 119;
}
