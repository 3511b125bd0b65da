// What a background path names on POSIX: a FIFO would hold the start until a writer came, and a
// device or a folder is no sound to loop.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "mixaudio/mixaudio.h"

namespace {

const char* KindOf(const struct stat& info) {
  if (S_ISREG(info.st_mode)) return nullptr;
  if (S_ISFIFO(info.st_mode)) return "a FIFO";
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "a device";
  if (S_ISDIR(info.st_mode)) return "a folder";
  return "not a regular file";
}

}  // namespace

const char* AudioInputKind(const char* path) {
  struct stat info {};
  // FFmpeg's pipe protocol reads a descriptor, standard input without a number.
  if (std::strncmp(path, "pipe:", 5) == 0) {
    const int nFd = path[5] == '\0' ? 0 : std::atoi(path + 5);
    return ::fstat(nFd, &info) == 0 ? KindOf(info) : nullptr;
  }
  const char* szLocal = std::strncmp(path, "file:", 5) == 0 ? path + 5 : path;
  return ::stat(szLocal, &info) == 0 ? KindOf(info) : nullptr;
}
