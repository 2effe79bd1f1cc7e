/*
 * SHDCli: client library of the shared data registry.
 *
 * Conventions
 * - Every function except SHDC_IsConnected returns a result code (see Results below): SHDC_OK or
 *   one of the library's SHDC_ERR_ codes; any other value is the registry server's own result,
 *   passed through unchanged.
 * - A refused argument (SHDC_ERR_INVALID_ARGUMENT) changes nothing and sends nothing. Output
 *   variables that a function documents as "zeroed" are set to 0 after the argument checks, before
 *   anything else.
 * - Texts are zero-terminated. Functions without suffix and the _utf8 forms take 8-bit texts and
 *   hand the bytes on unchanged; the _W forms take and return UTF-16 (16-bit units). Buffers
 *   belong to the caller; a size counts units of the buffer's text (bytes, or 16-bit units for
 *   _W), the terminating zero included.
 * - Booleans are one byte: 0 is false, any other value true; returned booleans are 0 or 1.
 * - All functions may be called from any thread; they are serialised by one library-wide lock.
 * - Time limits: every exchange with the registry server (TCP connect, TLS handshake, request and
 *   the whole answer) ends at SRV_TO seconds after it began, however slowly the server sends
 *   (SRV_TO 0: no limit). A call tries again only when the connection could not be made (a TCP
 *   connect that failed, or a connect or TLS handshake that ran out of time): at most
 *   max(1, CLI_RETRY) attempts, each failed one followed by a 10 ms pause. So one call holds the
 *   library-wide lock for at most max(1, CLI_RETRY) x (SRV_TO + 0.01) seconds, plus SRV_TO when
 *   it closes a kept-alive TLS connection (a failed SHDC_Connect, SHDC_Disconnect,
 *   SHDC_GetVersions, SHDC_Adm_*). A call that runs out of time returns SHDC_ERR_COMMUNICATION and
 *   logs the fault "Timeout".
 * - An answer with more than 64 attributes in one start tag (names with or without values and
 *   namespace declarations alike) is refused as soon as that tag is read, without parsing it, and
 *   so is an answer beyond 256 MiB after decompression: the call returns SHDC_ERR_COMMUNICATION
 *   and logs one line.
 * - fork(): the forking thread takes the library-wide lock first, so fork() waits for a call that
 *   runs on another thread (at most the bound above); the parent goes on as before. The child of
 *   a process that has called the library cannot use it: every function returns at once without
 *   touching the parent's connections, listener or threads (SHDC_ERR_NOT_AVAILABLE; SHDC_Init and
 *   SHDC_Close SHDC_OK and doing nothing; SHDC_IsConnected 0), and unloading the library in the
 *   child stops nothing. A child that needs the registry then runs a new program (exec), which
 *   loads the library afresh. The child of a process that has loaded the library but made no call
 *   of it yet uses it like any other process (a parent that forks its workers before its own first
 *   call).
 * - Notification callbacks run on a thread of the library, one at a time, and never while the
 *   library holds an internal lock, so a callback may call any function of this header, SHDC_Close
 *   included: a release does not wait for the thread of the callback it is called from (that
 *   thread ends when the callback returns).
 *   A notification whose request was removed before it was looked up calls nothing; removing a
 *   request does not wait for a callback of it that is already running. The texts passed to a
 *   callback are valid only during the call.
 * - Settings come from SHDCli.ini in the folder that holds the library file, read once by the
 *   first call. The environment variable SHDCLI_INI, when set and not empty, names the file to
 *   read instead (a relative name counts from the current folder at that first call; a
 *   set-user-ID program ignores the variable); a file that does not exist, there or beside the
 *   library, leaves every setting at its default.
 * - TLS trust (WITH_SSL above 0): with SSL_CA_FILE set, the registry server's certificate must
 *   chain to an authority of that PEM file and to nothing else (no system store, no default
 *   locations, no SSL_CERT_FILE or SSL_CERT_DIR). With SSL_CA_FILE empty, Linux trusts the
 *   system's CA bundle (OpenSSL's default certificate file and folder, which SSL_CERT_FILE and
 *   SSL_CERT_DIR replace); the Windows DLL trusts nothing (it does not use the Windows certificate
 *   store), so there every TLS connection needs SSL_CA_FILE.
 *
 * Results
 * - SHDC_OK to SHDC_ERR_BUFFER_TOO_SMALL below are the library's own. The common results, which
 *   every call that talks to the server can return, are SHDC_ERR_INVALID_ARGUMENT (a refused
 *   argument: nothing was sent or changed), SHDC_ERR_ALLOCATION, SHDC_ERR_NOT_INITIALISED,
 *   SHDC_ERR_COMMUNICATION, any result of the server and, for calls that take a caller ID,
 *   SHDC_ERR_UNKNOWN_CALLER. The comment of each function names only what it can return beyond
 *   them (SHDC_Init, SHDC_Close and SHDC_GetVersions say all they return).
 * - A value above SHDC_ERR_BUFFER_TOO_SMALL is the server's own result. shd-server, the reference
 *   server, answers the SHDC_SRV_ results below; with it, every call on a connection can also give
 *   SHDC_SRV_NOT_AUTHENTICATED, SHDC_SRV_INVALID_ARGUMENT, SHDC_SRV_TOO_LARGE and
 *   SHDC_SRV_INTERNAL_ERROR, the calls on the tree SHDC_SRV_ACCESS_DENIED, and the calls that
 *   change it SHDC_SRV_STORE_ERROR.
 * - SHDC_ResultText gives a short English text for any result.
 *
 * After SHDC_SRV_NOT_AUTHENTICATED
 *   The server no longer knows the caller ID: it restarted, or an administrator reset the
 *   connections. The library cannot see that, so SHDC_IsConnected still answers 1 and the
 *   caller's notification requests are gone on the server. The application calls
 *   SHDC_Disconnect on the old caller ID (which forgets it locally whatever the answer), then
 *   SHDC_Connect again, adds its notification requests again and carries on with the new ID.
 *   SHDC_ERR_COMMUNICATION means the server could not be reached at all; the caller ID may
 *   still be valid when it comes back, and a later SHDC_SRV_NOT_AUTHENTICATED then says it is
 *   not.
 *
 * Texts of the _W forms
 *   SHDC_WCHAR is a 16-bit unit on every platform: wchar_t on Windows (L"..." texts pass as they
 *   are), elsewhere char16_t in C++ and uint_least16_t in C (never wchar_t, which has 32 bits on
 *   Linux). A _W text is UTF-16, zero-terminated, and buffer sizes count 16-bit units. A character above
 * U+FFFF takes two units (a surrogate pair); an unpaired surrogate reaches the server as U+FFFD. Bindings
 * from other languages pass arrays of 16-bit integers (for example UTF-16LE bytes plus a zero unit), not the
 * platform's wide strings.
 */
