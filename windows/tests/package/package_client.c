/* A C program built against the package contents only (include/SHDCli.h and lib/SHDCli.lib):
 * it writes the settings file beside SHDCli.dll (in its own folder) for the plain or the TLS
 * server that run_with_server.sh started, connects two users, registers a notification callback,
 * changes a value and waits (at most 30 s) for the notification, then sets and reads a wide text
 * with L"..." literals (SHDC_WCHAR is wchar_t here). Exit code 0 on success; each
 * failure prints its step. Usage: package_client plain|tls */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "SHDCli.h"

static volatile LONG g_notified = 0;

static void SHDC_CALL OnChange(uint32_t requestId, int32_t actionType, const char *parentPath,
                               const char *name) {
  (void)requestId;
  (void)actionType;
  if (strcmp(parentPath, "/") == 0 && strcmp(name, "from_c") == 0) InterlockedExchange(&g_notified, 1);
}

static int Fail(const char *step, uint32_t result) {
  printf("FAILED: %s (%u)\n", step, (unsigned)result);
  return 1;
}

int main(int argc, char **argv) {
  int tls = argc > 1 && strcmp(argv[1], "tls") == 0;
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(NULL, path, MAX_PATH);
  char *slash = strrchr(path, '\\');
  if (length == 0 || slash == NULL) return Fail("own path", 0);
  strcpy(slash + 1, "SHDCli.ini");
  FILE *ini = fopen(path, "w");
  const char *port = getenv(tls ? "SHD_TLS_PORT" : "SHD_PLAIN_PORT");
  if (ini == NULL || port == NULL) return Fail("settings file", 0);
  fprintf(ini, "[SHDCli]\nSRV_ADDR=127.0.0.1\nSRV_PORT=%s\nCLI_PORT=0\nCOMPRESSION_LEVEL=1\nWITH_SSL=%d\n",
          port, tls);
  if (tls)
    fprintf(ini, "SSL_CA_FILE=%s\nSSL_KEY_PASSWORD=%s\n", getenv("SHD_CA_FILE"), getenv("SHD_KEY_PASSWORD"));
  fclose(ini);

  uint32_t result, alice = 0, bob = 0, request = 0;
  SHDC_Init();
  if ((result = SHDC_Connect("alice", "alice-pw", &alice)) != 0) return Fail("connect alice", result);
  if ((result = SHDC_Connect("bob", "bob-pw", &bob)) != 0) return Fail("connect bob", result);
  if ((result = SHDC_AddNotificationRequest(bob, "/", OnChange, &request)) != 0)
    return Fail("notification request", result);
  if ((result = SHDC_SetIntValue(alice, "/", "from_c", 42)) != 0) return Fail("set value", result);
  for (int i = 0; i < 3000 && InterlockedCompareExchange(&g_notified, 0, 0) == 0; ++i) Sleep(10);
  if (!g_notified) return Fail("notification", 0);
  int32_t value = 0;
  if ((result = SHDC_GetIntValueByName(bob, "/", "from_c", &value)) != 0 || value != 42)
    return Fail("get value", result);
  const wchar_t *wide = L"\u00e9t\u00e9 \U0001F600";
  if ((result = SHDC_SetStringValue_W(alice, L"/", L"wide_from_c", wide)) != 0)
    return Fail("set wide", result);
  SHDC_WCHAR back[32];
  if ((result = SHDC_GetStringValueByName_W(bob, L"/", L"wide_from_c", back, 32)) != 0 ||
      wcscmp(back, wide) != 0)
    return Fail("get wide", result);
  SHDC_Disconnect(alice);
  SHDC_Disconnect(bob);
  SHDC_Close();
  printf("OK %s\n", tls ? "tls" : "plain");
  return 0;
}
