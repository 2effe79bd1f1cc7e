// Text forms across the byte and wide operations, and the server's small helpers.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "server/sessions/password_hash.h"
#include "server/base/result_codes.h"
#include "server/service/server_settings.h"
#include "server/tree/text_codec.h"
#include "service_harness.h"

namespace shd_test {
namespace {

// The runtime writes C1 control characters (U+0080 to U+009F) as character references; the
// character, not its spelling, is what the client reads.
std::string DecodeReferences(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "&#x") == 0) {
      size_t end = text.find(';', i);
      unsigned long cp = std::stoul(text.substr(i + 3, end - i - 3), nullptr, 16);
      if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
      } else {  // only two-byte characters occur in these tests
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
      i = end;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

TEST(ServiceText, Utf8BytesStoredAsByteTextReadBackAsCharacters) {
  ServerUnderTest server;
  const unsigned id = server.Connect("alice", "alice-pw");
  const std::string auth = Auth(id, "alice", "alice-pw");
  auto set = [&](const std::string &op, const std::string &name, const std::string &documentText) {
    return ResultOf(PostSoap(server.Port(), "<ns:" + op + ">" + auth + Text("i-sParentPath", "/") +
                                                Text("i-sName", name) + Text("i-sValue", documentText) +
                                                "</ns:" + op + ">"));
  };
  auto get = [&](const std::string &op, const std::string &name) {
    HttpAnswer answer = PostSoap(server.Port(), "<ns:" + op + ">" + auth + Text("i-sParentPath", "/") +
                                                    Text("i-sName", name) + "</ns:" + op + ">");
    EXPECT_EQ(ResultOf(answer), shd::kOk) << op << " " << name;
    return DecodeReferences(Field(answer.body, "m-sValue"));
  };
  // "é€" as UTF-8 bytes C3 A9 E2 82 AC, sent as byte text: each byte one character in the document.
  const std::string asBytes = "\xC3\x83\xC2\xA9\xC3\xA2\xC2\x82\xC2\xAC";
  const std::string asCharacters = "\xC3\xA9\xE2\x82\xAC";
  ASSERT_EQ(set("SetStringValue-2Xutf8", "a", asBytes), shd::kOk);
  EXPECT_EQ(get("GetStringValueByName-utf8", "a"), asCharacters);
  EXPECT_EQ(get("GetStringValueByName-2Xutf8", "a"), asBytes);
  EXPECT_EQ(get("GetStringValueByName", "a"), asBytes);
  // The other way: characters through the wide form read back as their UTF-8 bytes.
  ASSERT_EQ(set("SetStringValue-utf8", "b", asCharacters), shd::kOk);
  EXPECT_EQ(get("GetStringValueByName-2Xutf8", "b"), asBytes);
  EXPECT_EQ(get("GetStringValueByName-utf8", "b"), asCharacters);
  // A Latin-1 byte E9 that is not UTF-8 still reads through the wide form, as U+00E9.
  ASSERT_EQ(set("SetStringValue", "c", "\xC3\xA9"), shd::kOk);
  EXPECT_EQ(get("GetStringValueByName-utf8", "c"), "\xC3\xA9");
}

TEST(ServiceText, WideNamesAndTypedTextsMeetTheByteForms) {
  ServerUnderTest server;
  const unsigned id = server.Connect("alice", "alice-pw");
  const std::string auth = Auth(id, "alice", "alice-pw");
  // A value named "ü" created through the wide form is found by the byte form under its UTF-8 bytes.
  HttpAnswer set =
      PostSoap(server.Port(), "<ns:SetValueAsString-utf8>" + auth + Text("i-sParentPath", "/") +
                                  Text("i-sName", "\xC3\xBC") + Text("i-sValue", "12") +
                                  "<ns:i-eType>eInteger</ns:i-eType></ns:SetValueAsString-utf8>");
  ASSERT_EQ(ResultOf(set), shd::kOk);
  HttpAnswer get =
      PostSoap(server.Port(), "<ns:GetIntValueByName>" + auth + Text("i-sParentPath", "/") +
                                  Text("i-sName", "\xC3\x83\xC2\xBC") + "</ns:GetIntValueByName>");
  EXPECT_EQ(ResultOf(get), shd::kOk);
  EXPECT_EQ(Field(get.body, "m-iValue"), "12");
  HttpAnswer asString =
      PostSoap(server.Port(), "<ns:GetValueByNameAsString-utf8>" + auth + Text("i-sParentPath", "/") +
                                  Text("i-sName", "\xC3\xBC") + "</ns:GetValueByNameAsString-utf8>");
  EXPECT_EQ(Field(asString.body, "m-sValue"), "12");
  EXPECT_EQ(Field(asString.body, "m-eType"), "eInteger");
}

TEST(ServiceText, CodecTable) {
  struct Case {
    const char *utf8;
    std::wstring wide;
  } cases[] = {
      {"abc", L"abc"},
      {"\xC3\xA9", std::wstring(1, wchar_t(0xE9))},
      {"\xF0\x9F\x98\x80", std::wstring(1, wchar_t(0x1F600))},
      {"\xE9", std::wstring(1, wchar_t(0xE9))},                                     // lone Latin-1 byte
      {"\xC3", std::wstring(1, wchar_t(0xC3))},                                     // truncated sequence
      {"\xC0\xAF", std::wstring{wchar_t(0xC0), wchar_t(0xAF)}},                     // overlong form
      {"\xED\xA0\x80", std::wstring{wchar_t(0xED), wchar_t(0xA0), wchar_t(0x80)}},  // encoded surrogate
  };
  for (const Case &c : cases) EXPECT_EQ(shd::CTextCodec::Utf8ToWide(c.utf8), c.wide) << c.utf8;
  const wchar_t bad[] = {wchar_t(0xD800), wchar_t(0x110000), L'x', 0};
  EXPECT_EQ(shd::CTextCodec::WideToUtf8(bad), "\xEF\xBF\xBD\xEF\xBF\xBDx");
  const wchar_t smile[] = {wchar_t(0x1F600), 0};
  EXPECT_EQ(shd::CTextCodec::WideToUtf8(smile), "\xF0\x9F\x98\x80");
  EXPECT_EQ(shd::CTextCodec::WideToUtf8(nullptr), "");
}

TEST(ServicePasswords, HashLinesVerifyOnlyTheirPassword) {
  const std::string line = shd::CPasswordHash::Make("s3cret", shd::CPasswordHash::kMinIterations);
  ASSERT_TRUE(shd::CPasswordHash::IsWellFormed(line));
  EXPECT_EQ(line.compare(0, 19, "pbkdf2-sha256$1000$"), 0) << line;
  EXPECT_TRUE(shd::CPasswordHash::Verify(line, "s3cret"));
  EXPECT_FALSE(shd::CPasswordHash::Verify(line, "s3cret "));
  EXPECT_FALSE(shd::CPasswordHash::Verify(line, ""));
  EXPECT_NE(shd::CPasswordHash::Make("s3cret", shd::CPasswordHash::kMinIterations), line);  // salted
  for (const char *bad : {"", "s3cret", "pbkdf2-sha256$1000$00$00",
                          "md5$1000$0011223344556677$00112233445566778899aabbccddeeff",
                          "pbkdf2-sha256$10$0011223344556677$00112233445566778899aabbccddeeff",
                          "pbkdf2-sha256$1000$zz11223344556677$00112233445566778899aabbccddeeff"}) {
    EXPECT_FALSE(shd::CPasswordHash::IsWellFormed(bad)) << bad;
    EXPECT_FALSE(shd::CPasswordHash::Verify(bad, "s3cret")) << bad;
  }
}

// A session's credential is made on the worker that served its Connect and checked on whichever
// worker serves each later request: every thread must give the same digest for the same password,
// and no digest may carry anything over from the one made before it.
TEST(ServicePasswords, CredentialsAgreeAcrossThreadsAndCallsAndTellPasswordsApart) {
  using shd::CPasswordHash;
  const std::vector<std::string> passwords = {
      "s3cret", "s3cre", "s3cret ", "", std::string("s3\0cret", 7), std::string(200, 'p')};
  std::vector<CPasswordHash::Digest> here;
  for (const std::string &password : passwords) here.push_back(CPasswordHash::Credential(password));
  for (size_t i = 0; i < passwords.size(); ++i) {
    for (size_t j = 0; j < i; ++j) EXPECT_FALSE(CPasswordHash::Equal(here[i], here[j])) << i << " " << j;
  }
  // Again in the reverse order on this thread, then on other threads.
  for (size_t i = passwords.size(); i-- > 0;) {
    EXPECT_TRUE(CPasswordHash::Equal(CPasswordHash::Credential(passwords[i]), here[i])) << i;
  }
  std::vector<std::vector<CPasswordHash::Digest>> there(3);
  std::vector<std::thread> threads;
  for (auto &digests : there) {
    threads.emplace_back([&passwords, &digests] {
      for (const std::string &password : passwords) digests.push_back(CPasswordHash::Credential(password));
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (const auto &digests : there) {
    ASSERT_EQ(digests.size(), passwords.size());
    for (size_t i = 0; i < passwords.size(); ++i) EXPECT_TRUE(CPasswordHash::Equal(digests[i], here[i])) << i;
  }
}

TEST(ServiceSettings, ParsesTheFileAndRefusesWhatItCannotUse) {
  const std::string hash = shd::CPasswordHash::Make("pw", shd::CPasswordHash::kMinIterations);
  shd::CServerSettings settings;
  std::string error;
  ASSERT_TRUE(
      settings.Parse("# comment\n[server]\nport = 0\nworker_threads = 3\ngzip = 1\nlog = 0\n"
                     "data_folder = /var/lib/shd\n[user ann]\npassword_hash = " +
                         hash + "\ngroups = a, b\nadmin = 1\n",
                     &error))
      << error;
  EXPECT_EQ(settings.port, 0u);
  EXPECT_EQ(settings.workerThreads, 3u);
  EXPECT_TRUE(settings.gzip);
  EXPECT_EQ(settings.dataFolder, "/var/lib/shd");
  ASSERT_EQ(settings.users.size(), 1u);
  EXPECT_EQ(settings.users[0].groups, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(settings.users[0].admin);
  for (const std::string bad :
       {"[server]\nport = 70000\n", "[server]\ncolour = red\n", "port = 1\n", "[user x]\npassword = clear\n",
        "[user x]\npassword_hash = nope\n", "[user x]\nadmin = 1\n", "[server]\nworker_threads = 0\n"}) {
    shd::CServerSettings other;
    EXPECT_FALSE(other.Parse(bad, &error)) << bad;
  }
}

// Which changed keys a reload names as needing a restart: everything but the users, the log's
// level and time stamps, and the certificate of a server that already runs with TLS.
TEST(ServiceSettings, ChangesThatNeedARestart) {
  const std::string hash = shd::CPasswordHash::Make("pw", shd::CPasswordHash::kMinIterations);
  struct Case {
    std::string running, next;
    std::vector<std::string> restart;
  } cases[] = {
      {"[server]\nport = 1\n", "[server]\nport = 2\n", {"port ('1' -> '2')"}},
      {"[server]\nport = 1\n", "[server]\nport = 1\nlog_level = debug\nlog_timestamps = 1\nlog = 0\n", {}},
      {"[server]\nport = 1\n", "[server]\n", {"port ('1' -> not set)"}},
      {"[server]\n",
       "[server]\nworker_threads = 8\ngzip = 1\n",
       {"gzip (not set -> '1')", "worker_threads (not set -> '8')"}},
      {"[server]\n", "[server]\n[user ann]\npassword_hash = " + hash + "\n", {}},
      {"[server]\n", "[server]\ntls_pem_file = /x.pem\n", {"tls_pem_file (not set -> '/x.pem')"}},
      {"[server]\ntls_pem_file = /x.pem\n", "[server]\ntls_pem_file = /y.pem\n", {}},
  };
  for (const Case &c : cases) {
    shd::CServerSettings running, next;
    std::string error;
    ASSERT_TRUE(running.Parse(c.running, &error)) << error;
    ASSERT_TRUE(next.Parse(c.next, &error)) << error;
    EXPECT_EQ(next.ChangesNeedingRestart(running), c.restart) << c.running << "->\n" << c.next;
  }
}

TEST(ServiceSettings, NotificationLimitsAndTheFormerName) {
  shd::CServerSettings defaults;
  EXPECT_EQ(defaults.notifyQueueBytes, 64ull << 20);
  EXPECT_GE(defaults.maxRequestBytes, 4ul << 20);  // a 1 MiB value and its envelope fit
  std::string error;
  shd::CServerSettings settings;
  ASSERT_TRUE(
      settings.Parse("[server]\nmax_notification_requests = 7\nnotify_queue_bytes = 100000\n", &error))
      << error;
  EXPECT_EQ(settings.maxNotificationRequests, 7u);
  EXPECT_EQ(settings.notifyQueueBytes, 100000ull);
  shd::CServerSettings former;
  ASSERT_TRUE(former.Parse("[server]\nmax_requests_per_connection = 9\n", &error)) << error;
  EXPECT_EQ(former.maxNotificationRequests, 9u);
  for (const std::string bad : {"[server]\nnotify_queue_bytes = 100\n", "[server]\nnotify_queue_bytes = x\n",
                                "[server]\nmax_notification_requests = 0\n"}) {
    shd::CServerSettings other;
    EXPECT_FALSE(other.Parse(bad, &error)) << bad;
  }
}

}  // namespace
}  // namespace shd_test