#ifndef SHDCLI_H
#define SHDCLI_H

#include <stdint.h>

#include "SHDCli_version.h" /* SHDCLI_VERSION_MAJOR, SHDCLI_VERSION_MINOR, SHDCLI_VERSION_PATCH */
/*
 * The notification listener (the library's own server for change reports, on the first free port
 * from CLI_PORT on) is shared fairly among its peers: it reads the requests of all connections at
 * once without blocking and serves each whole request at once, in the order in which requests
 * became whole, so one server's notifications keep their order. Per connection: one request, no
 * keep-alive; the TLS handshake and the request headers within 2 s of the connect, the whole
 * request within 10 s and no pause over 5 s; at most 1 MiB of request after decompression; at most
 * 64 attributes in one start tag; no DOCTYPE is expanded. At most 16 connections per source address
 * and 256 in all are read at once, and 32 MiB buffered: beyond that the oldest connection of that
 * address (or of all, or the largest request) is dropped. A request that is not a SOAP envelope, is
 * not readable HTTP, is too large or floods a start tag is answered at once with a SOAP 1.1 Client
 * fault (HTTP 500). Refusals are logged at most twice per 10 s and kind. With WITH_SSL above 0 the
 * key file shd.pem is read from the current folder of the process when the library starts.
 * Received notifications wait for their callback in a queue of at most QUEUE_MAX_NOTIFICATIONS
 * (10000) entries and QUEUE_MAX_BYTES (64 MiB); above either limit a notification is answered
 * with ns:m-iResult 503 (queue full, nothing queued: send it again later) and logged at most once
 * per second; SHDC_Close logs how many were refused.
 */

#if defined(_WIN32)
#define SHDC_CALL __cdecl
#if defined(SHDCLI_BUILDING)
#define SHDC_EXPORT __declspec(dllexport)
#else
#define SHDC_EXPORT __declspec(dllimport)
#endif
#else
#define SHDC_CALL
#define SHDC_EXPORT __attribute__((visibility("default")))
#endif

