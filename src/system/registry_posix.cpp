// The machine-wide registry on POSIX: a directory tree that a person can read and edit with a
// shell. The root (CORVEXA_REGISTRY_ROOT, default /etc/corvexa/registry) is the machine hive, a
// key is a directory, and a value is a file named after it holding "dword:" and 8 hexadecimal
// digits or "sz:" and a string. Key and value names match without regard to case.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "system/platform.h"

namespace corvexa::platform {

class RegKey {
 public:
  int nFolder = -1;  // the key's directory, open; every entry is reached through it
};

namespace {

// The root may itself be a link (an administrator's choice); nothing below it is followed.
const char* RegistryRoot() {
  const char* szRoot = std::getenv("CORVEXA_REGISTRY_ROOT");
  return (szRoot != nullptr && *szRoot != '\0') ? szRoot : "/etc/corvexa/registry";
}

// A name that stays inside its folder: not empty, not "." or "..", no separator.
bool IsPlainName(const char* pName, size_t nLength) {
  if (nLength == 0 || nLength > NAME_MAX) return false;
  if (pName[0] == '.' && (nLength == 1 || (nLength == 2 && pName[1] == '.'))) return false;
  return std::memchr(pName, '/', nLength) == nullptr;
}

bool IsPlainName(const char* szName) {
  return IsPlainName(szName, std::strlen(szName));
}

// Entries of the folder open at nFolder of one kind (keys or values), sorted by name so that
// enumeration order is stable. Links are neither keys nor values.
std::vector<std::string> ListEntries(int nFolder, bool wantFolders) {
  std::vector<std::string> names;
  const int scan = openat(nFolder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan < 0) return names;
  DIR* dir = fdopendir(scan);
  if (dir == nullptr) {
    close(scan);
    return names;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (!IsPlainName(name.c_str()) || name.rfind(".tmp.", 0) == 0) continue;
    struct stat info {};
    if (fstatat(nFolder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (wantFolders ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode)) names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The entry of a folder whose name matches without regard to case.
bool FindEntry(int nFolder, const std::string& name, bool wantFolder, std::string* pFound) {
  for (const std::string& entry : ListEntries(nFolder, wantFolder)) {
    if (strcasecmp(entry.c_str(), name.c_str()) == 0) {
      *pFound = entry;
      return true;
    }
  }
  return false;
}

// The longest value file the store reads.
constexpr size_t kMaxValueText = 4096;

// A value as stored: its type and its data bytes (a string with its terminator).
struct ParsedValue {
  uint32_t nType = 0;
  uint32_t nSize = 0;
  char data[kMaxValueText];
};

bool ParseValue(const char* pText, size_t nLength, ParsedValue* pValue) {
  while (nLength > 0 && (pText[nLength - 1] == '\n' || pText[nLength - 1] == '\r')) --nLength;
  if (nLength >= 6 && std::memcmp(pText, "dword:", 6) == 0) {
    const size_t nDigits = nLength - 6;
    if (nDigits == 0 || nDigits > 8) return false;
    uint32_t value = 0;
    for (size_t i = 6; i < nLength; ++i) {
      const char c = pText[i];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      value = (value << 4) | static_cast<uint32_t>(digit);
    }
    std::memcpy(pValue->data, &value, sizeof(value));
    pValue->nSize = sizeof(value);
    pValue->nType = kRegDword;
    return true;
  }
  if (nLength >= 3 && std::memcmp(pText, "sz:", 3) == 0) {
    std::memcpy(pValue->data, pText + 3, nLength - 3);
    pValue->data[nLength - 3] = '\0';
    pValue->nSize = static_cast<uint32_t>(nLength - 3 + 1);
    pValue->nType = kRegSz;
    return true;
  }
  return false;
}

// Hands a parsed value out as the query functions promise.
uint32_t CopyValue(const ParsedValue& value, uint32_t* pType, void* pData, uint32_t* pSize) {
  if (pType != nullptr) *pType = value.nType;
  if (pSize == nullptr) return kErrorSuccess;
  if (pData != nullptr && value.nSize > *pSize) {
    *pSize = value.nSize;
    return kErrorMoreData;
  }
  if (pData != nullptr) std::memcpy(pData, value.data, value.nSize);
  *pSize = value.nSize;
  return kErrorSuccess;
}

// Reads and parses the value file open at fd, then closes it. Only a regular file is a value:
// a FIFO, a device or a folder planted in its place is refused before anything is read.
uint32_t ReadValueFile(int fd, ParsedValue* pValue) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return kErrorInvalidParameter;
  }
  char text[kMaxValueText];
  size_t nLength = 0;
  for (;;) {
    const ssize_t nRead = read(fd, text + nLength, sizeof(text) - nLength);
    if (nRead < 0 && errno == EINTR) continue;
    if (nRead <= 0) break;
    nLength += static_cast<size_t>(nRead);
    if (nLength == sizeof(text)) break;
  }
  close(fd);
  // A file that fills the whole buffer is longer than any value the store holds.
  if (nLength == sizeof(text)) return kErrorInvalidParameter;
  return ParseValue(text, nLength, pValue) ? kErrorSuccess : kErrorInvalidParameter;
}

// Opens the entry of the folder open at nFolder whose name matches szName without regard to
// case: the exact name first, then a scan of the folder. A link is never followed and opening
// never waits (a FIFO opens at once and is then refused by its reader). Allocates nothing.
int OpenEntryAt(int nFolder, const char* szName, int nFlags) {
  if (!IsPlainName(szName)) {
    errno = ENOENT;
    return -1;
  }
  nFlags |= O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const int fd = openat(nFolder, szName, nFlags);
  if (fd >= 0 || errno != ENOENT) return fd;
  const int scan = openat(nFolder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan < 0) return -1;
  alignas(8) char entries[4096];
  bool bMatched = false;
  int found = -1;
  long nBytes = 0;
  while (!bMatched && (nBytes = syscall(SYS_getdents64, scan, entries, sizeof(entries))) > 0) {
    for (long offset = 0; offset < nBytes;) {
      const auto* pEntry = reinterpret_cast<const dirent64*>(entries + offset);
      offset += pEntry->d_reclen;
      if (IsPlainName(pEntry->d_name) && strcasecmp(pEntry->d_name, szName) == 0) {
        bMatched = true;
        found = openat(nFolder, pEntry->d_name, nFlags);
        break;
      }
    }
  }
  const int error = bMatched ? errno : ENOENT;
  close(scan);
  errno = error;
  return found;
}

// Opens the folder of a key, one folder at a time from the root, each name matched without
// regard to case; -1 with errno set when a part is missing, is a link or is not a plain name.
// Allocates nothing.
int OpenKeyFolder(const char* szPath) {
  int folder = open(RegistryRoot(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const char* p = szPath; folder >= 0 && *p != '\0';) {
    const char* pEnd = std::strchr(p, '\\');
    const size_t nLength = pEnd != nullptr ? static_cast<size_t>(pEnd - p) : std::strlen(p);
    if (nLength > 0) {
      char part[NAME_MAX + 1];
      if (!IsPlainName(p, nLength)) {
        close(folder);
        errno = ENOENT;
        return -1;
      }
      std::memcpy(part, p, nLength);
      part[nLength] = '\0';
      const int next = OpenEntryAt(folder, part, O_RDONLY | O_DIRECTORY);
      const int error = errno;
      close(folder);
      errno = error;
      folder = next;
    }
    p += nLength + (pEnd != nullptr ? 1 : 0);
  }
  return folder;
}

uint32_t OpenError() {
  return errno == EACCES ? kErrorAccessDenied : kErrorFileNotFound;
}

// Writes all of the text to fd.
bool WriteAll(int fd, const std::string& text) {
  for (size_t nDone = 0; nDone < text.size();) {
    const ssize_t nWritten = write(fd, text.data() + nDone, text.size() - nDone);
    if (nWritten < 0 && errno == EINTR) continue;
    if (nWritten <= 0) return false;
    nDone += static_cast<size_t>(nWritten);
  }
  return true;
}

}  // namespace

uint32_t RegOpenKey(const char* szPath, uint32_t nAccess, RegKey** ppKey) {
  if (szPath == nullptr || ppKey == nullptr) return kErrorInvalidParameter;
  const int folder = OpenKeyFolder(szPath);
  if (folder < 0) return kErrorFileNotFound;
  const int mode = R_OK | X_OK | ((nAccess & kRegAccessWrite) != 0 ? W_OK : 0);
  if (faccessat(folder, ".", mode, 0) != 0) {
    close(folder);
    return kErrorAccessDenied;
  }
  *ppKey = new RegKey{folder};
  return kErrorSuccess;
}

void RegCloseKey(RegKey* pKey) {
  if (pKey != nullptr) close(pKey->nFolder);
  delete pKey;
}

uint32_t RegEnumSubkey(RegKey* pKey, uint32_t nIndex, std::string* pName) {
  if (pKey == nullptr || pName == nullptr) return kErrorInvalidParameter;
  const std::vector<std::string> names = ListEntries(pKey->nFolder, true);
  if (nIndex >= names.size()) return kErrorNoMoreItems;
  *pName = names[nIndex];
  return kErrorSuccess;
}

uint32_t RegQueryValue(RegKey* pKey, const char* szName, uint32_t* pType, void* pData,
                       uint32_t* pSize) {
  if (pKey == nullptr || szName == nullptr) return kErrorInvalidParameter;
  const int fd = OpenEntryAt(pKey->nFolder, szName, O_RDONLY);
  if (fd < 0) return OpenError();
  ParsedValue value;
  if (const uint32_t error = ReadValueFile(fd, &value); error != kErrorSuccess) return error;
  return CopyValue(value, pType, pData, pSize);
}

uint32_t RegQueryKeyValue(const char* szPath, const char* szName, uint32_t* pType, void* pData,
                          uint32_t* pSize) {
  if (szPath == nullptr || szName == nullptr) return kErrorInvalidParameter;
  const int folder = OpenKeyFolder(szPath);
  if (folder < 0) return OpenError();
  const int fd = OpenEntryAt(folder, szName, O_RDONLY);
  const int error = errno;
  close(folder);
  errno = error;
  if (fd < 0) return OpenError();
  ParsedValue value;
  if (const uint32_t nError = ReadValueFile(fd, &value); nError != kErrorSuccess) return nError;
  return CopyValue(value, pType, pData, pSize);
}

uint32_t RegSetValue(RegKey* pKey, const char* szName, uint32_t nType, const void* pData,
                     uint32_t nSize) {
  if (pKey == nullptr || szName == nullptr || !IsPlainName(szName) ||
      (pData == nullptr && nSize > 0)) {
    return kErrorInvalidParameter;
  }
  std::string text;
  if (nType == kRegDword) {
    if (nSize != sizeof(uint32_t)) return kErrorInvalidParameter;
    uint32_t value = 0;
    std::memcpy(&value, pData, sizeof(value));
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%08x", value);
    text = std::string("dword:") + digits + "\n";
  } else if (nType == kRegSz) {
    const char* chars = static_cast<const char*>(pData);
    text = "sz:" + std::string(chars, strnlen(chars, nSize)) + "\n";
  } else {
    return kErrorInvalidParameter;
  }
  std::string file;
  if (!FindEntry(pKey->nFolder, szName, false, &file)) file = szName;
  // Write beside the value and rename over it, so a reader never sees half a value. The
  // temporary name is created afresh: a leftover of an interrupted write is replaced, and a link
  // or FIFO in its place is never written through.
  const std::string temporary = ".tmp." + file;
  if (temporary.size() > NAME_MAX) return kErrorInvalidParameter;
  const int nFolder = pKey->nFolder;
  unlinkat(nFolder, temporary.c_str(), 0);
  const int fd = openat(nFolder, temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return kErrorAccessDenied;
  const bool bWritten = WriteAll(fd, text);
  if (close(fd) != 0 || !bWritten ||
      renameat(nFolder, temporary.c_str(), nFolder, file.c_str()) != 0) {
    unlinkat(nFolder, temporary.c_str(), 0);
    return kErrorAccessDenied;
  }
  return kErrorSuccess;
}

}  // namespace corvexa::platform
