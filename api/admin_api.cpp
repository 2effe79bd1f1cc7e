// Administration commands over a short-lived connection object; no caller ID, no SHDC_Init needed.
#include "api/api_frame.h"

using namespace api;

namespace {

// These numbers go unchanged to AdminCommand, so renumbering one changes what is asked of the
// connection object.
enum : int32_t { kCmdReset = 1, kCmdStop = 2, kCmdDump = 3, kCmdReload = 4 };

// Login and password are checked for every command, since they are the only identification this
// path has.
uint32_t Command(const char *login, const char *password, int32_t command, const char *param) {
  return Run([&]() -> uint32_t {
    if (!IsName(login) || !IsName(password)) return kInvalidArgument;
    // Reset and stop take no parameter: their exports pass null, which is let through here and
    // becomes an empty text below.
    if ((command == kCmdDump || command == kCmdReload) && !IsName(param)) return kInvalidArgument;
    // The unique_ptr owns the connection object for this one command and destroys it on return,
    // also when AdminCommand throws.
    std::unique_ptr<CSOAPClientWrapper> client =
        CClientManager::GetInstance().CreateTemporaryClient(login, password);
    return client->AdminCommand(command, param != nullptr ? param : "");
  });
}

}  // namespace

extern "C" {

SHDC_EXPORT uint32_t SHDC_CALL SHDC_Adm_Restart(const char *login, const char *password) {
  return Command(login, password, kCmdReset, nullptr);
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_Adm_Close(const char *login, const char *password) {
  return Command(login, password, kCmdStop, nullptr);
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_Adm_Dump(const char *login, const char *password, const char *param) {
  return Command(login, password, kCmdDump, param);
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_Adm_Reload(const char *login, const char *password, const char *param) {
  return Command(login, password, kCmdReload, param);
}

}  // extern "C"