/* The keyword of the header's inline function: "inline" in C++ and C99 or later, "__inline"
   otherwise (C89 and C90 compilers, older Visual C++ compilers of C, which know only that form).
   A project may define SHDC_INLINE itself before including this header. */
#ifndef SHDC_INLINE
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define SHDC_INLINE inline
#else
#define SHDC_INLINE __inline
#endif
#endif

#if defined(_WIN32)
#include <stddef.h>
typedef wchar_t SHDC_WCHAR;
#elif defined(__cplusplus)
typedef char16_t SHDC_WCHAR;
#else
typedef uint_least16_t SHDC_WCHAR;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result code, caller ID, request ID, count, index, buffer size, value type, member type. */
typedef uint32_t SHDC_RESULT;
/* One-byte boolean: 0 false, anything else true. */
typedef unsigned char SHDC_BOOL;

/* The library's results. */
#define SHDC_OK 0u                   /* success */
#define SHDC_ERR_ALLOCATION 1u       /* the SOAP runtime could not allocate an answer */
#define SHDC_ERR_INVALID_ARGUMENT 2u /* an argument was refused; nothing was sent or changed */
#define SHDC_ERR_NOT_INITIALISED 3u  /* the connection could not be set up (empty SRV_ADDR, port 0) */
#define SHDC_ERR_COMMUNICATION 4u    /* the server could not be reached or its answer not read */
#define SHDC_ERR_NOT_AVAILABLE 5u    /* the library is not ready (start-up failed or released), or a file */
#define SHDC_ERR_UNKNOWN_CALLER 6u   /* no connection has this caller ID */
#define SHDC_ERR_BUFFER_TOO_SMALL 7u /* the text does not fit into the buffer */

/* Results of shd-server, the reference registry server (server/README.md). Another server may
   answer other values; the library passes any server result through unchanged. */
#define SHDC_SRV_NOT_AUTHENTICATED 101u  /* the caller ID is not open on the server: connect again */
#define SHDC_SRV_BAD_LOGIN 102u          /* unknown login or wrong password */
#define SHDC_SRV_PATH_NOT_FOUND 103u     /* a directory of the path, or the item, does not exist */
#define SHDC_SRV_ALREADY_EXISTS 104u     /* an item of that name exists already */
#define SHDC_SRV_WRONG_TYPE 105u         /* the value has another type than the call needs */
#define SHDC_SRV_ACCESS_DENIED 106u      /* the user lacks the right the call needs */
#define SHDC_SRV_INVALID_ARGUMENT 108u   /* an empty or malformed name, path, rights text, type or text */
#define SHDC_SRV_NOT_EMPTY 109u          /* the directory is not empty and force was not given */
#define SHDC_SRV_INDEX_OUT_OF_RANGE 110u /* an index past the end */
#define SHDC_SRV_MALFORMED_XML 111u      /* an XML subtree that cannot be read */
#define SHDC_SRV_NOT_ADMINISTRATOR 112u  /* an administration command by a non-administrator */
#define SHDC_SRV_REFUSED_PARAMETER 113u  /* a command parameter naming a path outside the data folder */
#define SHDC_SRV_FILE_ERROR 114u         /* a dump or reload file that cannot be written or read */
#define SHDC_SRV_TOO_LARGE 115u          /* a name, value or document above the server's limits */
#define SHDC_SRV_REQUEST_NOT_FOUND 116u  /* no notification request has this ID */
#define SHDC_SRV_INTERNAL_ERROR 117u     /* anything else that went wrong inside the server */
#define SHDC_SRV_LIMIT_REACHED 118u      /* too many connections, or notification requests on one */
#define SHDC_SRV_STORE_ERROR 119u        /* a write the store could not keep (disk full): not applied */

/* A short English text for a result, for messages: "success", "unknown caller ID", ... A value
   that is neither the library's nor shd-server's gives "unknown result". Part of the header
   only: the library does not export it. */
