// The POSIX forms of the platform's file functions: the replace-on-commit writer and the bounded
// regular-file read (the Windows forms have their tests in windows/tests).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "platform/platform.h"

namespace {

// Runs the writer and the reader against real files in a temporary folder that each test makes for
// itself. The writer tests go through Create, Write and then Commit or destruction, and look at
// the outcome from two sides: ReadAll shows what the target holds, Names shows what else lies in
// the folder. The reader tests check the returned flag together with the output string, which a
// refusal must leave as it was.
std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in a folder, so that a test sees a temporary file left behind.
std::vector<std::string> Names(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  // A directory iterator gives no fixed order, while the tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

bool Put(platform::CReplacementFile &file, const std::string &text) {
  return file.Write(text.data(), text.size());
}

TEST(ReplacementFileTest, CommitPutsTheNewContentInPlaceAndLeavesNothingAside) {
  CTempDir dir("fileio");
  ASSERT_TRUE(dir.IsValid());
  const std::string target = dir.Path() + "/dump.xml";
  // The first round creates the target; the second replaces the existing 7 bytes with 100016.
  for (const std::string &content :
       std::vector<std::string>{"first\r\n", "second, longer\r\n" + std::string(100000, 'x')}) {
    platform::CReplacementFile file;
    ASSERT_TRUE(file.Create(target));
    // Two writes must join without a gap: "fir" and then "st\r\n" in the first round.
    ASSERT_TRUE(Put(file, content.substr(0, 3)));
    ASSERT_TRUE(Put(file, content.substr(3)));
    ASSERT_TRUE(file.Commit());
    EXPECT_EQ(ReadAll(target), content);
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"dump.xml"});
  }
}

TEST(ReplacementFileTest, WithoutCommitTheTargetStaysAndTheTemporaryFileGoes) {
  CTempDir dir("fileio");
  ASSERT_TRUE(dir.IsValid());
  const std::string target = dir.Write("dump.xml", "earlier dump");
  {
    // Destroyed at the end of this block without a Commit, which must remove the temporary file.
    platform::CReplacementFile file;
    ASSERT_TRUE(file.Create(target));
    ASSERT_TRUE(Put(file, "half of a new"));
    EXPECT_EQ(ReadAll(target), "earlier dump");  // nothing written to the target yet
    EXPECT_EQ(Names(dir.Path()).size(), 2u);     // the temporary file beside it
  }
  EXPECT_EQ(ReadAll(target), "earlier dump");
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"dump.xml"});
}

TEST(ReplacementFileTest, KeepsTheModeAndWritesThroughASymbolicLink) {
  CTempDir dir("fileio");
  ASSERT_TRUE(dir.IsValid());
  const std::string real = dir.Write("real.xml", "old");
  // 0640 differs from the 0644 of a usual umask, so a new file that did not take over the old mode
  // would show.
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  const std::string link = dir.Path() + "/link.xml";
  // The link text is relative: it counts from the link's folder, not from the current directory of
  // the process.
  ASSERT_EQ(::symlink("real.xml", link.c_str()), 0);
  platform::CReplacementFile file;
  ASSERT_TRUE(file.Create(link));
  ASSERT_TRUE(Put(file, "new"));
  ASSERT_TRUE(file.Commit());
  struct stat info;
  // lstat looks at the link itself; the stat further down follows it to the real file.
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));  // the link stays a link
  EXPECT_EQ(ReadAll(real), "new");     // and its target got the content
  ASSERT_EQ(::stat(real.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"link.xml", "real.xml"}));
}

TEST(ReplacementFileTest, ATargetThatIsNotARegularFileIsWrittenInPlace) {
  CTempDir dir("fileio");
  ASSERT_TRUE(dir.IsValid());
  platform::CReplacementFile file;
  // Putting a new file in the place of this name would turn the device into a regular file, so the
  // bytes must go to the device itself.
  ASSERT_TRUE(file.Create("/dev/null"));
  ASSERT_TRUE(Put(file, "gone"));
  EXPECT_TRUE(file.Commit());
  struct stat info;
  ASSERT_EQ(::stat("/dev/null", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));  // still the device
}

TEST(ReplacementFileTest, AFileThatCannotBeCreatedIsRefusedAndLeavesNothing) {
  CTempDir dir("fileio");
  ASSERT_TRUE(dir.IsValid());
  platform::CReplacementFile file;
  EXPECT_FALSE(file.Create(dir.Path() + "/missing-folder/dump.xml"));
  EXPECT_TRUE(Names(dir.Path()).empty());
}

TEST(ReadRegularFileTest, ReadsARegularFileUpToTheBoundExactly) {
  CTempDir dir("fileio");
  ASSERT_TRUE(dir.IsValid());
  // The explicit length 6 keeps the null byte and the "c" after it; without it the string would
  // end at "b".
  const std::string bytes = std::string("a\r\nb\0c", 6) + std::string(200000, 'z');
  const std::string path = dir.Write("in.xml", bytes);
  std::string content;
  // The bound equals the size of 200006 bytes: the limit itself is still allowed.
  ASSERT_TRUE(platform::ReadRegularFile(path, bytes.size(), content));
  EXPECT_EQ(content, bytes);
  const std::string empty = dir.Write("empty.xml", "");
  // Filled beforehand, so that reading an empty file must visibly replace the old content.
  content = "x";
  ASSERT_TRUE(platform::ReadRegularFile(empty, 0, content));
  EXPECT_EQ(content, "");
}

TEST(ReadRegularFileTest, RefusesWhatIsNotABoundedRegularFileAndLeavesTheContent) {
  CTempDir dir("fileio");
  ASSERT_TRUE(dir.IsValid());
  const std::string big = dir.Write("big.xml", "12345");
  const std::string fifo = dir.Path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking read would never return
  struct Case {
    const char *what;
    const char *name;
    size_t maxBytes;
  };
  // Needs a name of its own, since the case below keeps only a pointer to its characters.
  const std::string missing = dir.Path() + "/missing.xml";
  // The file of five bytes fails against a bound of 4 by its size alone; the bound of 100 is there
  // for names that fail for another reason.
  const Case cases[] = {
      {"empty name", "", 100},
      {"missing file", missing.c_str(), 100},
      {"folder", dir.Path().c_str(), 100},
      {"pipe", fifo.c_str(), 100},
      {"one byte over the bound", big.c_str(), 4},
      {"device", "/dev/zero", 100},
  };
  for (const Case &c : cases) {
    std::string content = "kept";
    EXPECT_FALSE(platform::ReadRegularFile(c.name, c.maxBytes, content)) << c.what;
    EXPECT_EQ(content, "kept") << c.what;
  }
}

}  // namespace
