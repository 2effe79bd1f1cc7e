// The dump file's file work: the atomic replace of a file by a text and the bounded read of a
// regular file. POSIX; no tree, no lock.
#pragma once

#include <cstddef>
#include <string>

namespace shd {

// Writes `text` to `filePath` atomically: a temporary file in the same folder, flushed to disk,
// then renamed over `filePath`, and the folder flushed. kOk or kFileError (nothing replaced).
int ReplaceFileWithText(const std::string &filePath, const std::string &text);
// Reads the regular file `filePath` whole into `*text`. Anything but a regular file (a FIFO, a
// device: refused before it is read, without waiting for a writer) or a file that cannot be read
// gives kFileError; one above `maxBytes` kTooLarge.
int ReadRegularFile(const std::string &filePath, size_t maxBytes, std::string *text);

}  // namespace shd