static SHDC_INLINE const char *SHDC_ResultText(uint32_t result) {
  switch (result) {
    case SHDC_OK:
      return "success";
    case SHDC_ERR_ALLOCATION:
      return "allocation failure";
    case SHDC_ERR_INVALID_ARGUMENT:
      return "invalid argument";
    case SHDC_ERR_NOT_INITIALISED:
      return "connection not initialised (check SRV_ADDR and SRV_PORT)";
    case SHDC_ERR_COMMUNICATION:
      return "communication failure (server not reachable or answer unreadable)";
    case SHDC_ERR_NOT_AVAILABLE:
      return "not available (library not started or released, or file not usable)";
    case SHDC_ERR_UNKNOWN_CALLER:
      return "unknown caller ID";
    case SHDC_ERR_BUFFER_TOO_SMALL:
      return "buffer too small";
    case SHDC_SRV_NOT_AUTHENTICATED:
      return "server: caller ID not open (connect again)";
    case SHDC_SRV_BAD_LOGIN:
      return "server: unknown login or wrong password";
    case SHDC_SRV_PATH_NOT_FOUND:
      return "server: path or item not found";
    case SHDC_SRV_ALREADY_EXISTS:
      return "server: already exists";
    case SHDC_SRV_WRONG_TYPE:
      return "server: value of another type";
    case SHDC_SRV_ACCESS_DENIED:
      return "server: access denied";
    case SHDC_SRV_INVALID_ARGUMENT:
      return "server: invalid argument";
    case SHDC_SRV_NOT_EMPTY:
      return "server: directory not empty";
    case SHDC_SRV_INDEX_OUT_OF_RANGE:
      return "server: index out of range";
    case SHDC_SRV_MALFORMED_XML:
      return "server: malformed XML";
    case SHDC_SRV_NOT_ADMINISTRATOR:
      return "server: not an administrator";
    case SHDC_SRV_REFUSED_PARAMETER:
      return "server: parameter refused";
    case SHDC_SRV_FILE_ERROR:
      return "server: file error";
    case SHDC_SRV_TOO_LARGE:
      return "server: too large";
    case SHDC_SRV_REQUEST_NOT_FOUND:
      return "server: notification request not found";
    case SHDC_SRV_INTERNAL_ERROR:
      return "server: internal error";
    case SHDC_SRV_LIMIT_REACHED:
      return "server: limit reached";
    case SHDC_SRV_STORE_ERROR:
      return "server: the write could not be stored";
    default:
      return "unknown result";
  }
}

/* Value types (E-SharedDataValueType). */
#define SHDC_TYPE_UNKNOWN 0u
#define SHDC_TYPE_STRING 1u
#define SHDC_TYPE_INTEGER 2u
#define SHDC_TYPE_BOOLEAN 3u
#define SHDC_TYPE_FLOAT 4u

/* Member types of SHDC_SetRights (E-MemberType). */
#define SHDC_MEMBER_USER 0u
#define SHDC_MEMBER_GROUP 1u

/* When to notify. */
#define SHDC_NOTIFY_ALWAYS 0
#define SHDC_NOTIFY_ON_CHANGE 1

/* Action types passed to callbacks: 0 unknown, 1 created, 2 modified, 3 deleted, 4 replaced. */
#define SHDC_ACTION_UNKNOWN 0
#define SHDC_ACTION_CREATED 1
#define SHDC_ACTION_MODIFIED 2
#define SHDC_ACTION_DELETED 3
#define SHDC_ACTION_REPLACED 4

/* Called for a plain or extended request: request ID, action type, parent path, name. */
typedef void(SHDC_CALL *NotificationCallback)(uint32_t requestId, int32_t actionType, const char *parentPath,
                                              const char *name);
/* Called for a rich request: the same, then the data the server sent (empty for a plain notification). */
typedef void(SHDC_CALL *RichNotificationCallback)(uint32_t requestId, int32_t actionType,
                                                  const char *parentPath, const char *name, const char *data);

/* ---- Library and connections ---------------------------------------------------------------- */

/* Counts one user of the library; starts it on first use. Always SHDC_OK. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_Init(void);
/* Counts one user less; the call that brings the count to exactly 0 stops the library's threads and
   drops every connection without telling the server. It waits at most THREAD_WAITEND_NB_MS_TIMEOUT
   ms for each of the two threads (not at all for the one it is called from, in a callback) and at
   most SRV_TO for each kept-alive TLS connection it closes. The library cannot be restarted
   afterwards while it stays loaded. Always SHDC_OK. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_Close(void);
/* Opens a connection; *callerId receives its caller ID (zeroed). SHDC_ERR_INVALID_ARGUMENT for an
   empty login or password, SHDC_ERR_NOT_AVAILABLE when the library is not ready (start-up failed
   or released), SHDC_ERR_COMMUNICATION also when the server hands out caller ID 0, else the
   connect result. */
