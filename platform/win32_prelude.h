// Included first into every source of the Windows build above the platform layer (the compiler's
// -include). The SOAP runtime's header brings <windows.h>, whose macros rename functions after
// the system's character set (CreateDirectory becomes CreateDirectoryA); they would rename the
// library's own members of those names. Including the system headers here, once and before
// anything else, lets this header take those macros back for good.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#undef CreateDirectory
#endif
