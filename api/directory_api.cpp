// The seven directory functions (and the value count, which has the same shape).
#include "api/api_frame.h"

using namespace api;

extern "C" {

// The new directory is named by its parent and its own name, both non-empty. The rights text may
// be empty and is passed on as it is; only null is refused.
SHDC_EXPORT uint32_t SHDC_CALL SHDC_CreateDirectory(uint32_t callerId, const char *parentPath,
                                                    const char *dirName, const char *rights) {
  return Run([&]() -> uint32_t {
    if (callerId == 0 || !IsName(parentPath) || !IsName(dirName) || rights == nullptr)
      return kInvalidArgument;
    return WithClient(callerId,
                      [&](CSOAPClientWrapper &c) { return c.CreateDirectory(parentPath, dirName, rights); });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_DirExists(uint32_t callerId, const char *parentPath, const char *dirName,
                                              SHDC_BOOL *exists) {
  // The flag is cleared after the argument checks and before the caller look-up. An unknown caller
  // ID therefore leaves 0 in it, while a refused argument leaves the caller's old value.
  return Run([&]() -> uint32_t {
    if (callerId == 0 || !IsName(parentPath) || !IsName(dirName) || exists == nullptr)
      return kInvalidArgument;
    *exists = 0;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) {
      bool value = false;
      uint32_t result = c.DirExists(parentPath, dirName, value);
      // The answer goes through a local bool, so a failed call cannot turn the cleared flag into a
      // yes; the result code tells "no" from "not known".
      if (result == kOk) *exists = value ? 1 : 0;
      return result;
    });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_RenameDir(uint32_t callerId, const char *parentPath, const char *oldName,
                                              const char *newName) {
  return Run([&]() -> uint32_t {
    // Each of the three texts must be non-empty, but equal old and new names are not caught here
    // and go on to the connection object.
    if (callerId == 0 || !IsName(parentPath) || !IsName(oldName) || !IsName(newName)) return kInvalidArgument;
    return WithClient(callerId,
                      [&](CSOAPClientWrapper &c) { return c.RenameDir(parentPath, oldName, newName); });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetNumberOfSubdirs(uint32_t callerId, const char *path, uint32_t *count) {
  return Run([&]() -> uint32_t {
    if (callerId == 0 || !IsName(path) || count == nullptr) return kInvalidArgument;
    // The operation receives the caller's own variable by reference, which is why a null pointer
    // has to be refused first.
    return WithClient(callerId, [&](CSOAPClientWrapper &c) { return c.GetNumberOfSubdirs(path, *count); });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetNumberOfValues(uint32_t callerId, const char *path, uint32_t *count) {
  return Run([&]() -> uint32_t {
    if (callerId == 0 || !IsName(path) || count == nullptr) return kInvalidArgument;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) { return c.GetNumberOfValues(path, *count); });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetSubdirByIndex(uint32_t callerId, const char *path, uint32_t index,
                                                     char *name, uint32_t size) {
  return Run([&]() -> uint32_t {
    // A size of 0 must be refused before the copy: CopyCut computes size - 1, which would wrap
    // round to 4294967295.
    if (callerId == 0 || !IsName(path) || name == nullptr || size == 0) return kInvalidArgument;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) {
      std::string answer;
      uint32_t result = c.GetSubdirByIndex(path, index, answer);
      // The copy runs whatever the result, so the buffer ends zero-terminated also after a
      // failure. With size 4 the name "alpha" arrives as "alp" and a zero, and the result does not
      // report the cut.
      CopyCut(name, size, answer);
      return result;
    });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_DeleteDirectory(uint32_t callerId, const char *parentPath,
                                                    const char *dirName, SHDC_BOOL force) {
  return Run([&]() -> uint32_t {
    if (callerId == 0 || !IsName(parentPath) || !IsName(dirName)) return kInvalidArgument;
    // Any non-zero force counts as true, not just 1.
    return WithClient(
        callerId, [&](CSOAPClientWrapper &c) { return c.DeleteDirectory(parentPath, dirName, force != 0); });
  });
}

}  // extern "C"
