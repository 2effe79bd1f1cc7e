// The dump file: atomic save, load that replaces the whole tree or changes nothing; and a
// concurrency smoke test.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/tree_test_util.h"

namespace shd {
namespace {

using test::Admin;
using test::Alice;
using test::Bob;
using test::TreeTest;

// Saves trees to real files in a folder of their own, then loads them back and compares text dumps
// to tell whether a tree was replaced or left alone. TempFolder owns that folder and removes it
// with its entries when the test ends, also after a failed ASSERT. ReadFile and WriteFile go past
// the tree, so a test can look at the exact bytes of a dump or damage them before the next load.
// The concurrency test at the end uses no files: four threads share one tree in memory.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/shd_tree_test_XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so pattern has to be a writable array
    // and not a pointer to a literal.
    m_path = mkdtemp(pattern);
  }
  ~TempFolder() {
    // Entries() returns a finished list, so nothing is removed while the folder is being read. The
    // folder has to be emptied first because rmdir refuses one with entries.
    for (const std::string &name : Entries()) std::remove((m_path + "/" + name).c_str());
    rmdir(m_path.c_str());
  }
  const std::string &Path() const { return m_path; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR *dir = opendir(m_path.c_str());
    if (!dir) return names;
    while (dirent *e = readdir(dir)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(dir);
    return names;
  }

 private:
  std::string m_path;
};

// Binary mode keeps every byte for the exact comparisons. A file that can't be opened gives an
// empty string.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is flushed and closed on return, so a load that follows sees the whole text.
void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST_F(TreeTest, SaveAndLoadRoundTrip) {
  // State that a careless format would lose: a group entry on the root, a value with a rights list
  // of its own, and a string with markup, CR LF and a byte that is not valid UTF-8.
  ASSERT_EQ(kOk, tree.SetRights(Admin(), "/", "guests", kMemberGroup, "r-----", nullptr));
  ASSERT_EQ(kOk, tree.CreateValueEx(Alice(), "/a/b", "f", 4, "u:bob=------", nullptr));
  ASSERT_EQ(kOk, tree.SetStringValue(Alice(), "/a", "bytes", "\xE9\r\n\xC3\xA9<&>", nullptr));
  TempFolder folder;
  const std::string file = folder.Path() + "/registry.xml";
  ASSERT_EQ(kOk, tree.SaveToFile(file));
  EXPECT_EQ(std::vector<std::string>{"registry.xml"}, folder.Entries());  // no temporary left
  EXPECT_TRUE(test::SameBytes(Dump(), ReadFile(file)));

  CRegistryTree loaded;
  // Exists only in the target tree, so its absence after the load tells replacing from merging.
  ASSERT_EQ(kOk, loaded.CreateDirectory(Bob(), "/", "gone", "", nullptr));
  std::vector<CTreeChange> ch;
  ASSERT_EQ(kOk, loaded.LoadFromFile(file, &ch));
  // A load reports a single change for the root, however many items it brings.
  ASSERT_EQ(1u, ch.size());
  EXPECT_EQ(kActionReplaced, ch[0].action);
  EXPECT_EQ("/", ChangeItemPath(ch[0]));
  EXPECT_TRUE(ch[0].changed);
  EXPECT_TRUE(test::SameBytes(Dump(), loaded.SaveToText()));
  // Starts as true so that a call that fails to write its output is noticed.
  bool exists = true;
  ASSERT_EQ(kOk, loaded.DirExists(Admin(), "/", "gone", &exists));
  EXPECT_FALSE(exists);
  std::string bytes;
  ASSERT_EQ(kOk, loaded.GetStringValue(Alice(), "/a", "bytes", &bytes));
  EXPECT_EQ("\xE9\r\n\xC3\xA9<&>", bytes);
  ValueType type;
  EXPECT_EQ(kAccessDenied, loaded.GetValueAsString(Bob(), "/a/b", "f", &bytes, &type));  // rights survive
  EXPECT_EQ(kOk, loaded.SetIntValue(Alice(), "/a", "v", 1, nullptr));                    // owners survive

  // Saving again over the file replaces it.
  ASSERT_EQ(kOk, loaded.SaveToFile(file));
  EXPECT_EQ(loaded.SaveToText(), ReadFile(file));
  EXPECT_EQ(1u, folder.Entries().size());

  // A file with CR LF line ends loads the same tree.
  std::string crlf;
  // The string "bytes" holds a CR LF of its own. Equal dumps therefore mean that the added CRs
  // were dropped while the stored one was kept.
  for (char c : ReadFile(file)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  WriteFile(file, crlf);
  CRegistryTree fromCrlf;
  ASSERT_EQ(kOk, fromCrlf.LoadFromFile(file, nullptr));
  EXPECT_EQ(loaded.SaveToText(), fromCrlf.SaveToText());
}

TEST_F(TreeTest, BrokenFilesChangeNothing) {
  TempFolder folder;
  const std::string file = folder.Path() + "/dump.xml";
  ASSERT_EQ(kOk, tree.SaveToFile(file));
  // The cut cases are made from a dump of this very tree, so the cut is all that sets them apart
  // from a file that loads.
  const std::string good = ReadFile(file);
  const std::string before = Dump();
  struct Case {
    std::string content;
    int result;
  };
  const std::vector<Case> cases = {
      {good.substr(0, good.size() / 2), kMalformedXml},  // cut in the middle
      {good.substr(0, good.size() - 3), kMalformedXml},  // last end tag incomplete
      {"garbage\n", kMalformedXml},
      {"", kMalformedXml},
      {"<directory name=\"a\"/>", kMalformedXml},  // not a whole tree
      {"<directory name=\"/\"><value name=\"x\" type=\"integer\">x</value></directory>", kMalformedXml},
      {"<directory name=\"/\" rights=\"nonsense\"/>", kMalformedXml},
      // A NUL byte reference: such a value could not be answered or dumped whole.
      {"<directory name=\"/\"><value name=\"n\" type=\"string\">a&#xDC00;b</value></directory>",
       kMalformedXml},
  };
  for (const Case &c : cases) {
    WriteFile(file, c.content);
    std::vector<CTreeChange> ch;
    EXPECT_EQ(c.result, tree.LoadFromFile(file, &ch)) << c.content.substr(0, 60);
    EXPECT_TRUE(ch.empty());
    EXPECT_EQ(before, Dump());
  }
  EXPECT_EQ(kFileError, tree.LoadFromFile(folder.Path() + "/missing.xml", nullptr));
  // Opening a folder for reading can succeed on POSIX systems, so a check of open alone would not
  // give this result.
  EXPECT_EQ(kFileError, tree.LoadFromFile(folder.Path(), nullptr));  // a folder
  EXPECT_EQ(kFileError, tree.LoadFromFile("", nullptr));
  EXPECT_EQ(before, Dump());
}

TEST_F(TreeTest, LoadFromAFifoIsRefusedWithoutWaitingForAWriter) {
  TempFolder folder;
  const std::string fifo = folder.Path() + "/pipe.xml";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string before = Dump();
  // Without a writer a blocking open would never return: run it aside with a generous bound.
  auto loaded = std::async(std::launch::async, [&] {
    std::vector<CTreeChange> ch;
    const int rc = tree.LoadFromFile(fifo, &ch);
    // A reported change turns the result into -1, so one int carries both checks out of the
    // worker.
    return ch.empty() ? rc : -1;
  });
  // The future of std::async waits for its worker when destroyed. Leaving the test with the worker
  // still stuck in open would hang the whole run, so it is freed before FAIL returns.
  if (loaded.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Free the worker so that the test ends: a writer lets the open return.
    int fd = open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) close(fd);
    FAIL() << "LoadFromFile waited for a writer on the FIFO";
  }
  EXPECT_EQ(kFileError, loaded.get());
  EXPECT_EQ(before, Dump());
  // A regular file in the same place still loads.
  std::remove(fifo.c_str());
  // The same path now holds a regular file, which shows that the refusal was about the kind of
  // file and not its name.
  ASSERT_EQ(kOk, tree.SaveToFile(fifo));
  EXPECT_EQ(kOk, tree.LoadFromFile(fifo, nullptr));
  EXPECT_EQ(before, Dump());
}

TEST_F(TreeTest, SaveFailures) {
  EXPECT_EQ(kFileError, tree.SaveToFile("/nonexistent-folder-shd/dump.xml"));
  EXPECT_EQ(kFileError, tree.SaveToFile(""));
  TempFolder folder;
  ASSERT_EQ(0, mkdir((folder.Path() + "/sub").c_str(), 0700));
  EXPECT_EQ(kFileError, tree.SaveToFile(folder.Path() + "/sub"));  // a folder stands there
  rmdir((folder.Path() + "/sub").c_str());
  // With the blocking folder gone nothing may remain: a failed save has to remove its temporary
  // file too.
  EXPECT_TRUE(folder.Entries().empty());
}

TEST_F(TreeTest, ResetAndLoadFromText) {
  const std::string before = Dump();
  std::vector<CTreeChange> ch;
  tree.Reset(&ch);
  ASSERT_EQ(1u, ch.size());
  EXPECT_TRUE(ch[0].changed);
  // The root itself counts as a node and survives a reset.
  EXPECT_EQ(1u, tree.NodeCount());
  EXPECT_EQ(kOk, tree.LoadFromText(before, nullptr));
  EXPECT_EQ(before, Dump());
  // A root without rights in the file gets the default root rights.
  EXPECT_EQ(kOk, tree.LoadFromText("<directory name='/'/>", nullptr));
  CRegistryTree fresh;
  EXPECT_EQ(fresh.SaveToText(), Dump());
}

TEST(TreeConcurrency, ReadersAndWritersTogether) {
  CRegistryTree tree;
  ASSERT_EQ(kOk, tree.CreateDirectory(Alice(), "/", "c", "", nullptr));
  // A fatal gtest assertion in a worker would only leave the lambda, so the threads set this flag
  // and the main thread checks it after the joins.
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes below its own directory, so every call has a known result although all
      // of them share the tree.
      std::string dir = "w" + std::to_string(t);
      if (tree.CreateDirectory(Alice(), "/c", dir, "", nullptr) != kOk) failed = true;
      for (int i = 0; i < 300; ++i) {
        std::vector<CTreeChange> ch;
        if (tree.SetIntValue(Alice(), "/c/" + dir, "v" + std::to_string(i % 10), i, &ch) != kOk)
          failed = true;
        int32_t v;
        // The same thread has just set this name, so the read must find it whatever the others do.
        if (tree.GetIntValue(Bob(), "/c/" + dir, "v" + std::to_string(i % 10), &v) != kOk) failed = true;
        std::string xml;
        if (i % 50 == 0 && tree.GetXMLDataTree(Bob(), "/c", true, &xml) != kOk) failed = true;
        if (i % 100 == 0 &&
            tree.SetXMLDataTree(Alice(), "/c/" + dir, "<directory name='x'/>", nullptr) != kOk)
          failed = true;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_FALSE(failed);
  uint32_t n = 0;
  EXPECT_EQ(kOk, tree.GetNumberOfSubdirs(Bob(), "/c", &n));
  // One directory per thread; the "x" directories go below those and are not counted here.
  EXPECT_EQ(4u, n);
}

}  // namespace
}  // namespace shd