/* Beyond the common results: SHDC_ERR_NOT_AVAILABLE; with shd-server SHDC_SRV_BAD_LOGIN,
   SHDC_SRV_LIMIT_REACHED. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_Connect(const char *login, const char *password, uint32_t *callerId);
/* Closes a connection; it is forgotten locally whatever the server answers.
   SHDC_ERR_INVALID_ARGUMENT, SHDC_ERR_UNKNOWN_CALLER or the server's result. */
/* Beyond the common results: with shd-server SHDC_SRV_NOT_AUTHENTICATED (the ID is forgotten all
   the same). */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_Disconnect(uint32_t callerId);
/* 1 when the caller ID names a connection that is marked connected, else 0. Sends nothing. */
SHDC_EXPORT unsigned char SHDC_CALL SHDC_IsConnected(uint32_t callerId);
/* Writes the library's version ("a.b.c.d") and asks the server for its version over a temporary
   connection; both texts are cut to their buffers. The server buffer is left as it was when the
   exchange fails. SHDC_OK, SHDC_ERR_INVALID_ARGUMENT, or SHDC_ERR_ALLOCATION,
   SHDC_ERR_NOT_INITIALISED, SHDC_ERR_COMMUNICATION from the exchange. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetVersions(char *libVersion, uint32_t libSize, char *srvVersion,
                                                uint32_t srvSize);

/* ---- Notification requests ----------------------------------------------------------------- */

/* Asks to be called back for changes under a namespace section; *requestId is zeroed, then set.
   SHDC_ERR_INVALID_ARGUMENT, SHDC_ERR_UNKNOWN_CALLER, or the server's result (the callback is
   registered only on SHDC_OK). */
/* Beyond the common results: SHDC_ERR_NOT_AVAILABLE; with shd-server SHDC_SRV_PATH_NOT_FOUND,
   SHDC_SRV_LIMIT_REACHED. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_AddNotificationRequest(uint32_t callerId, const char *section,
                                                           NotificationCallback callback,
                                                           uint32_t *requestId);
/* As SHDC_AddNotificationRequest, with when = SHDC_NOTIFY_ALWAYS or SHDC_NOTIFY_ON_CHANGE. */
/* Beyond the common results: SHDC_ERR_NOT_AVAILABLE; with shd-server SHDC_SRV_PATH_NOT_FOUND,
   SHDC_SRV_LIMIT_REACHED. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_AddNotificationRequestEx(uint32_t callerId, const char *section,
                                                             int32_t when, NotificationCallback callback,
                                                             uint32_t *requestId);
/* As SHDC_AddNotificationRequestEx, asking for data with each notification; requestedData may be NULL. */
/* Beyond the common results: SHDC_ERR_NOT_AVAILABLE; with shd-server SHDC_SRV_PATH_NOT_FOUND,
   SHDC_SRV_LIMIT_REACHED, SHDC_SRV_INVALID_ARGUMENT for unknown requested data. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_AddRichNotificationRequest(uint32_t callerId, const char *section,
                                                               int32_t when, const char *requestedData,
                                                               RichNotificationCallback callback,
                                                               uint32_t *requestId);
/* Removes one request (of any connection) on the server, then locally. SHDC_ERR_INVALID_ARGUMENT,
   SHDC_ERR_UNKNOWN_CALLER or the server's result. */
/* Beyond the common results: SHDC_ERR_NOT_AVAILABLE; with shd-server SHDC_SRV_REQUEST_NOT_FOUND. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_RemoveNotificationRequest(uint32_t callerId, uint32_t requestId);
/* Removes every request of the connection on the server, then locally. SHDC_ERR_INVALID_ARGUMENT,
   SHDC_ERR_UNKNOWN_CALLER or the server's result. */
/* Beyond the common results: SHDC_ERR_NOT_AVAILABLE. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_RemoveAllNotificationRequests(uint32_t callerId);

/* ---- Directories --------------------------------------------------------------------------- */

/* Creates parentPath/dirName with a rights text (may be empty). */
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND, SHDC_SRV_ALREADY_EXISTS. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_CreateDirectory(uint32_t callerId, const char *parentPath,
                                                    const char *dirName, const char *rights);
