/* A C program compiled for the MSVC ABI (clang-cl) and linked by an MSVC-compatible linker
 * (lld-link) with its default options, /SAFESEH on 32-bit x86 included, against the ZIP's
 * SHDCli.lib. It uses no C run-time library (none of MSVC's is at hand on the build machine):
 * its entry point calls the library and ends the process with the number of the first step that
 * failed, 0 when all passed. The settings come from the file that SHDCLI_INI names (plain HTTP to
 * the server that run_with_server.sh started); a notification on the library's thread reaches the
 * __cdecl callback. */
#include "SHDCli.h"

__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);

static volatile int g_notified = 0;

static void SHDC_CALL OnChange(uint32_t requestId, int32_t actionType, const char *parentPath,
                               const char *name) {
  (void)requestId;
  (void)actionType;
  if (parentPath[0] == '/' && parentPath[1] == '\0' && name[0] == 'm') g_notified = 1;
}

static unsigned int Run(void) {
  uint32_t alice = 0, bob = 0, request = 0;
  int32_t value = 0;
  int i;
  if (SHDC_Init() != 0) return 1;
  if (SHDC_Connect("alice", "alice-pw", &alice) != 0) return 2;
  if (SHDC_Connect("bob", "bob-pw", &bob) != 0) return 3;
  if (SHDC_AddNotificationRequest(bob, "/", OnChange, &request) != 0) return 4;
  if (SHDC_SetIntValue(alice, "/", "msvc", 1234567) != 0) return 5;
  if (SHDC_GetIntValueByName(bob, "/", "msvc", &value) != 0 || value != 1234567) return 6;
  for (i = 0; i < 3000 && !g_notified; ++i) Sleep(10);
  if (!g_notified) return 7;
  if (SHDC_Disconnect(alice) != 0 || SHDC_Disconnect(bob) != 0) return 8;
  if (SHDC_Close() != 0) return 9;
  return 0;
}

void __cdecl Start(void) { ExitProcess(Run()); }
