/* Connects, writes and reads a value of each type, watches a directory, disconnects.
   Every result is checked and printed with its text. Login and password: SHD_LOGIN, SHD_PASSWORD. */
#define _POSIX_C_SOURCE 200809L
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <SHDCli.h>

static atomic_int changes;

static void SHDC_CALL on_change(uint32_t request, int32_t action, const char *parent, const char *name) {
  printf("change %d of %s/%s (request %u)\n", action, parent, name, request);
  atomic_fetch_add(&changes, 1);
}

static int ok(const char *what, uint32_t result) {
  if (result != SHDC_OK) fprintf(stderr, "%s: %u, %s\n", what, result, SHDC_ResultText(result));
  return result == SHDC_OK;
}

int main(void) {
  const char *login = getenv("SHD_LOGIN"), *password = getenv("SHD_PASSWORD");
  uint32_t caller = 0, request = 0, made;
  int32_t speed = 0;
  double ratio = 0;
  SHDC_BOOL running = 0;
  char label[64];
  int good = 0;
  if (login == NULL || password == NULL) return fprintf(stderr, "set SHD_LOGIN and SHD_PASSWORD\n"), 2;
  SHDC_Init();
  if (ok("connect", SHDC_Connect(login, password, &caller))) {
    made = SHDC_CreateDirectory(caller, "/", "hello", ""); /* 104: it exists from an earlier run */
    good = (made == SHDC_SRV_ALREADY_EXISTS || ok("create /hello", made)) &&
           ok("watch", SHDC_AddNotificationRequest(caller, "/hello", on_change, &request)) &&
           ok("set label", SHDC_SetStringValue_utf8(caller, "/hello", "label", "Caf\xC3\xA9")) &&
           ok("set speed", SHDC_SetIntValue(caller, "/hello", "speed", 42)) &&
           ok("set ratio", SHDC_SetFloatValue(caller, "/hello", "ratio", 0.5)) &&
           ok("set running", SHDC_SetBoolValue(caller, "/hello", "running", 1)) &&
           ok("get label", SHDC_GetStringValueByName_utf8(caller, "/hello", "label", label, sizeof label)) &&
           ok("get speed", SHDC_GetIntValueByName(caller, "/hello", "speed", &speed)) &&
           ok("get ratio", SHDC_GetFloatValueByName(caller, "/hello", "ratio", &ratio)) &&
           ok("get running", SHDC_GetBoolValueByName(caller, "/hello", "running", &running));
    if (good) printf("label=%s speed=%d ratio=%g running=%d\n", label, speed, ratio, running);
    /* Changes arrive on a thread of the library: wait for the four, at most 20 s. */
    for (int i = 0; good && i < 2000 && atomic_load(&changes) < 4; ++i)
      nanosleep(&(struct timespec){0, 10000000}, NULL);
    if (good && atomic_load(&changes) < 4)
      good = 0, fprintf(stderr, "only %d changes arrived\n", atomic_load(&changes));
    good = ok("disconnect", SHDC_Disconnect(caller)) && good;
  }
  SHDC_Close();
  return good ? 0 : 1;
}
