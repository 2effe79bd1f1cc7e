// End to end: the built library against shd-server, both started by the test on loopback.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/server_process.h"
#include "fixtures/shd_library.h"
#include "fixtures/test_pki.h"
#include "fixtures/wait.h"

namespace {

// Settings of a library copy; the first occurrence of a key wins, so `extra` adds keys only.
std::string PlainIni(unsigned port, const std::string &extra = "", bool ssl = false, int compression = 1) {
  return "SRV_ADDR=127.0.0.1\nSRV_PORT=" + std::to_string(port) + (ssl ? "\nWITH_SSL=1" : "\nWITH_SSL=0") +
         "\nCOMPRESSION_LEVEL=" + std::to_string(compression) +
         "\nCLI_PORT=0\nCLI_KEEP_ALIVE=1\nTHREAD_WAITEND_NB_MS_TIMEOUT=3000\n" + extra;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<CServerProcess>(CServerProcess::DefaultUsers());
    lib = std::make_unique<CShdLibrary>(PlainIni(server->Port()));
    ASSERT_EQ(lib->Connect("alice", "alice-pw", &alice), 0u);
    ASSERT_EQ(lib->Connect("bob", "bob-pw", &bob), 0u);
    ASSERT_EQ(lib->Connect("carol", "carol-pw", &carol), 0u);
  }
  void TearDown() override {
    if (lib) lib->Close();
  }
  std::string GetText(uint32_t caller, const char *path, const char *name) {
    std::vector<char> buffer(4 << 20);
    uint32_t r =
        lib->GetStringValueByName(caller, path, name, buffer.data(), static_cast<uint32_t>(buffer.size()));
    return r == 0 ? std::string(buffer.data()) : "<error " + std::to_string(r) + ">";
  }

  std::unique_ptr<CServerProcess> server;
  std::unique_ptr<CShdLibrary> lib;
  uint32_t alice = 0, bob = 0, carol = 0;
};

TEST_F(EndToEnd, ConnectVersionDisconnect) {
  EXPECT_NE(alice, 0u);
  EXPECT_NE(alice, bob);
  EXPECT_EQ(lib->IsConnected(alice), 1);
  char libVersion[32], srvVersion[32];
  ASSERT_EQ(lib->GetVersions(libVersion, sizeof libVersion, srvVersion, sizeof srvVersion), 0u);
  EXPECT_STRNE(srvVersion, "");
  EXPECT_STRNE(libVersion, "0.0.0.0");
  EXPECT_EQ(lib->Disconnect(alice), 0u);
  EXPECT_EQ(lib->IsConnected(alice), 0);
  EXPECT_EQ(lib->Disconnect(alice), 6u);
  uint32_t none = 123;
  EXPECT_NE(lib->Connect("alice", "wrong", &none), 0u);
  EXPECT_EQ(none, 0u);
}

