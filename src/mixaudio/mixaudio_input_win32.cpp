// What a background path names on Windows: a pipe would hold the start until a writer came, and
// a device or a folder is no sound to loop.
#include <sys/stat.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mixaudio/mixaudio.h"
#include "system/utf8.h"

const char* AudioInputKind(const char* path) {
  // FFmpeg's pipe protocol reads a descriptor, standard input without a number.
  if (std::strncmp(path, "pipe:", 5) == 0) {
    const int nFd = path[5] == '\0' ? 0 : std::atoi(path + 5);
    struct _stat64 info {};
    if (_fstat64(nFd, &info) != 0) return nullptr;
    if ((info.st_mode & _S_IFMT) == _S_IFIFO) return "a pipe";
    if ((info.st_mode & _S_IFMT) == _S_IFCHR) return "a device";
    return nullptr;
  }
  const char* szLocal = std::strncmp(path, "file:", 5) == 0 ? path + 5 : path;
  // \\.\pipe\name, \\.\COM1 and the like name a pipe or a device, not a file on a disk.
  if (std::strncmp(szLocal, "\\\\.\\", 4) == 0 || std::strncmp(szLocal, "//./", 4) == 0) {
    return _strnicmp(szLocal + 4, "pipe", 4) == 0 ? "a pipe" : "a device";
  }
  const DWORD nAttributes = GetFileAttributesW(corvexa::platform::Utf8ToWide(szLocal).c_str());
  if (nAttributes == INVALID_FILE_ATTRIBUTES) return nullptr;
  if ((nAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "a folder";
  if ((nAttributes & FILE_ATTRIBUTE_DEVICE) != 0) return "a device";
  return nullptr;
}
