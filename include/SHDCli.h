/*
 * SHDCli: client library of the shared data registry.
 *
 * Conventions
 * - Every function except SHDC_IsConnected returns a result code:
 *     0 success, 1 allocation failure, 2 invalid argument, 3 not initialised (the connection could
 *     not be set up), 4 communication failure, 5 not available, 6 unknown caller, 7 buffer too
 *     small; any other value is the registry server's own result, passed through unchanged.
 * - A refused argument (2) changes nothing and sends nothing. Output variables that a function
 *   documents as "zeroed" are set to 0 after the argument checks, before anything else.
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
 *   SHDC_GetVersions, SHDC_Adm_*). A call that runs out of time returns 4 and logs the fault
 *   "Timeout".
 * - An answer with more than 64 attributes in one start tag (names with or without values and
 *   namespace declarations alike) is refused as soon as that tag is read, without parsing it, and
 *   so is an answer beyond 256 MiB after decompression: the call returns 4 and logs one line.
 * - fork(): the forking thread takes the library-wide lock first, so fork() waits for a call that
 *   runs on another thread (at most the bound above); the parent goes on as before. The child
 *   cannot use the library: every function returns at once without touching the parent's
 *   connections, listener or threads (5; SHDC_Init and SHDC_Close 0 and doing nothing;
 *   SHDC_IsConnected 0), and unloading the library in the child stops nothing. A child that needs
 *   the registry runs a new program (exec), which loads the library afresh.
 * - Notification callbacks run on a thread of the library, one at a time, and never while the
 *   library holds an internal lock, so a callback may call any function of this header, SHDC_Close
 *   included: a release does not wait for the thread of the callback it is called from (that
 *   thread ends when the callback returns).
 *   A notification whose request was removed before it was looked up calls nothing; removing a
 *   request does not wait for a callback of it that is already running. The texts passed to a
 *   callback are valid only during the call.
 * - Settings come from SHDCli.ini in the folder that holds the library file.
 */
#ifndef SHDCLI_H
#define SHDCLI_H

#include <stdint.h>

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