/* *exists (zeroed) := whether parentPath/dirName exists. */
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND (the parent is missing). */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_DirExists(uint32_t callerId, const char *parentPath, const char *dirName,
                                              SHDC_BOOL *exists);
/* Renames a directory of parentPath. */
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND, SHDC_SRV_ALREADY_EXISTS. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_RenameDir(uint32_t callerId, const char *parentPath, const char *oldName,
                                              const char *newName);
/* *count := number of subdirectories of path; left as it was on failure. */
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetNumberOfSubdirs(uint32_t callerId, const char *path, uint32_t *count);
/* *count := number of values of path; left as it was on failure. */
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetNumberOfValues(uint32_t callerId, const char *path, uint32_t *count);
/* Name of the subdirectory at index; the buffer is zeroed (unless the caller is unknown) and the
   name cut to size - 1 bytes without notice: never SHDC_ERR_BUFFER_TOO_SMALL. */
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND, SHDC_SRV_INDEX_OUT_OF_RANGE. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetSubdirByIndex(uint32_t callerId, const char *path, uint32_t index,
                                                     char *name, uint32_t size);
/* Deletes parentPath/dirName; force also removes what it holds (the server decides). */
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND, SHDC_SRV_NOT_EMPTY. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_DeleteDirectory(uint32_t callerId, const char *parentPath,
                                                    const char *dirName, SHDC_BOOL force);

/* ---- XML subtrees, dump and reload --------------------------------------------------------- */

/* XML text of the subtree under path. The buffer is zeroed (unless the caller is unknown);
   SHDC_ERR_BUFFER_TOO_SMALL when the text does not fit (length >= size). */
/* Beyond the common results: SHDC_ERR_BUFFER_TOO_SMALL; with shd-server SHDC_SRV_PATH_NOT_FOUND. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetXMLDataTree(uint32_t callerId, const char *path, char *buffer,
                                                   uint32_t size);
/* UTF-16 form; the buffer is written only when the text fits, else left as it was
   (SHDC_ERR_BUFFER_TOO_SMALL or failure). */
/* Beyond the common results: SHDC_ERR_BUFFER_TOO_SMALL; with shd-server SHDC_SRV_PATH_NOT_FOUND. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetXMLDataTree_W(uint32_t callerId, const SHDC_WCHAR *path,
                                                     SHDC_WCHAR *buffer, uint32_t size);
/* Adds an XML subtree under parentPath; the server refuses what exists. */
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND, SHDC_SRV_ALREADY_EXISTS,
   SHDC_SRV_MALFORMED_XML. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_AddXMLDataTree(uint32_t callerId, const char *parentPath,
                                                   const char *xml);
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND, SHDC_SRV_ALREADY_EXISTS,
   SHDC_SRV_MALFORMED_XML. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_AddXMLDataTree_W(uint32_t callerId, const SHDC_WCHAR *parentPath,
                                                     const SHDC_WCHAR *xml);
/* Replaces the subtree under parentPath with an XML subtree. */
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND, SHDC_SRV_ALREADY_EXISTS,
   SHDC_SRV_MALFORMED_XML. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetXMLDataTree(uint32_t callerId, const char *parentPath,
                                                   const char *xml);
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND, SHDC_SRV_ALREADY_EXISTS,
   SHDC_SRV_MALFORMED_XML. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetXMLDataTree_W(uint32_t callerId, const SHDC_WCHAR *parentPath,
                                                     const SHDC_WCHAR *xml);
/* Writes the subtree under path (with rights) to a file, each line feed as CR LF. The file is
   replaced only when everything was written: on any failure an earlier file stays as it was.
   SHDC_ERR_NOT_AVAILABLE when the file cannot be written or the caller is unknown, else the
   remote result. */
/* Beyond the common results: SHDC_ERR_NOT_AVAILABLE; with shd-server SHDC_SRV_PATH_NOT_FOUND. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_Dump(uint32_t callerId, const char *path, const char *fileName);
/* Reads a file written by SHDC_Dump (CR before LF dropped, lines of any length) and sets it as the
   subtree under path. SHDC_ERR_NOT_AVAILABLE when the file cannot be read (checked first), else as
   SHDC_SetXMLDataTree. */
