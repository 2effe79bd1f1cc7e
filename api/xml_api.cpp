// XML subtrees: fetch, add, replace, and their dump to and reload from a local file.
#include <algorithm>

#include "api/api_frame.h"
#include "platform/platform.h"

using namespace api;

namespace {

uint32_t SetXml(uint32_t callerId, const char *parentPath, const char *xml) {
  return Run([&]() -> uint32_t {
    if (callerId == 0 || !IsName(parentPath) || !IsName(xml)) return kInvalidArgument;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) { return c.SetXMLDataTree(parentPath, xml); });
  });
}

// A dump file holds each line feed of the text as a carriage return and a line feed.
std::string DumpText(const std::string &text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Largest reload file: the size of the largest answer a call accepts.
constexpr size_t kMaxReloadBytes = static_cast<size_t>(256) << 20;

// Reads a dump file into one text: every line (of any length) followed by one line feed, a
// carriage return right before a line feed dropped. False when the file cannot be read.
bool ReadReloadFile(const char *fileName, std::string &text) {
  if (fileName == nullptr || fileName[0] == '\0') return false;
  // Only a regular file of bounded size is read: a pipe or a device would hold the API lock.
  std::string raw;
  if (!platform::ReadRegularFile(fileName, kMaxReloadBytes, raw)) return false;
  text.clear();
  text.reserve(std::max<size_t>(65535, raw.size() + 1));
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\n', start);
    size_t stop = end == std::string::npos ? raw.size() : end;
    size_t lineEnd = stop;
    if (end != std::string::npos && lineEnd > start && raw[lineEnd - 1] == '\r') --lineEnd;
    text.append(raw, start, lineEnd - start);
    text += '\n';
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" {

SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetXMLDataTree(uint32_t callerId, const char *path, char *buffer,
                                                   uint32_t size) {
  return Run([&]() -> uint32_t {
    if (callerId == 0 || !IsName(path) || buffer == nullptr || size == 0) return kInvalidArgument;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) {
      std::string xml;
      uint32_t result = c.GetXMLDataTree(path, xml, false);
      return CopyExactCleared(buffer, size, xml, result);
    });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_GetXMLDataTree_W(uint32_t callerId, const SHDC_WCHAR *path,
                                                     SHDC_WCHAR *buffer, uint32_t size) {
  return Run([&]() -> uint32_t {
    if (callerId == 0 || !IsName(path) || buffer == nullptr || size == 0) return kInvalidArgument;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) {
      std::u16string xml;
      uint32_t result = c.GetXMLDataTree_W(Utf16(path), xml);
      return CopyExactOrKeep(buffer, size, xml, result);
    });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_AddXMLDataTree(uint32_t callerId, const char *parentPath,
                                                   const char *xml) {
  return Run([&]() -> uint32_t {
    if (callerId == 0 || !IsName(parentPath) || !IsName(xml)) return kInvalidArgument;
    return WithClient(callerId, [&](CSOAPClientWrapper &c) { return c.AddXMLDataTree(parentPath, xml); });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_AddXMLDataTree_W(uint32_t callerId, const SHDC_WCHAR *parentPath,
                                                     const SHDC_WCHAR *xml) {
  return Run([&]() -> uint32_t {
    if (callerId == 0 || !IsName(parentPath) || !IsName(xml)) return kInvalidArgument;
    return WithClient(
        callerId, [&](CSOAPClientWrapper &c) { return c.AddXMLDataTree_W(Utf16(parentPath), Utf16(xml)); });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetXMLDataTree(uint32_t callerId, const char *parentPath,
                                                   const char *xml) {
  return SetXml(callerId, parentPath, xml);
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_SetXMLDataTree_W(uint32_t callerId, const SHDC_WCHAR *parentPath,
                                                     const SHDC_WCHAR *xml) {
  return Run([&]() -> uint32_t {
    if (callerId == 0 || !IsName(parentPath) || !IsName(xml)) return kInvalidArgument;
    return WithClient(
        callerId, [&](CSOAPClientWrapper &c) { return c.SetXMLDataTree_W(Utf16(parentPath), Utf16(xml)); });
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_Dump(uint32_t callerId, const char *path, const char *fileName) {
  return Run([&]() -> uint32_t {
    if (callerId == 0 || !IsName(path)) return kInvalidArgument;
    if (fileName == nullptr || fileName[0] == '\0') return kNotAvailable;
    // Replaced only once the new content is complete: on any failure an earlier dump stays.
    platform::CReplacementFile file;
    if (!file.Create(fileName)) return kNotAvailable;
    CSOAPClientWrapper *client = CClientManager::GetInstance().GetClient(callerId);
    if (client == nullptr) return kNotAvailable;
    std::string xml;
    uint32_t result = client->GetXMLDataTree(path, xml, true);
    if (result != kOk) return result;
    std::string text = DumpText(xml);
    if (!file.Write(text.data(), text.size()) || !file.Commit()) return kNotAvailable;
    return kOk;
  });
}

SHDC_EXPORT uint32_t SHDC_CALL SHDC_Reload(uint32_t callerId, const char *path, const char *fileName) {
  return Run([&]() -> uint32_t {
    std::string text;
    if (!ReadReloadFile(fileName, text)) return kNotAvailable;
    return SetXml(callerId, path, text.c_str());
  });
}

}  // extern "C"
