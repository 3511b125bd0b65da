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
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "system/platform.h"

namespace corvexa::platform {

class RegKey {
 public:
  std::string folder;  // the key's directory
};

namespace {

std::string RegistryRoot() {
  const char* root = std::getenv("CORVEXA_REGISTRY_ROOT");
  return (root != nullptr && *root != '\0') ? root : "/etc/corvexa/registry";
}

// Entries of a folder of one kind, sorted by name so that enumeration order is stable.
std::vector<std::string> ListEntries(const std::string& folder, bool wantFolders) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name.rfind(".tmp.", 0) == 0) continue;
    struct stat info {};
    if (stat((folder + "/" + name).c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode) == wantFolders && (wantFolders || S_ISREG(info.st_mode))) {
      names.push_back(name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The entry of a folder whose name matches without regard to case.
bool FindEntry(const std::string& folder, const std::string& name, bool wantFolder,
               std::string* pFound) {
  for (const std::string& entry : ListEntries(folder, wantFolder)) {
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

// Reads and parses the value file open at fd, then closes it.
uint32_t ReadValueFile(int fd, ParsedValue* pValue) {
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
// case: the exact name first, then a scan of the folder. Allocates nothing.
int OpenEntryAt(int nFolder, const char* szName, int nFlags) {
  const int fd = openat(nFolder, szName, nFlags | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  const int scan = openat(nFolder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan < 0) return -1;
  alignas(8) char entries[4096];
  int found = -1;
  long nBytes = 0;
  while (found < 0 && (nBytes = syscall(SYS_getdents64, scan, entries, sizeof(entries))) > 0) {
    for (long offset = 0; offset < nBytes;) {
      const auto* pEntry = reinterpret_cast<const dirent64*>(entries + offset);
      offset += pEntry->d_reclen;
      if (strcasecmp(pEntry->d_name, szName) == 0) {
        found = openat(nFolder, pEntry->d_name, nFlags | O_CLOEXEC);
        break;
      }
    }
  }
  close(scan);
  return found;
}

// Opens the folder of a key, each name matched without regard to case; -1 with errno set when
// a part is missing. Allocates nothing.
int OpenKeyFolder(const char* szPath) {
  const char* szRoot = std::getenv("CORVEXA_REGISTRY_ROOT");
  if (szRoot == nullptr || *szRoot == '\0') szRoot = "/etc/corvexa/registry";
  int folder = open(szRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const char* p = szPath; folder >= 0 && *p != '\0';) {
    const char* pEnd = std::strchr(p, '\\');
    const size_t nLength = pEnd != nullptr ? static_cast<size_t>(pEnd - p) : std::strlen(p);
    if (nLength > 0) {
      char part[NAME_MAX + 1];
      if (nLength > NAME_MAX) {
        close(folder);
        errno = ENOENT;
        return -1;
      }
      std::memcpy(part, p, nLength);
      part[nLength] = '\0';
      const int next = OpenEntryAt(folder, part, O_RDONLY | O_DIRECTORY);
      close(folder);
      folder = next;
    }
    p += nLength + (pEnd != nullptr ? 1 : 0);
  }
  return folder;
}

}  // namespace

uint32_t RegOpenKey(const char* szPath, uint32_t nAccess, RegKey** ppKey) {
  if (szPath == nullptr || ppKey == nullptr) return kErrorInvalidParameter;
  std::string folder = RegistryRoot();
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return kErrorFileNotFound;
  std::stringstream parts(szPath);
  std::string part;
  while (std::getline(parts, part, '\\')) {
    if (part.empty()) continue;
    std::string found;
    if (!FindEntry(folder, part, true, &found)) return kErrorFileNotFound;
    folder += "/" + found;
  }
  const int mode = R_OK | X_OK | ((nAccess & kRegAccessWrite) != 0 ? W_OK : 0);
  if (access(folder.c_str(), mode) != 0) return kErrorAccessDenied;
  *ppKey = new RegKey{folder};
  return kErrorSuccess;
}

void RegCloseKey(RegKey* pKey) {
  delete pKey;
}

uint32_t RegEnumSubkey(RegKey* pKey, uint32_t nIndex, std::string* pName) {
  if (pKey == nullptr || pName == nullptr) return kErrorInvalidParameter;
  const std::vector<std::string> names = ListEntries(pKey->folder, true);
  if (nIndex >= names.size()) return kErrorNoMoreItems;
  *pName = names[nIndex];
  return kErrorSuccess;
}

uint32_t RegQueryValue(RegKey* pKey, const char* szName, uint32_t* pType, void* pData,
                       uint32_t* pSize) {
  if (pKey == nullptr || szName == nullptr) return kErrorInvalidParameter;
  std::string file;
  if (!FindEntry(pKey->folder, szName, false, &file)) return kErrorFileNotFound;
  const int fd = open((pKey->folder + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kErrorAccessDenied;
  ParsedValue value;
  if (const uint32_t error = ReadValueFile(fd, &value); error != kErrorSuccess) return error;
  return CopyValue(value, pType, pData, pSize);
}

uint32_t RegQueryKeyValue(const char* szPath, const char* szName, uint32_t* pType, void* pData,
                          uint32_t* pSize) {
  if (szPath == nullptr || szName == nullptr) return kErrorInvalidParameter;
  const int folder = OpenKeyFolder(szPath);
  if (folder < 0) return errno == EACCES ? kErrorAccessDenied : kErrorFileNotFound;
  const int fd = OpenEntryAt(folder, szName, O_RDONLY);
  close(folder);
  if (fd < 0) return errno == EACCES ? kErrorAccessDenied : kErrorFileNotFound;
  ParsedValue value;
  if (const uint32_t error = ReadValueFile(fd, &value); error != kErrorSuccess) return error;
  return CopyValue(value, pType, pData, pSize);
}

uint32_t RegSetValue(RegKey* pKey, const char* szName, uint32_t nType, const void* pData,
                     uint32_t nSize) {
  if (pKey == nullptr || szName == nullptr || (pData == nullptr && nSize > 0)) {
    return kErrorInvalidParameter;
  }
  std::string text;
  if (nType == kRegDword) {
    if (nSize != sizeof(uint32_t)) return kErrorInvalidParameter;
    uint32_t value = 0;
    std::memcpy(&value, pData, sizeof(value));
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%08x", value);
    text = std::string("dword:") + digits;
  } else if (nType == kRegSz) {
    const char* chars = static_cast<const char*>(pData);
    text = "sz:" + std::string(chars, strnlen(chars, nSize));
  } else {
    return kErrorInvalidParameter;
  }
  std::string file;
  if (!FindEntry(pKey->folder, szName, false, &file)) file = szName;
  // Write beside the value and rename over it, so a reader never sees half a value.
  const std::string target = pKey->folder + "/" + file;
  const std::string temporary = pKey->folder + "/.tmp." + file;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return kErrorAccessDenied;
    out << text << '\n';
    if (!out.flush()) return kErrorAccessDenied;
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    std::remove(temporary.c_str());
    return kErrorAccessDenied;
  }
  return kErrorSuccess;
}

}  // namespace corvexa::platform
