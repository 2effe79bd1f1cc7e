/*
 * Replaces a file by way of a temporary neighbour, and reads one back under a size limit. The
 * write goes through temporary file, fsync, rename and folder fsync in that order, so whoever
 * opens the path finds the old text or the new one, not a part. The read fills its output only
 * when it succeeds.
 */
#include "server/stores/tree_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "server/base/result_codes.h"

namespace shd {

int ReplaceFileWithText(const std::string &filePath, const std::string &text) {
  if (filePath.empty()) return kFileError;
  std::string temp = filePath + ".tmpXXXXXX";
  int fd = mkstemp(&temp[0]);
  if (fd < 0) return kFileError;
  bool ok = true;
  size_t done = 0;
  while (ok && done < text.size()) {
    // One write may take fewer bytes than asked, so each round goes on from what is done.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  // The bytes must reach the disk before the rename, or a power loss could leave the final name on
  // an incomplete file.
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp.c_str(), filePath.c_str()) != 0) ok = false;
  if (!ok) {
    unlink(temp.c_str());
    return kFileError;
  }
  // Make the rename itself durable.
  std::string folder = ".";
  size_t slash = filePath.rfind('/');
  if (slash != std::string::npos) folder = slash == 0 ? "/" : filePath.substr(0, slash);
  int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return kOk;
}

int ReadRegularFile(const std::string &filePath, size_t maxBytes, std::string *text) {
  // O_NONBLOCK: opening a FIFO (or a device) must not wait for a writer; anything but a regular
  // file is refused before it is read, and the regular file is then read blocking.
  int fd = open(filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kFileError;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return kFileError;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return kFileError;
  }
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
    close(fd);
    return kTooLarge;
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return kFileError;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    // The file may have grown since fstat, so the limit is checked again on the bytes read;
    // content exceeds it by at most one buffer.
    if (content.size() > maxBytes) {
      close(fd);
      return kTooLarge;
    }
  }
  close(fd);
  *text = std::move(content);
  return kOk;
}

}  // namespace shd
