/* The public header in C89 mode with pedantic errors (compilers of C without C99): it only has to
   build, and its inline function has to work in that dialect too. */
#include "SHDCli.h"

/* Referenced from C++ so that the linker keeps this object. */
int shd_header_compiles_as_c89(void) {
  const char *text = SHDC_ResultText(SHDC_ERR_BUFFER_TOO_SMALL);
  uint32_t result = SHDC_OK;
  return text[0] == 'b' && result == 0;
}
