// Results that shd-server answers in ns:m-iResult. They start at 100 so that an application can
// tell them from the library's own codes (0 to 7), which the library passes through unchanged.
#pragma once

namespace shd {

enum ServerResult : int {
  kOk = 0,
  kNotAuthenticated = 101,  // the AuthenticationData names no open connection, or login/password differ
  kBadLogin = 102,          // ns:Connect or ns:Command with an unknown login or a wrong password
  kPathNotFound = 103,      // a directory of the path, or the named item, does not exist
  kAlreadyExists = 104,     // an item of that name exists already
  kWrongType = 105,         // the value has another type than the operation needs
  kAccessDenied = 106,      // the user lacks the right the operation needs
  kInvalidArgument = 108,   // an empty or malformed name, path, rights text, type or value text
  kNotEmpty = 109,          // delete of a non-empty directory without force
  kIndexOutOfRange = 110,   // GetSubdirByIndex / GetValueInfoByIndex past the end
  kMalformedXml = 111,      // an XML subtree document that cannot be read
  kNotAdministrator = 112,  // ns:Command by a user who is not an administrator
  kRefusedParameter = 113,  // a command parameter naming a path outside the data folder
  kFileError = 114,         // a dump or reload file that cannot be written or read
  kTooLarge = 115,          // a name, value or document above the server's limits
  kRequestNotFound = 116,   // RemoveNotificationRequest for an unknown request ID
  kInternalError = 117,     // anything else that went wrong inside the server
  kLimitReached = 118,      // too many open connections, or too many notification requests on one
  kStoreError = 119,        // a write the store could not keep (I/O error, disk full): nothing of it applied
};

// Inside the server only, never answered: a shared store's commit lost a race with another
// server; the operation is run again on the tree brought up to date.
constexpr int kConflict = -119;

}  // namespace shd