TEST_F(EndToEnd, DirectoriesAndValuesOfEveryType) {
  ASSERT_EQ(lib->CreateDirectory(alice, "/", "plant", ""), 0u);
  ASSERT_EQ(lib->CreateDirectory(alice, "/plant", "line1", ""), 0u);
  ASSERT_EQ(lib->CreateDirectory(alice, "/plant", "line2", ""), 0u);
  unsigned char exists = 0;
  EXPECT_EQ(lib->DirExists(alice, "/plant", "line1", &exists), 0u);
  EXPECT_EQ(exists, 1);
  uint32_t count = 0;
  EXPECT_EQ(lib->GetNumberOfSubdirs(alice, "/plant", &count), 0u);
  EXPECT_EQ(count, 2u);
  char name[64];
  EXPECT_EQ(lib->GetSubdirByIndex(alice, "/plant", 1, name, sizeof name), 0u);
  EXPECT_STREQ(name, "line2");
  EXPECT_EQ(lib->RenameDir(alice, "/plant", "line2", "line3"), 0u);
  EXPECT_EQ(lib->DirExists(alice, "/plant", "line2", &exists), 0u);
  EXPECT_EQ(exists, 0);

  ASSERT_EQ(lib->SetIntValue(alice, "/plant", "speed", -2147483647 - 1), 0u);
  ASSERT_EQ(lib->SetFloatValue(alice, "/plant", "ratio", 0.1), 0u);
  ASSERT_EQ(lib->SetBoolValue(alice, "/plant", "on", 2), 0u);
  ASSERT_EQ(lib->SetStringValue(alice, "/plant", "label", "a<b>&\"c'"), 0u);
  int32_t i = 0;
  double f = 0;
  unsigned char b = 0;
  EXPECT_EQ(lib->GetIntValueByName(alice, "/plant", "speed", &i), 0u);
  EXPECT_EQ(i, -2147483647 - 1);
  EXPECT_EQ(lib->GetFloatValueByName(alice, "/plant", "ratio", &f), 0u);
  EXPECT_EQ(f, 0.1);
  EXPECT_EQ(lib->GetBoolValueByName(alice, "/plant", "on", &b), 0u);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(GetText(alice, "/plant", "label"), "a<b>&\"c'");
  EXPECT_EQ(lib->GetNumberOfValues(alice, "/plant", &count), 0u);
  EXPECT_EQ(count, 4u);
  uint32_t type = 9;
  EXPECT_EQ(lib->GetValueType(alice, "/plant", "on", &type), 0u);
  EXPECT_EQ(type, SHDC_TYPE_BOOLEAN);
  char text[64];
  EXPECT_EQ(lib->GetValueByNameAsString(alice, "/plant", "speed", &type, text, sizeof text), 0u);
  EXPECT_STREQ(text, "-2147483648");
  EXPECT_EQ(type, SHDC_TYPE_INTEGER);
  EXPECT_EQ(lib->SetValueAsString(alice, "/plant", "speed", "17", SHDC_TYPE_INTEGER), 0u);
  EXPECT_EQ(lib->GetIntValueByName(alice, "/plant", "speed", &i), 0u);
  EXPECT_EQ(i, 17);
  EXPECT_EQ(lib->CreateValueEx(alice, "/plant", "fresh", SHDC_TYPE_FLOAT, ""), 0u);
  EXPECT_EQ(lib->ValueExists(alice, "/plant", "fresh", &exists), 0u);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(lib->DeleteValue(alice, "/plant", "fresh"), 0u);
  EXPECT_EQ(lib->ValueExists(alice, "/plant", "fresh", &exists), 0u);
  EXPECT_EQ(exists, 0);

  // The server's own failure codes reach the caller unchanged.
  EXPECT_EQ(lib->GetIntValueByName(alice, "/plant", "label", &i), 105u);         // wrong type
  EXPECT_EQ(lib->GetIntValueByName(alice, "/nowhere", "x", &i), 103u);           // missing path
  EXPECT_EQ(lib->CreateDirectory(alice, "/plant", "line1", ""), 104u);           // exists
  EXPECT_EQ(lib->SetValueAsString(alice, "/plant", "speed", "12abc", 2), 108u);  // bad text
  EXPECT_EQ(lib->GetSubdirByIndex(alice, "/plant", 7, name, sizeof name), 110u);
  EXPECT_EQ(lib->DeleteDirectory(alice, "/", "plant", 0), 109u);  // not empty
  EXPECT_EQ(lib->DeleteDirectory(alice, "/", "plant", 1), 0u);
  EXPECT_EQ(lib->DirExists(alice, "/", "plant", &exists), 0u);
  EXPECT_EQ(exists, 0);
}

