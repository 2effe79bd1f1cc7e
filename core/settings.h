// The library's settings, read once from SHDCli.ini beside the library file.
#pragma once

#include <cstdint>
#include <string>

struct CClientSettings {
  std::string sServerAddress = "127.0.0.1";    // SRV_ADDR
  uint32_t uiServerPort = 55000;               // SRV_PORT; 0 when it does not start with a number
  int32_t iServerTimeout = 500;                // SRV_TO, seconds (connect, send and receive)
  int32_t iRetryCount = 0;                     // CLI_RETRY
  int32_t iKeepAlive = 1;                      // CLI_KEEP_ALIVE; exactly 1 switches it on
  int32_t iThreadWaitEndTimeout = 5000;        // THREAD_WAITEND_NB_MS_TIMEOUT, milliseconds
  int32_t iLog = 0;                            // LOG; not 0 switches the log on
  std::string sListenerAddress = "127.0.0.1";  // CLI_ADDR
  // CLI_PORT; a value that does not start with a number gives 0, which lets the system choose
  // any free port for the listener.
  uint32_t uiListenerPort = 55001;
  int32_t iWithSSL = 1;           // WITH_SSL
  int32_t iCompressionLevel = 1;  // COMPRESSION_LEVEL
  int32_t iListenerTimeout = 1;   // CLI_TO, seconds (accept time-out)
  std::string sKeyPassword;       // SSL_KEY_PASSWORD
  std::string sCAFile;            // SSL_CA_FILE
  // QUEUE_MAX_NOTIFICATIONS and QUEUE_MAX_BYTES: the limits of the queue of received notifications
  // waiting for their callback; a value below 1 gives the default.
  int32_t iQueueMaxNotifications = 10000;
  int32_t iQueueMaxBytes = 64 << 20;

  // Reads section "SHDCli" of the file; a missing file, section or key leaves the defaults. Texts
  // keep at most 254 characters (SSL_KEY_PASSWORD 1023, SSL_CA_FILE 4095).
  static CClientSettings Read(const std::string &iniPath);
  // SHDCli.ini in the folder of the module path ("/opt/x/libSHDCli.so" gives "/opt/x/SHDCli.ini");
  // a path without a folder (empty, or a bare file name) gives "SHDCli.ini", the current folder.
  static std::string ConfigPathFor(const std::string &modulePath);
  // The file the library reads: the one named by the environment variable SHDCLI_INI when it is
  // set and not empty (read with secure_getenv, so a set-user-ID program ignores it), else
  // ConfigPathFor(modulePath). A named file that does not exist gives the defaults, as a missing
  // file beside the library does.
  static std::string ChooseConfigPath(const std::string &modulePath);
  // "%u" conversion: white space skipped, an optional sign, then the digits up to the first other
  // character; 0 when no digit follows (or for a null text). The digits wrap modulo 2^32 and a
  // minus sign negates modulo 2^32, as the C library's "%u" stores them: "-1" gives 4294967295.
  // Values above 65535 are kept; whoever opens a socket uses the low 16 bits.
  static uint32_t ParsePort(const char *text);
};
