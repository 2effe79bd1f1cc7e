// SHDC_Init, SHDC_Close, SHDC_Connect, SHDC_Disconnect, SHDC_IsConnected.
#include "api/api_frame.h"
#include "support/log_manager.h"

using namespace api;

extern "C" {

SHDC_EXPORT uint32_t SHDC_CALL SHDC_Init(void) {
  Run([] {
    CClientManager::GetInstance().Init();
    return kOk;
  });
  return kOk;
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_Close(void) {
  Run([] {
    CClientManager::GetInstance().Close();
    return kOk;
  });
  return kOk;
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_Connect(const char *login, const char *password, uint32_t *callerId) {
  return Run([&]() -> uint32_t {
    if (!IsName(login) || !IsName(password) || callerId == nullptr) return kInvalidArgument;
    *callerId = 0;
    CClientManager &manager = CClientManager::GetInstance();
    std::unique_ptr<CSOAPClientWrapper> client = manager.CreateClient(login, password);
    if (!client) return kNotAvailable;
    const std::string address = manager.GetCallerAddress();
    uint32_t result = client->Connect(address.c_str());
    if (result != kOk) return result;  // the object is dropped; nothing more is sent
    uint32_t id = client->GetCallerID();
    if (id == 0) {
      // 0 never names a connection: an answer that hands it out cannot be used.
      SHD_LOG("Connect error: the server answered caller ID 0");
      return kCommunication;
    }
    manager.AddClient(id, std::move(client));
    *callerId = id;
    return kOk;
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_Disconnect(uint32_t callerId) {
  return Run([&]() -> uint32_t {
    if (callerId == 0) return kInvalidArgument;
    return WithClient(callerId, [&](CSOAPClientWrapper &client) {
      // The connection is forgotten locally whatever the server or the transport said, also when
      // the exchange ends in an exception.
      struct Forget {
        uint32_t id;
        ~Forget() { CClientManager::GetInstance().RemoveClient(id); }
      } forget{callerId};
      return client.DisConnect();
    });
  });
}

SHDC_EXPORT unsigned char SHDC_CALL SHDC_IsConnected(uint32_t callerId) {
  return RunFlag([&] {
    if (callerId == 0) return false;
    CSOAPClientWrapper *client = CClientManager::GetInstance().GetClient(callerId);
    return client != nullptr && client->IsConnected();
  });
}

}  // extern "C"