TEST_F(EndToEnd, TextFormsRoundTrip) {
  ASSERT_EQ(lib->CreateDirectory(alice, "/", "t", ""), 0u);
  // UTF-8 through the 8-bit form reads back as the same bytes and as the right UTF-16 characters.
  ASSERT_EQ(lib->SetStringValue_utf8(alice, "/t", "cafe", "caf\xC3\xA9 \xF0\x9F\x98\x80"), 0u);
  EXPECT_EQ(GetText(alice, "/t", "cafe"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  const char16_t path[] = u"/t", cafe[] = u"cafe";
  char16_t wide[32];
  ASSERT_EQ(lib->GetStringValueByName_W(alice, path, cafe, wide, 32), 0u);
  EXPECT_EQ(std::u16string(wide), u"caf\u00E9 \U0001F600");
  // A character above U+FFFF written through the UTF-16 form.
  const char16_t smile[] = u"smile", value[] = u"\U0001F600\u20AC";
  ASSERT_EQ(lib->SetStringValue_W(alice, path, smile, value), 0u);
  ASSERT_EQ(lib->GetStringValueByName_W(alice, path, smile, wide, 32), 0u);
  EXPECT_EQ(std::u16string(wide), u"\U0001F600\u20AC");
  EXPECT_EQ(GetText(alice, "/t", "smile"), "\xF0\x9F\x98\x80\xE2\x82\xAC");
  // Latin-1 bytes through the 8-bit form come back as the same bytes.
  ASSERT_EQ(lib->SetStringValue(alice, "/t", "latin", "\xE9t\xE9"), 0u);
  EXPECT_EQ(GetText(alice, "/t", "latin"), "\xE9t\xE9");
}

TEST_F(EndToEnd, RightsRefuseWhatTheyShould) {
  ASSERT_EQ(lib->CreateDirectory(carol, "/", "carols", "g:*=r-----"), 0u);
  ASSERT_EQ(lib->SetIntValue(carol, "/carols", "n", 1), 0u);
  int32_t n = 0;
  EXPECT_EQ(lib->GetIntValueByName(bob, "/carols", "n", &n), 0u);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(lib->SetIntValue(bob, "/carols", "n", 2), 106u);
  EXPECT_EQ(lib->CreateDirectory(bob, "/carols", "sub", ""), 106u);
  EXPECT_EQ(lib->DeleteValue(bob, "/carols", "n"), 106u);
  EXPECT_EQ(lib->SetRights(bob, "/carols", "bob", SHDC_MEMBER_USER, "rwcdna"), 106u);
  EXPECT_EQ(lib->SetRights(carol, "/carols", "bob", SHDC_MEMBER_USER, "rw----"), 0u);
  EXPECT_EQ(lib->SetIntValue(bob, "/carols", "n", 3), 0u);
}

TEST_F(EndToEnd, LargeValuesWorkOrFailClearly) {
  ASSERT_EQ(lib->CreateDirectory(alice, "/", "big", ""), 0u);
  std::string megabyte(1 << 20, 'x');
  megabyte[12345] = 'y';
  uint32_t r = lib->SetStringValue(alice, "/big", "v", megabyte.c_str());
  if (r == 0) {
    EXPECT_EQ(GetText(alice, "/big", "v"), megabyte);
  } else {
    EXPECT_NE(r, 0u);  // refused whole, never cut: nothing was stored
    unsigned char exists = 1;
    EXPECT_EQ(lib->ValueExists(alice, "/big", "v", &exists), 0u);
    EXPECT_EQ(exists, 0);
  }
  std::string longName(1 << 20, 'n');
  EXPECT_NE(lib->CreateDirectory(alice, "/big", longName.c_str(), ""), 0u);
  EXPECT_EQ(lib->IsConnected(alice), 1);
}

// A text of `size` bytes: digits and letters with, every `step` bytes, one of the bytes that do not
// stand for themselves in the document (markup and quotes become entities, bytes from 0x80 two-byte
// characters, C1 and other control bytes character references), so that their escapes fall on
// every kind of boundary of the runtime's buffers.
std::string MarkedText(size_t size, size_t step) {
  static const char kMarks[] = {'&', '<', '>', '"', '\'', '\xC3', '\xA9', '\xE9', '\x85', '\r', '\t', '\xFF'};
  std::string text(size, 'a');
  for (size_t i = 0; i < size; ++i)
    text[i] = i % step == step / 2 ? kMarks[(i / step) % sizeof kMarks] : "abcdefghij0123456789"[i % 20];
  return text;
}

// Long texts come back byte for byte whatever their length and wherever their escapes fall:
// around 16 KiB (from there the server hands an answer's own buffer to its output), around the
// runtime's 64 KiB receive buffer and well past both, one after the other on one kept-alive
// connection, through the value, as-string and subtree forms; the value form also at an exact fit.
// Uncompressed, so that the answers' own bytes are read, and compressed (the raw bytes of a long
// compressed request or answer must not trip the attribute guard).
class EndToEndLongTexts : public EndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(EndToEndLongTexts, ComeBackWholeWhateverTheirLength) {
  CShdLibrary plain(PlainIni(server->Port(), "", false, GetParam()));
  uint32_t id = 0;
  ASSERT_EQ(plain.Connect("alice", "alice-pw", &id), 0u);
  std::vector<char> buffer(1 << 20);
  auto get = [&](const std::string &name) {
    const uint32_t r = plain.GetStringValueByName(id, "/long", name.c_str(), buffer.data(),
                                                  static_cast<uint32_t>(buffer.size()));
    return r == 0 ? std::string(buffer.data()) : "<error " + std::to_string(r) + ">";
  };
  ASSERT_EQ(plain.CreateDirectory(id, "/", "long", ""), 0u);
  const struct {
    size_t size, step;
  } cases[] = {{16383, 97},   {16384, 1}, {16385, 4099},    {65535, 13},
               {65536, 4099}, {65537, 1}, {100 * 1024, 97}, {300 * 1024, 7}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, a mark every " + std::to_string(c.step));
    const std::string name = "v" + std::to_string(c.size);
    const std::string text = MarkedText(c.size, c.step);
    ASSERT_EQ(plain.SetStringValue(id, "/long", name.c_str(), text.c_str()), 0u);
    EXPECT_EQ(get(name), text);
    uint32_t type = 0;
    ASSERT_EQ(plain.GetValueByNameAsString(id, "/long", name.c_str(), &type, buffer.data(),
                                           static_cast<uint32_t>(buffer.size())),
              0u);
    EXPECT_EQ(std::string(buffer.data()), text);
    EXPECT_EQ(type, SHDC_TYPE_STRING);
  }
  // Exact fit of a long text: its length plus the terminating zero, and one byte less (7, zeros).
  const std::string text = MarkedText(100 * 1024, 97);
  std::fill(buffer.begin(), buffer.end(), 'z');
  ASSERT_EQ(plain.GetStringValueByName(id, "/long", "v102400", buffer.data(),
                                       static_cast<uint32_t>(text.size() + 1)),
            0u);
  EXPECT_EQ(std::string(buffer.data()), text);
  EXPECT_EQ(buffer[text.size() + 1], 'z');  // nothing written past the size
  EXPECT_EQ(
      plain.GetStringValueByName(id, "/long", "v102400", buffer.data(), static_cast<uint32_t>(text.size())),
      7u);
  EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(text.size()), '\0'),
            static_cast<std::ptrdiff_t>(text.size()));
  // The subtree with all of them, exported and put back in its place: the texts are the same.
  std::vector<char> xml(8 << 20);
  ASSERT_EQ(plain.GetXMLDataTree(id, "/long", xml.data(), static_cast<uint32_t>(xml.size())), 0u);
  ASSERT_EQ(plain.SetXMLDataTree(id, "/", xml.data()), 0u);
  for (const auto &c : cases)
    EXPECT_EQ(get("v" + std::to_string(c.size)), MarkedText(c.size, c.step)) << c.size;
  plain.Close();
}