#ifdef __cplusplus
typedef char16_t SHDC_WCHAR;
extern "C" {
#else
typedef uint_least16_t SHDC_WCHAR;
#endif

/* Result code, caller ID, request ID, count, index, buffer size, value type, member type. */
typedef uint32_t SHDC_RESULT;
/* One-byte boolean: 0 false, anything else true. */
typedef unsigned char SHDC_BOOL;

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
typedef void(SHDC_CALL *RichNotificationCallback)(uint32_t requestId, int32_t actionType, const char *parentPath,
                                                  const char *name, const char *data);

/* ---- Library and connections ---------------------------------------------------------------- */

/* Counts one user of the library; starts it on first use. Always 0. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_Init(void);
/* Counts one user less; the call that brings the count to exactly 0 stops the library's threads and
   drops every connection without telling the server. It waits at most THREAD_WAITEND_NB_MS_TIMEOUT
   ms for each of the two threads (not at all for the one it is called from, in a callback) and at
   most SRV_TO for each kept-alive TLS connection it closes. The library cannot be restarted
   afterwards while it stays loaded. Always 0. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_Close(void);
/* Opens a connection; *callerId receives its caller ID (zeroed). 2 for an empty login or password,
   5 when the library is not ready (start-up failed or released), 4 also when the server hands out
   caller ID 0, else the connect result. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_Connect(const char *login, const char *password, uint32_t *callerId);
/* Closes a connection; it is forgotten locally whatever the server answers. 2, 6 or the result. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_Disconnect(uint32_t callerId);
/* 1 when the caller ID names a connection that is marked connected, else 0. Sends nothing. */
SHDC_EXPORT unsigned char SHDC_CALL SHDC_IsConnected(uint32_t callerId);
/* Writes the library's version ("a.b.c.d") and asks the server for its version over a temporary
   connection; both texts are cut to their buffers. The server buffer is left as it was when the
   exchange fails. 0, 2, or 1, 3, 4 from the exchange. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetVersions(char *libVersion, uint32_t libSize, char *srvVersion,
                                                uint32_t srvSize);

/* ---- Notification requests ----------------------------------------------------------------- */

/* Asks to be called back for changes under a namespace section; *requestId is zeroed, then set.
   2, 6, or the server's result (the callback is registered only on 0). */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_AddNotificationRequest(uint32_t callerId, const char *section,
                                                           NotificationCallback callback, uint32_t *requestId);
/* As SHDC_AddNotificationRequest, with when = 0 (always) or 1 (on change only). */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_AddNotificationRequestEx(uint32_t callerId, const char *section, int32_t when,
                                                             NotificationCallback callback, uint32_t *requestId);
/* As SHDC_AddNotificationRequestEx, asking for data with each notification; requestedData may be NULL. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_AddRichNotificationRequest(uint32_t callerId, const char *section, int32_t when,
                                                               const char *requestedData,
                                                               RichNotificationCallback callback,
                                                               uint32_t *requestId);
/* Removes one request (of any connection) on the server, then locally. 2, 6 or the result. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_RemoveNotificationRequest(uint32_t callerId, uint32_t requestId);
/* Removes every request of the connection on the server, then locally. 2, 6 or the result. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_RemoveAllNotificationRequests(uint32_t callerId);

/* ---- Directories --------------------------------------------------------------------------- */

/* Creates parentPath/dirName with a rights text (may be empty). */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_CreateDirectory(uint32_t callerId, const char *parentPath, const char *dirName,
                                                    const char *rights);
/* *exists (zeroed) := whether parentPath/dirName exists. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_DirExists(uint32_t callerId, const char *parentPath, const char *dirName,
                                              SHDC_BOOL *exists);
/* Renames a directory of parentPath. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_RenameDir(uint32_t callerId, const char *parentPath, const char *oldName,
                                              const char *newName);
/* *count := number of subdirectories of path; left as it was on failure. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetNumberOfSubdirs(uint32_t callerId, const char *path, uint32_t *count);
/* *count := number of values of path; left as it was on failure. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetNumberOfValues(uint32_t callerId, const char *path, uint32_t *count);
/* Name of the subdirectory at index; the buffer is zeroed (unless the caller is unknown) and the
   name cut to size - 1 bytes without notice: never 7. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetSubdirByIndex(uint32_t callerId, const char *path, uint32_t index,
                                                     char *name, uint32_t size);
/* Deletes parentPath/dirName; force also removes what it holds (the server decides). */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_DeleteDirectory(uint32_t callerId, const char *parentPath, const char *dirName,
                                                    SHDC_BOOL force);

/* ---- XML subtrees, dump and reload --------------------------------------------------------- */

/* XML text of the subtree under path. The buffer is zeroed (unless the caller is unknown); 7 when
   the text does not fit (length >= size). */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetXMLDataTree(uint32_t callerId, const char *path, char *buffer, uint32_t size);
/* UTF-16 form; the buffer is written only when the text fits, else left as it was (7 or failure). */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetXMLDataTree_W(uint32_t callerId, const SHDC_WCHAR *path, SHDC_WCHAR *buffer,
                                                     uint32_t size);
/* Adds an XML subtree under parentPath; the server refuses what exists. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_AddXMLDataTree(uint32_t callerId, const char *parentPath, const char *xml);
SHDC_EXPORT uint32_t SHDC_CALL SHDC_AddXMLDataTree_W(uint32_t callerId, const SHDC_WCHAR *parentPath,
                                                     const SHDC_WCHAR *xml);
/* Replaces the subtree under parentPath with an XML subtree. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetXMLDataTree(uint32_t callerId, const char *parentPath, const char *xml);
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetXMLDataTree_W(uint32_t callerId, const SHDC_WCHAR *parentPath,
                                                     const SHDC_WCHAR *xml);
/* Writes the subtree under path (with rights) to a file, each line feed as CR LF. The file is
   replaced only when everything was written: on any failure an earlier file stays as it was.
   5 when the file cannot be written or the caller is unknown, else the remote result. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_Dump(uint32_t callerId, const char *path, const char *fileName);
/* Reads a file written by SHDC_Dump (CR before LF dropped, lines of any length) and sets it as the
   subtree under path. 5 when the file cannot be read (checked first), else as SHDC_SetXMLDataTree. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_Reload(uint32_t callerId, const char *path, const char *fileName);

/* ---- Values -------------------------------------------------------------------------------- */

/* Sets a text value (may be empty). The 8-bit and _utf8 forms are the same function. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetStringValue(uint32_t callerId, const char *parentPath, const char *name,
                                                   const char *value);
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetStringValue_utf8(uint32_t callerId, const char *parentPath, const char *name,
                                                        const char *value);
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetStringValue_W(uint32_t callerId, const SHDC_WCHAR *parentPath,
                                                     const SHDC_WCHAR *name, const SHDC_WCHAR *value);
/* Reads a text value. The buffer is zeroed (unless the caller is unknown); 7 and an all-zero buffer
   when the text does not fit (length >= size). */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetStringValueByName(uint32_t callerId, const char *parentPath, const char *name,
                                                         char *buffer, uint32_t size);
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetStringValueByName_utf8(uint32_t callerId, const char *parentPath,
                                                              const char *name, char *buffer, uint32_t size);
/* UTF-16 form; the buffer is written only when the text fits, else left as it was (7 or failure). */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetStringValueByName_W(uint32_t callerId, const SHDC_WCHAR *parentPath,
                                                           const SHDC_WCHAR *name, SHDC_WCHAR *buffer,
                                                           uint32_t size);
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetIntValue(uint32_t callerId, const char *parentPath, const char *name,
                                                int32_t value);
/* *value := the integer; left as it was on failure. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetIntValueByName(uint32_t callerId, const char *parentPath, const char *name,
                                                      int32_t *value);
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetFloatValue(uint32_t callerId, const char *parentPath, const char *name,
                                                  double value);
/* *value := the float; left as it was on failure. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetFloatValueByName(uint32_t callerId, const char *parentPath, const char *name,
                                                        double *value);
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetBoolValue(uint32_t callerId, const char *parentPath, const char *name,
                                                 SHDC_BOOL value);
/* *value := 0 or 1; left as it was on failure. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetBoolValueByName(uint32_t callerId, const char *parentPath, const char *name,
                                                       SHDC_BOOL *value);
/* Sets a value of the given type (not 0) from its text form; the server converts it. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetValueAsString(uint32_t callerId, const char *parentPath, const char *name,
                                                     const char *value, uint32_t type);
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetValueAsString_utf8(uint32_t callerId, const char *parentPath, const char *name,
                                                          const char *value, uint32_t type);
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetValueAsString_W(uint32_t callerId, const SHDC_WCHAR *parentPath,
                                                       const SHDC_WCHAR *name, const SHDC_WCHAR *value,
                                                       uint32_t type);
/* Reads any value as text; *type (zeroed) := its type. The buffer is zeroed (unless the caller is
   unknown) and the text cut to size - 1 units without notice: never 7. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetValueByNameAsString(uint32_t callerId, const char *parentPath,
                                                           const char *name, uint32_t *type, char *buffer,
                                                           uint32_t size);
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetValueByNameAsString_utf8(uint32_t callerId, const char *parentPath,
                                                                const char *name, uint32_t *type, char *buffer,
                                                                uint32_t size);
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetValueByNameAsString_W(uint32_t callerId, const SHDC_WCHAR *parentPath,
                                                             const SHDC_WCHAR *name, uint32_t *type,
                                                             SHDC_WCHAR *buffer, uint32_t size);
/* Creates a value of a type (sent unchecked). */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_CreateValue(uint32_t callerId, const char *parentPath, const char *name,
                                                uint32_t type);
/* Creates a value of a type with a rights text (may be empty). */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_CreateValueEx(uint32_t callerId, const char *parentPath, const char *name,
                                                  uint32_t type, const char *rights);
SHDC_EXPORT uint32_t SHDC_CALL SHDC_DeleteValue(uint32_t callerId, const char *parentPath, const char *name);
/* *exists (zeroed) := whether the value exists. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_ValueExists(uint32_t callerId, const char *parentPath, const char *name,
                                                SHDC_BOOL *exists);
/* *type (zeroed) := the value's type. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetValueType(uint32_t callerId, const char *parentPath, const char *name,
                                                 uint32_t *type);
/* Name and type (zeroed) of the value at index; the buffer is zeroed (unless the caller is
   unknown) and the name cut to size - 1 bytes without notice. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetValueInfoByIndex(uint32_t callerId, const char *parentPath, uint32_t index,
                                                        char *name, uint32_t size, uint32_t *type);
/* Sets the rights of a member (user 0, group 1; sent unchecked) on a path; rights are exactly 6
   characters. */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetRights(uint32_t callerId, const char *parentPath, const char *memberName,
                                              uint32_t memberType, const char *memberRights);

/* ---- Administration: no connection needed ------------------------------------------------- */

/* Each sends one command with an administrator's login and password over a temporary connection.
   0, 2, 1, 3, 4, or the server's non-zero result (for example a refused login). */
SHDC_EXPORT uint32_t SHDC_CALL SHDC_Adm_Restart(const char *login, const char *password);
SHDC_EXPORT uint32_t SHDC_CALL SHDC_Adm_Close(const char *login, const char *password);
SHDC_EXPORT uint32_t SHDC_CALL SHDC_Adm_Dump(const char *login, const char *password, const char *param);
SHDC_EXPORT uint32_t SHDC_CALL SHDC_Adm_Reload(const char *login, const char *password, const char *param);

#ifdef __cplusplus
}
#endif

#endif /* SHDCLI_H */