/* Beyond the common results: SHDC_ERR_NOT_AVAILABLE; with shd-server SHDC_SRV_PATH_NOT_FOUND,
   SHDC_SRV_ALREADY_EXISTS, SHDC_SRV_MALFORMED_XML. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_Reload(uint32_t callerId, const char *path, const char *fileName);

/* ---- Values -------------------------------------------------------------------------------- */

/* Sets a text value (may be empty). The 8-bit and _utf8 forms are the same function. */
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND, SHDC_SRV_ALREADY_EXISTS (a directory
   of that name), SHDC_SRV_WRONG_TYPE. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetStringValue(uint32_t callerId, const char *parentPath,
                                                   const char *name, const char *value);
/* Beyond the common results: as SHDC_SetStringValue. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetStringValue_utf8(uint32_t callerId, const char *parentPath,
                                                        const char *name, const char *value);
/* Beyond the common results: as SHDC_SetStringValue. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetStringValue_W(uint32_t callerId, const SHDC_WCHAR *parentPath,
                                                     const SHDC_WCHAR *name, const SHDC_WCHAR *value);
/* Reads a text value. The buffer is zeroed (unless the caller is unknown);
   SHDC_ERR_BUFFER_TOO_SMALL and an all-zero buffer when the text does not fit (length >= size). */
/* Beyond the common results: SHDC_ERR_BUFFER_TOO_SMALL; with shd-server SHDC_SRV_PATH_NOT_FOUND,
   SHDC_SRV_WRONG_TYPE. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetStringValueByName(uint32_t callerId, const char *parentPath,
                                                         const char *name, char *buffer, uint32_t size);
/* Beyond the common results: SHDC_ERR_BUFFER_TOO_SMALL; with shd-server SHDC_SRV_PATH_NOT_FOUND,
   SHDC_SRV_WRONG_TYPE. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetStringValueByName_utf8(uint32_t callerId, const char *parentPath,
                                                              const char *name, char *buffer, uint32_t size);
/* UTF-16 form; the buffer is written only when the text fits, else left as it was
   (SHDC_ERR_BUFFER_TOO_SMALL or failure). */
/* Beyond the common results: SHDC_ERR_BUFFER_TOO_SMALL; with shd-server SHDC_SRV_PATH_NOT_FOUND,
   SHDC_SRV_WRONG_TYPE. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetStringValueByName_W(uint32_t callerId, const SHDC_WCHAR *parentPath,
                                                           const SHDC_WCHAR *name, SHDC_WCHAR *buffer,
                                                           uint32_t size);
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND, SHDC_SRV_ALREADY_EXISTS,
   SHDC_SRV_WRONG_TYPE. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetIntValue(uint32_t callerId, const char *parentPath, const char *name,
                                                int32_t value);
/* *value := the integer; left as it was on failure. */
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND, SHDC_SRV_WRONG_TYPE. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetIntValueByName(uint32_t callerId, const char *parentPath,
                                                      const char *name, int32_t *value);
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND, SHDC_SRV_ALREADY_EXISTS,
   SHDC_SRV_WRONG_TYPE. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetFloatValue(uint32_t callerId, const char *parentPath, const char *name,
                                                  double value);
/* *value := the float; left as it was on failure. */
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND, SHDC_SRV_WRONG_TYPE. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetFloatValueByName(uint32_t callerId, const char *parentPath,
                                                        const char *name, double *value);
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND, SHDC_SRV_ALREADY_EXISTS,
   SHDC_SRV_WRONG_TYPE. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetBoolValue(uint32_t callerId, const char *parentPath, const char *name,
                                                 SHDC_BOOL value);
/* *value := 0 or 1; left as it was on failure. */
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND, SHDC_SRV_WRONG_TYPE. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetBoolValueByName(uint32_t callerId, const char *parentPath,
                                                       const char *name, SHDC_BOOL *value);
/* Sets a value of the given type (not SHDC_TYPE_UNKNOWN) from its text form; the server converts it. */
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND, SHDC_SRV_ALREADY_EXISTS,
   SHDC_SRV_WRONG_TYPE. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetValueAsString(uint32_t callerId, const char *parentPath,
                                                     const char *name, const char *value, uint32_t type);
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND, SHDC_SRV_ALREADY_EXISTS,
   SHDC_SRV_WRONG_TYPE. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetValueAsString_utf8(uint32_t callerId, const char *parentPath,
                                                          const char *name, const char *value, uint32_t type);
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND, SHDC_SRV_ALREADY_EXISTS,
   SHDC_SRV_WRONG_TYPE. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetValueAsString_W(uint32_t callerId, const SHDC_WCHAR *parentPath,
                                                       const SHDC_WCHAR *name, const SHDC_WCHAR *value,
                                                       uint32_t type);