INSTANTIATE_TEST_SUITE_P(Compression, EndToEndLongTexts, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return info.param == 0 ? std::string("Plain") : std::string("Gzip");
                         });

std::mutex g_mutex;
std::condition_variable g_wake;
std::vector<std::string> g_seen;

void SHDC_CALL OnPlain(uint32_t, int32_t action, const char *parent, const char *name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_seen.push_back(std::to_string(action) + " " + parent + " " + name);
  g_wake.notify_all();
}

void SHDC_CALL OnRich(uint32_t, int32_t action, const char *parent, const char *name, const char *data) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_seen.push_back(std::to_string(action) + " " + parent + " " + name + " =" + data);
  g_wake.notify_all();
}

std::vector<std::string> WaitSeen(size_t n, int ms = 30000) {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return g_seen.size() >= n; });
  return g_seen;
}

TEST_F(EndToEnd, NotificationsReachTheWatcher) {
  g_seen.clear();
  ASSERT_EQ(lib->CreateDirectory(alice, "/", "w", ""), 0u);
  uint32_t plain = 0, rich = 0;
  ASSERT_EQ(lib->AddNotificationRequestEx(bob, "/w", SHDC_NOTIFY_ON_CHANGE, OnPlain, &plain), 0u);
  ASSERT_NE(plain, 0u);
  ASSERT_EQ(lib->AddRichNotificationRequest(carol, "/w", SHDC_NOTIFY_ALWAYS, "value", OnRich, &rich), 0u);
  ASSERT_EQ(lib->SetIntValue(alice, "/w", "n", 5), 0u);  // created
  ASSERT_EQ(lib->SetIntValue(alice, "/w", "n", 5), 0u);  // unchanged: only the eAlways request hears it
  ASSERT_EQ(lib->SetIntValue(alice, "/w", "n", 6), 0u);  // modified
  ASSERT_EQ(lib->DeleteValue(alice, "/w", "n"), 0u);     // deleted
  std::vector<std::string> seen = WaitSeen(7);
  std::vector<std::string> plainSeen, richSeen;
  for (const std::string &s : seen) (s.find(" =") == std::string::npos ? plainSeen : richSeen).push_back(s);
  EXPECT_EQ(plainSeen, (std::vector<std::string>{"1 /w n", "2 /w n", "3 /w n"}));
  ASSERT_EQ(richSeen.size(), 4u);
  EXPECT_EQ(richSeen[0], "1 /w n =5");
  EXPECT_EQ(richSeen[1], "2 /w n =5");
  EXPECT_EQ(richSeen[2], "2 /w n =6");
  EXPECT_EQ(richSeen[3].substr(0, 7), "3 /w n ");

  // Once bob disconnects, his request is gone on both sides. Notifications reach the callbacks
  // in the order the server queued them, so once a later change has reached a fresh request of
  // alice's, anything the old requests were still sent would have arrived before it.
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seen.clear();
  }
  ASSERT_EQ(lib->Disconnect(bob), 0u);
  ASSERT_EQ(lib->RemoveAllNotificationRequests(carol), 0u);
  ASSERT_EQ(lib->SetIntValue(alice, "/w", "m", 1), 0u);
  uint32_t marker = 0;
  ASSERT_EQ(lib->AddNotificationRequest(alice, "/w", OnPlain, &marker), 0u);
  ASSERT_EQ(lib->SetIntValue(alice, "/w", "m", 2), 0u);
  EXPECT_EQ(WaitSeen(1), (std::vector<std::string>{"2 /w m"}));
}

