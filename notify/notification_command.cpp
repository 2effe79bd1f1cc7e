/*
 * Copies the texts into strings the command owns and stores the action type as received,
 * range-checking it only when read.
 */
#include "notify/notification_command.h"

namespace {
// Building a std::string from a null pointer is undefined behaviour.
const char *OrEmpty(const char *text) { return text != nullptr ? text : ""; }
}  // namespace

CNotificationCommand::CNotificationCommand(uint32_t callerId, uint32_t requestId, int32_t actionType,
                                           const char *parentPath, const char *name, const char *data)
    : m_uiCallerID(callerId),
      m_uiRequestID(requestId),
      m_eActionType(actionType),
      m_sParentPath(OrEmpty(parentPath)),
      m_sName(OrEmpty(name)),
      m_sData(OrEmpty(data)) {}

int32_t CNotificationCommand::GetActionType() const {
  // For example, 4 stays 4, while 5 and -1 give 0.
  return (m_eActionType >= 1 && m_eActionType <= 4) ? m_eActionType : 0;
}
