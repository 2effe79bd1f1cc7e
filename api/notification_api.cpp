// The five notification request functions; the client manager makes the remote call and then
// changes the request table.
#include "api/api_frame.h"

using namespace api;

extern "C" {

// Callers must look at the result before the ID: in a forked child Run answers kNotAvailable
// without entering the body, so *requestId keeps whatever it held.
SHDC_EXPORT uint32_t SHDC_CALL SHDC_AddNotificationRequest(uint32_t callerId, const char *section,
                                                           NotificationCallback callback,
                                                           uint32_t *requestId) {
  return Run([&]() -> uint32_t {
    // Checked before the first write through requestId, so a refused call leaves the caller's
    // variable as it was.
    if (callerId == 0 || !IsName(section) || callback == nullptr || requestId == nullptr)
      return kInvalidArgument;
    *requestId = 0;
    // The caller ID goes to the manager as it is, without WithClient, so the answer for an unknown
    // caller is the manager's to give.
    return CClientManager::GetInstance().AddNotificationRequest(callerId, section, callback, *requestId);
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_AddNotificationRequestEx(uint32_t callerId, const char *section,
                                                             int32_t when, NotificationCallback callback,
                                                             uint32_t *requestId) {
  return Run([&]() -> uint32_t {
    if (callerId == 0 || !IsName(section) || callback == nullptr || requestId == nullptr)
      return kInvalidArgument;
    // Any value but these two is refused here, still ahead of the zeroing, so a bad when also
    // leaves *requestId unchanged.
    if (when != SHDC_NOTIFY_ALWAYS && when != SHDC_NOTIFY_ON_CHANGE) return kInvalidArgument;
    *requestId = 0;
    return CClientManager::GetInstance().AddNotificationRequestEx(callerId, section, when, callback,
                                                                  *requestId);
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_AddRichNotificationRequest(uint32_t callerId, const char *section,
                                                               int32_t when, const char *requestedData,
                                                               RichNotificationCallback callback,
                                                               uint32_t *requestId) {
  return Run([&]() -> uint32_t {
    if (callerId == 0 || !IsName(section) || callback == nullptr || requestId == nullptr)
      return kInvalidArgument;
    if (when != SHDC_NOTIFY_ALWAYS && when != SHDC_NOTIFY_ON_CHANGE) return kInvalidArgument;
    *requestId = 0;
    // requestedData is optional, unlike section: null is passed on as an empty text, so the
    // manager cannot tell the two apart.
    return CClientManager::GetInstance().AddRichNotificationRequest(
        callerId, section, when, requestedData != nullptr ? requestedData : "", callback, *requestId);
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_RemoveNotificationRequest(uint32_t callerId, uint32_t requestId) {
  return Run([&]() -> uint32_t {
    // Zero is what the add functions store before they call the manager, so an ID left at that
    // value is refused here and never reaches the manager.
    if (callerId == 0 || requestId == 0) return kInvalidArgument;
    return CClientManager::GetInstance().RemoveNotificationRequest(callerId, requestId);
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_RemoveAllNotificationRequests(uint32_t callerId) {
  return Run([&]() -> uint32_t {
    if (callerId == 0) return kInvalidArgument;
    // Takes no request ID; the manager's result is returned unchanged.
    return CClientManager::GetInstance().RemoveAllNotificationRequests(callerId);
  });
}

}  // extern "C"
