// One received notification, owned by the queue until the notifying thread takes it. Immutable
// after construction, so it may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CNotificationCommand {
 public:
  CNotificationCommand(uint32_t callerId, uint32_t requestId, int32_t actionType, const char *parentPath,
                       const char *name, const char *data);

  uint32_t GetCallerID() const { return m_uiCallerID; }
  uint32_t GetRequestID() const { return m_uiRequestID; }
  // 1 to 4 unchanged, 0 for any other value.
  int32_t GetActionType() const;
  const char *GetParentPath() const { return m_sParentPath.c_str(); }
  const char *GetName() const { return m_sName.c_str(); }
  const char *GetData() const { return m_sData.c_str(); }
  // What the command holds in memory, as the queue's byte limit counts it.
  size_t Bytes() const { return sizeof *this + m_sParentPath.size() + m_sName.size() + m_sData.size(); }

 private:
  uint32_t m_uiCallerID;
  uint32_t m_uiRequestID;
  int32_t m_eActionType;
  std::string m_sParentPath;  // a null text is stored empty
  std::string m_sName;
  std::string m_sData;
};
