#include "core/settings.h"

#include "core/ini_file.h"
#include "platform/platform.h"

namespace {

const char kSection[] = "SHDCli";
const char kConfigFileName[] = "SHDCli.ini";
const char kConfigEnvironmentName[] = "SHDCLI_INI";

// Texts of the twelve classic keys fit 254 characters; the two TLS keys get room for a PEM
// password (OpenSSL's own limit is 1023) and for a file path.
constexpr int32_t kTextSize = 255;
constexpr int32_t kPasswordSize = 1024;
constexpr int32_t kPathSize = 4096;

std::string ReadText(const CIniFile &ini, const char *key, const char *defaultValue, int32_t size) {
  std::string buffer(static_cast<size_t>(size), '\0');
  int32_t length = ini.GetString(kSection, key, defaultValue, &buffer[0], size);
  buffer.resize(static_cast<size_t>(length));
  return buffer;
}

bool IsScanfSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

uint32_t CClientSettings::ParsePort(const char *text) {
  if (text == nullptr) return 0;
  const char *p = text;
  while (IsScanfSpace(*p)) ++p;
  bool bNegative = false;
  if (*p == '+' || *p == '-') {
    bNegative = *p == '-';
    ++p;
  }
  // Unsigned arithmetic wraps modulo 2^32, which is what the C library's "%u" stores for a run of
  // digits and for a minus sign ("-1" gives 4294967295).
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  return bNegative ? 0u - value : value;
}

CClientSettings CClientSettings::Read(const std::string &iniPath) {
  CClientSettings settings;
  CIniFile ini;
  ini.Load(iniPath.c_str());  // a file that cannot be read leaves every lookup at its default

  settings.sServerAddress = ReadText(ini, "SRV_ADDR", settings.sServerAddress.c_str(), kTextSize);
  settings.uiServerPort = ParsePort(ReadText(ini, "SRV_PORT", "55000", kTextSize).c_str());
  settings.iServerTimeout = ini.GetInt(kSection, "SRV_TO", settings.iServerTimeout);
  settings.iRetryCount = ini.GetInt(kSection, "CLI_RETRY", settings.iRetryCount);
  settings.iKeepAlive = ini.GetInt(kSection, "CLI_KEEP_ALIVE", settings.iKeepAlive);
  settings.iThreadWaitEndTimeout =
      ini.GetInt(kSection, "THREAD_WAITEND_NB_MS_TIMEOUT", settings.iThreadWaitEndTimeout);
  settings.iLog = ini.GetInt(kSection, "LOG", settings.iLog);
  settings.sListenerAddress = ReadText(ini, "CLI_ADDR", settings.sListenerAddress.c_str(), kTextSize);
  settings.uiListenerPort = ParsePort(ReadText(ini, "CLI_PORT", "55001", kTextSize).c_str());
  settings.iWithSSL = ini.GetInt(kSection, "WITH_SSL", settings.iWithSSL);
  settings.iCompressionLevel = ini.GetInt(kSection, "COMPRESSION_LEVEL", settings.iCompressionLevel);
  settings.iListenerTimeout = ini.GetInt(kSection, "CLI_TO", settings.iListenerTimeout);
  settings.sKeyPassword = ReadText(ini, "SSL_KEY_PASSWORD", "", kPasswordSize);
  settings.sCAFile = ReadText(ini, "SSL_CA_FILE", "", kPathSize);
  const int32_t maxCount = ini.GetInt(kSection, "QUEUE_MAX_NOTIFICATIONS", settings.iQueueMaxNotifications);
  if (maxCount > 0) settings.iQueueMaxNotifications = maxCount;
  const int32_t maxBytes = ini.GetInt(kSection, "QUEUE_MAX_BYTES", settings.iQueueMaxBytes);
  if (maxBytes > 0) settings.iQueueMaxBytes = maxBytes;
  return settings;
}

std::string CClientSettings::ConfigPathFor(const std::string &modulePath) {
  // The file beside the module: "/lib/libSHDCli.so" gives "/lib/SHDCli.ini", "/x.so" gives
  // "/SHDCli.ini" (the Windows rule is in the platform layer).
  return platform::SettingsFileFor(modulePath, kConfigFileName);
}

std::string CClientSettings::ChooseConfigPath(const std::string &modulePath) {
  std::string chosen = platform::EnvironmentText(kConfigEnvironmentName);
  if (!chosen.empty()) return chosen;
  return ConfigPathFor(modulePath);
}
