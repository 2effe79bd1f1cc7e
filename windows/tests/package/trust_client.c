/* Connects once with the settings of the file that SHDCLI_INI names and prints SHDC_Connect's
 * result, which is also its exit code: the TLS trust tests run it with authorities planted in
 * the places a TLS library looks by default. Built against the ZIP's header and import library. */
#include <stdio.h>

#include "SHDCli.h"

int main(void) {
  uint32_t id = 0;
  uint32_t result;
  SHDC_Init();
  result = SHDC_Connect("alice", "alice-pw", &id);
  if (result == 0) SHDC_Disconnect(id);
  SHDC_Close();
  printf("%u\n", (unsigned)result);
  return (int)result;
}
