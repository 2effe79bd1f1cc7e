/*
 * Finds and deletes the leftovers of interrupted saves. The folder part of the path is opened once
 * and scanned; an entry must pass a name test, then a test of file kind and owner, before it is
 * unlinked relative to that open folder. This has to run before a save starts, because a temporary
 * file still in use looks just the same.
 */
#include "server/stores/save_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace shd {

namespace {

constexpr char kTempSuffix[] = ".tmp";
constexpr size_t kTempLetters = 6;  // mkstemp's XXXXXX

bool IsTempLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool IsSaveTempName(const std::string &name, const std::string &baseName) {
  const size_t suffix = sizeof kTempSuffix - 1;
  // For the base name "tree" a match has 4 + 4 + 6 = 14 characters, so the indexes used below stay
  // inside the name.
  if (baseName.empty() || name.size() != baseName.size() + suffix + kTempLetters) return false;
  if (name.compare(0, baseName.size(), baseName) != 0) return false;
  if (name.compare(baseName.size(), suffix, kTempSuffix) != 0) return false;
  for (size_t i = baseName.size() + suffix; i < name.size(); ++i) {
    if (!IsTempLetter(name[i])) return false;
  }
  return true;
}

void RemoveStaleSaveFiles(const std::string &filePath, std::vector<std::string> *removed,
                          std::vector<std::string> *failed) {
  const size_t slash = filePath.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : filePath.substr(0, slash);
  const std::string base = slash == std::string::npos ? filePath : filePath.substr(slash + 1);
  if (base.empty()) return;
  const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR *)> dir(fdopendir(dirFd), closedir);
  if (!dir) {
    // The stream owns the descriptor only once fdopendir succeeds; from then on closedir closes
    // it.
    close(dirFd);
    return;
  }
  const std::string prefix = slash == std::string::npos ? std::string() : filePath.substr(0, slash + 1);
  while (const struct dirent *entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (!IsSaveTempName(name, base)) continue;
    struct stat st;
    // Looks at the entry itself, so a link is seen as a link and fails the regular-file test.
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    if (unlinkat(dirFd, name.c_str(), 0) == 0) {
      if (removed != nullptr) removed->push_back(prefix + name);
    } else if (failed != nullptr) {
      failed->push_back(prefix + name);
    }
  }
}

}  // namespace shd
