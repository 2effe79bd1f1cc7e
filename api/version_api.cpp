// SHDC_GetVersions: the compiled-in library version and the server's, over a temporary connection.
#include "api/api_frame.h"
#include "core/version_info.h"

using namespace api;

extern "C" SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetVersions(char *libVersion, uint32_t libSize,
                                                           char *srvVersion, uint32_t srvSize) {
  return Run([&]() -> uint32_t {
    if (libVersion == nullptr || libSize == 0 || srvVersion == nullptr || srvSize == 0)
      return kInvalidArgument;
    // Copied before the connection is made, so the caller gets the library version even if the
    // server cannot be asked. A long text is cut to fit.
    CopyCut(libVersion, libSize, versioninfo::LibraryVersionText());
    std::unique_ptr<CSOAPClientWrapper> client = CClientManager::GetInstance().CreateTemporaryClient("", "");
    std::string version;
    uint32_t result = client->GetServerVersion(version);
    // Only a successful answer touches srvVersion; after a failure it keeps its earlier content,
    // so the result must be checked first.
    if (result == kOk) CopyCut(srvVersion, srvSize, version);
    return result;
  });
}