/* Reads any value as text; *type (zeroed) := its type. The buffer is zeroed (unless the caller is
   unknown) and the text cut to size - 1 units without notice: never SHDC_ERR_BUFFER_TOO_SMALL. */
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetValueByNameAsString(uint32_t callerId, const char *parentPath,
                                                           const char *name, uint32_t *type, char *buffer,
                                                           uint32_t size);
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetValueByNameAsString_utf8(uint32_t callerId, const char *parentPath,
                                                                const char *name, uint32_t *type,
                                                                char *buffer, uint32_t size);
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetValueByNameAsString_W(uint32_t callerId, const SHDC_WCHAR *parentPath,
                                                             const SHDC_WCHAR *name, uint32_t *type,
                                                             SHDC_WCHAR *buffer, uint32_t size);
/* Creates a value of a type (sent unchecked). */
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND, SHDC_SRV_ALREADY_EXISTS. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_CreateValue(uint32_t callerId, const char *parentPath, const char *name,
                                                uint32_t type);
/* Creates a value of a type with a rights text (may be empty). */
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND, SHDC_SRV_ALREADY_EXISTS. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_CreateValueEx(uint32_t callerId, const char *parentPath, const char *name,
                                                  uint32_t type, const char *rights);
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_DeleteValue(uint32_t callerId, const char *parentPath, const char *name);
/* *exists (zeroed) := whether the value exists. */
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND (the parent is missing). */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_ValueExists(uint32_t callerId, const char *parentPath, const char *name,
                                                SHDC_BOOL *exists);
/* *type (zeroed) := the value's type. */
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetValueType(uint32_t callerId, const char *parentPath, const char *name,
                                                 uint32_t *type);
/* Name and type (zeroed) of the value at index; the buffer is zeroed (unless the caller is
   unknown) and the name cut to size - 1 bytes without notice. */
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND, SHDC_SRV_INDEX_OUT_OF_RANGE. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetValueInfoByIndex(uint32_t callerId, const char *parentPath,
                                                        uint32_t index, char *name, uint32_t size,
                                                        uint32_t *type);
/* Sets the rights of a member (SHDC_MEMBER_USER or SHDC_MEMBER_GROUP; sent unchecked) on a path;
   rights are exactly 6 characters. */
/* Beyond the common results: with shd-server SHDC_SRV_PATH_NOT_FOUND. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetRights(uint32_t callerId, const char *parentPath,
                                              const char *memberName, uint32_t memberType,
                                              const char *memberRights);

/* ---- Administration: no connection needed ------------------------------------------------- */

/* Each sends one command with an administrator's login and password over a temporary connection.
   SHDC_OK, SHDC_ERR_INVALID_ARGUMENT, SHDC_ERR_ALLOCATION, SHDC_ERR_NOT_INITIALISED,
   SHDC_ERR_COMMUNICATION, or the server's non-zero result (for example a refused login). */
/* Beyond the common results: with shd-server SHDC_SRV_BAD_LOGIN, SHDC_SRV_NOT_ADMINISTRATOR. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_Adm_Restart(const char *login, const char *password);
/* Beyond the common results: with shd-server SHDC_SRV_BAD_LOGIN, SHDC_SRV_NOT_ADMINISTRATOR. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_Adm_Close(const char *login, const char *password);
/* Beyond the common results: with shd-server SHDC_SRV_BAD_LOGIN, SHDC_SRV_NOT_ADMINISTRATOR,
   SHDC_SRV_REFUSED_PARAMETER, SHDC_SRV_FILE_ERROR. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_Adm_Dump(const char *login, const char *password, const char *param);
/* Beyond the common results: with shd-server SHDC_SRV_BAD_LOGIN, SHDC_SRV_NOT_ADMINISTRATOR,
   SHDC_SRV_REFUSED_PARAMETER, SHDC_SRV_FILE_ERROR. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_Adm_Reload(const char *login, const char *password, const char *param);

#ifdef __cplusplus
}
#endif

#endif /* SHDCLI_H */