// A callback that calls back into the library while another thread keeps adding and removing
// requests: the two lock orders never meet, so both finish. The callback reaches the library
// through a copy of the exported function's address (the library stays mapped), so it touches
// nothing that the fixture frees, even if it ran late.
decltype(&SHDC_GetIntValueByName) g_reentrantGet = nullptr;
uint32_t g_reentrantCaller = 0;
std::atomic<int> g_reentrantReads{0};
std::atomic<int> g_reentrantRunning{0};

void SHDC_CALL ReadingCallback(uint32_t, int32_t, const char *, const char *) {
  ++g_reentrantRunning;
  int32_t value = 0;
  if (g_reentrantGet(g_reentrantCaller, "/r", "n", &value) == 0) ++g_reentrantReads;
  --g_reentrantRunning;
}

TEST_F(EndToEnd, CallbacksMayCallTheLibraryWhileRequestsChange) {
  ASSERT_EQ(lib->CreateDirectory(alice, "/", "r", ""), 0u);
  g_reentrantGet = lib->GetIntValueByName;
  g_reentrantCaller = bob;
  g_reentrantReads = 0;
  g_reentrantRunning = 0;
  uint32_t request = 0;
  ASSERT_EQ(lib->AddNotificationRequest(bob, "/r", ReadingCallback, &request), 0u);
  std::atomic<bool> done{false};
  std::atomic<int> changes{0};
  // Bounded in count; after each change the API lock stays free for a moment, so that the
  // callbacks' reads get their turn (a mutex promises no fairness).
  std::thread churn([&] {
    for (int i = 0; i < 5000 && !done; ++i) {
      uint32_t id = 0;
      if (lib->AddNotificationRequest(carol, "/r", OnPlain, &id) == 0)
        lib->RemoveNotificationRequest(carol, id);
      ++changes;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  struct StopChurn {
    std::atomic<bool> &done;
    std::thread &churn;
    ~StopChurn() {
      done = true;
      if (churn.joinable()) churn.join();
    }
  } stopChurn{done, churn};
  ASSERT_TRUE(shdtest::WaitUntil([&] { return changes > 0; }));
  for (int i = 0; i < 30; ++i) ASSERT_EQ(lib->SetIntValue(alice, "/r", "n", i), 0u);
  EXPECT_TRUE(shdtest::WaitUntil([] { return g_reentrantReads >= 30; }, std::chrono::seconds(60)));
  done = true;
  churn.join();
  // End the callbacks before the test ends: no request left, the library closed (which ends the
  // notifying thread), and no callback still running.
  EXPECT_EQ(lib->RemoveNotificationRequest(bob, request), 0u);
  lib->Close();
  EXPECT_TRUE(shdtest::WaitUntil([] { return g_reentrantRunning == 0; }));
  EXPECT_EQ(g_reentrantReads, 30);
}

TEST_F(EndToEnd, XmlSubtreesDumpAndReload) {
  ASSERT_EQ(lib->CreateDirectory(alice, "/", "x", ""), 0u);
  ASSERT_EQ(lib->CreateDirectory(alice, "/x", "inner", ""), 0u);
  ASSERT_EQ(lib->SetStringValue(alice, "/x/inner", "s", "line1\r\nline2 \xE9 <&>"), 0u);
  ASSERT_EQ(lib->SetIntValue(alice, "/x/inner", "i", 42), 0u);
  ASSERT_EQ(lib->SetFloatValue(alice, "/x", "f", 1e-300), 0u);
  ASSERT_EQ(lib->SetBoolValue(alice, "/x", "b", 1), 0u);
  std::vector<char> before(1 << 20), after(1 << 20);
  ASSERT_EQ(lib->GetXMLDataTree(alice, "/x", before.data(), static_cast<uint32_t>(before.size())), 0u);

  // Add refuses what exists and changes nothing; a malformed document changes nothing.
  EXPECT_NE(lib->AddXMLDataTree(alice, "/", before.data()), 0u);
  EXPECT_NE(lib->SetXMLDataTree(alice, "/", "<directory name=\"x\"><value"), 0u);
  ASSERT_EQ(lib->GetXMLDataTree(alice, "/x", after.data(), static_cast<uint32_t>(after.size())), 0u);
  EXPECT_STREQ(after.data(), before.data());

  // Dump, change, reload: the tree is back.
  const std::string file = server->Folder() + "/client-dump.xml";
  ASSERT_EQ(lib->Dump(alice, "/x", file.c_str()), 0u);
  ASSERT_EQ(lib->DeleteDirectory(alice, "/x", "inner", 1), 0u);
  ASSERT_EQ(lib->SetBoolValue(alice, "/x", "b", 0), 0u);
  ASSERT_EQ(lib->Reload(alice, "/", file.c_str()), 0u);
  ASSERT_EQ(lib->GetXMLDataTree(alice, "/x", after.data(), static_cast<uint32_t>(after.size())), 0u);
  EXPECT_STREQ(after.data(), before.data());
  EXPECT_EQ(GetText(alice, "/x/inner", "s"), "line1\r\nline2 \xE9 <&>");

  // The UTF-16 form carries the same tree.
  std::vector<char16_t> wide(1 << 20);
  ASSERT_EQ(lib->GetXMLDataTree_W(alice, u"/x", wide.data(), static_cast<uint32_t>(wide.size())), 0u);
  ASSERT_EQ(lib->SetXMLDataTree_W(alice, u"/", wide.data()), 0u);
  ASSERT_EQ(lib->GetXMLDataTree(alice, "/x", after.data(), static_cast<uint32_t>(after.size())), 0u);
  EXPECT_STREQ(after.data(), before.data());
}

TEST_F(EndToEnd, AdministrationCommands) {
  ASSERT_EQ(lib->CreateDirectory(alice, "/", "kept", ""), 0u);
  EXPECT_NE(lib->Adm_Dump("bob", "bob-pw", "d.xml"), 0u);   // not an administrator
  EXPECT_NE(lib->Adm_Dump("alice", "wrong", "d.xml"), 0u);  // wrong password
  EXPECT_NE(lib->Adm_Dump("alice", "alice-pw", "../d.xml"), 0u);
  EXPECT_NE(lib->Adm_Dump("alice", "alice-pw", "/tmp/d.xml"), 0u);
  ASSERT_EQ(lib->Adm_Dump("alice", "alice-pw", "d.xml"), 0u);
  EXPECT_EQ(access((server->Folder() + "/d.xml").c_str(), F_OK), 0);
  ASSERT_EQ(lib->DeleteDirectory(alice, "/", "kept", 1), 0u);
  ASSERT_EQ(lib->Adm_Reload("alice", "alice-pw", "d.xml"), 0u);
  unsigned char exists = 0;
  ASSERT_EQ(lib->DirExists(alice, "/", "kept", &exists), 0u);
  EXPECT_EQ(exists, 1);
  // Restart drops every connection and keeps the tree.
  ASSERT_EQ(lib->Adm_Restart("alice", "alice-pw"), 0u);
  int32_t n = 0;
  EXPECT_NE(lib->GetIntValueByName(alice, "/kept", "n", &n), 0u);
  uint32_t again = 0;
  ASSERT_EQ(lib->Connect("alice", "alice-pw", &again), 0u);
  EXPECT_EQ(lib->DirExists(again, "/", "kept", &exists), 0u);
  EXPECT_EQ(exists, 1);
  ASSERT_EQ(lib->Adm_Close("alice", "alice-pw"), 0u);
  EXPECT_TRUE(server->Stop(30000));
}

class EndToEndTls : public ::testing::Test {};

TEST_F(EndToEndTls, TrustedCertificateOnlyAndNotificationsOverTls) {
  CTestPki pki;
  const std::string good = pki.Issue("good", "IP:127.0.0.1,DNS:localhost", "pw12345678");
  const std::string wrongHost = pki.Issue("wrong", "DNS:elsewhere.invalid", "pw12345678");
  ASSERT_FALSE(good.empty());
  ASSERT_FALSE(wrongHost.empty());
  std::ofstream(pki.Folder() + "/key-password") << "pw12345678\n";
  auto tlsLines = [&](const std::string &pem) {
    return "tls_pem_file = " + pem + "\ntls_key_password_file = " + pki.Folder() +
           "/key-password\nnotify_ca_file = " + pki.CAFile() + "\n";
  };
  ASSERT_TRUE(pki.InstallListenerKey(good));
  CServerProcess server(CServerProcess::DefaultUsers(), tlsLines(good));
  CServerProcess wrong(CServerProcess::DefaultUsers(), tlsLines(wrongHost));
  auto ini = [&](unsigned port, bool trusted) {
    return PlainIni(
        port, "SSL_KEY_PASSWORD=pw12345678\n" + (trusted ? "SSL_CA_FILE=" + pki.CAFile() + "\n" : ""), true);
  };
  {
    CShdLibrary untrusted(ini(server.Port(), false));
    uint32_t id = 0;
    EXPECT_EQ(untrusted.Connect("alice", "alice-pw", &id), 4u);
    untrusted.Close();
  }
  {
    CShdLibrary other(ini(wrong.Port(), true));
    uint32_t id = 0;
    EXPECT_EQ(other.Connect("alice", "alice-pw", &id), 4u);
    other.Close();
  }
  CShdLibrary lib(ini(server.Port(), true));
  uint32_t alice = 0, bob = 0, request = 0;
  ASSERT_EQ(lib.Connect("alice", "alice-pw", &alice), 0u);
  ASSERT_EQ(lib.Connect("bob", "bob-pw", &bob), 0u);
  g_seen.clear();
  ASSERT_EQ(lib.AddNotificationRequest(bob, "/", OnPlain, &request), 0u);
  ASSERT_EQ(lib.SetIntValue(alice, "/", "secure", 1), 0u);
  std::vector<std::string> seen = WaitSeen(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "1 / secure");
  lib.Close();
  // Long answers over TLS (the server hands their own buffers to its TLS output), twice on one
  // connection; uncompressed, so that the answers' own bytes go out.
  CShdLibrary plain(
      PlainIni(server.Port(), "SSL_KEY_PASSWORD=pw12345678\nSSL_CA_FILE=" + pki.CAFile() + "\n", true, 0));
  ASSERT_EQ(plain.Connect("alice", "alice-pw", &alice), 0u);
  const std::string text = MarkedText(300 * 1024, 97);
  ASSERT_EQ(plain.SetStringValue(alice, "/", "long", text.c_str()), 0u);
  std::vector<char> buffer(1 << 20);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(
        plain.GetStringValueByName(alice, "/", "long", buffer.data(), static_cast<uint32_t>(buffer.size())),
        0u);
    EXPECT_EQ(std::string(buffer.data()), text) << i;
  }
  plain.Close();
}

// A tree of 10^6 values (1000 directories of 1000 values) goes out through SHDC_Dump and comes
// back whole through SHDC_Reload, with max_request_bytes high enough for the request that carries
// it: the document limit is that one setting, not a fixed size below what the server exports.
// Under TSan, whose instrumentation makes the 10^6 run take over two minutes (near the test's
// time-out on a loaded machine), the tree has 10^5 values: the memory and thread checks see the
// same code paths; the size above the old cap is shown by the other builds.
#if defined(__SANITIZE_THREAD__)
constexpr int kLargeTreeDirs = 100;
#else
constexpr int kLargeTreeDirs = 1000;
#endif

TEST(EndToEndLargeTree, AMillionValueTreeDumpedAndReloadedIsEqual) {
  constexpr int kDirs = kLargeTreeDirs, kValues = 1000;
  CServerProcess server(CServerProcess::DefaultUsers(), "max_request_bytes = 1073741824\n");
  CShdLibrary lib(PlainIni(server.Port(), "SRV_TO=600\n", false, 0));
  uint32_t alice = 0;
  ASSERT_EQ(lib.Connect("alice", "alice-pw", &alice), 0u);
  std::string xml = "<directory name=\"big\">";
  xml.reserve(static_cast<size_t>(kDirs) * kValues * 48);
  for (int d = 0; d < kDirs; ++d) {
    xml += "<directory name=\"d" + std::to_string(d) + "\">";
    for (int v = 0; v < kValues; ++v) {
      const std::string n = std::to_string(v);
      xml += v % 10 == 0 ? "<value name=\"string" + n + "\" type=\"string\">a&lt;" + n + "&amp;</value>"
                         : "<value name=\"value" + n + "\" type=\"integer\">" + n + "</value>";
    }
    xml += "</directory>";
  }
  xml += "</directory>";
  ASSERT_EQ(lib.SetXMLDataTree(alice, "/", xml.c_str()), 0u);
  xml = std::string();
  const std::string first = server.Folder() + "/first.xml", second = server.Folder() + "/second.xml";
  ASSERT_EQ(lib.Dump(alice, "/big", first.c_str()), 0u);
  ASSERT_EQ(lib.DeleteDirectory(alice, "/", "big", 1), 0u);
  ASSERT_EQ(lib.Reload(alice, "/", first.c_str()), 0u);
  ASSERT_EQ(lib.Dump(alice, "/big", second.c_str()), 0u);
  auto read = [](const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string dumped = read(first);
  if (kDirs == 1000) {
    EXPECT_GT(dumped.size(), static_cast<size_t>(64) << 20);  // above the server's old cap
  }
  EXPECT_TRUE(dumped == read(second));
  uint32_t count = 0;
  ASSERT_EQ(lib.GetNumberOfValues(alice, ("/big/d" + std::to_string(kDirs - 1)).c_str(), &count), 0u);
  EXPECT_EQ(count, static_cast<uint32_t>(kValues));
  ASSERT_EQ(lib.GetNumberOfSubdirs(alice, "/big", &count), 0u);
  EXPECT_EQ(count, static_cast<uint32_t>(kDirs));
  int32_t value = 0;
  ASSERT_EQ(lib.GetIntValueByName(alice, ("/big/d" + std::to_string(kDirs / 2)).c_str(), "value999", &value),
            0u);
  EXPECT_EQ(value, 999);
  lib.Close();
}

}  // namespace
