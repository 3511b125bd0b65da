// The machine-wide registry on POSIX: a directory tree that a person can read and edit with a
// shell. The root (CORVEXA_REGISTRY_ROOT, default /etc/corvexa/registry) is the machine hive, a
// key is a directory, and a value is a file named after it holding "dword:" and 8 hexadecimal
// digits or "sz:" and a string. Key and value names match without regard to case.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

bool ParseValue(const std::string& text, uint32_t* pType, std::string* pData) {
  std::string body = text;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  if (body.rfind("dword:", 0) == 0) {
    const std::string digits = body.substr(6);
    if (digits.empty() || digits.size() > 8 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return false;
    }
    const auto value = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
    pData->assign(reinterpret_cast<const char*>(&value), sizeof(value));
    *pType = kRegDword;
    return true;
  }
  if (body.rfind("sz:", 0) == 0) {
    *pData = body.substr(3);
    pData->push_back('\0');
    *pType = kRegSz;
    return true;
  }
  return false;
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
  std::ifstream in(pKey->folder + "/" + file, std::ios::binary);
  if (!in) return kErrorAccessDenied;
  std::stringstream text;
  text << in.rdbuf();
  uint32_t type = 0;
  std::string data;
  if (!ParseValue(text.str(), &type, &data)) return kErrorInvalidParameter;
  if (pType != nullptr) *pType = type;
  if (pSize == nullptr) return kErrorSuccess;
  const auto size = static_cast<uint32_t>(data.size());
  if (pData != nullptr && size > *pSize) {
    *pSize = size;
    return kErrorMoreData;
  }
  if (pData != nullptr) std::memcpy(pData, data.data(), size);
  *pSize = size;
  return kErrorSuccess;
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
