// Win32 implementation of the registry part of the platform layer: keys of
// HKEY_LOCAL_MACHINE, through the narrow calls so that the names that enumeration hands out
// open again unchanged.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

// The old registry calls are macros of these names; the platform layer's functions carry them.
#undef RegOpenKey
#undef RegQueryValue
#undef RegSetValue

#include <string>

#include "system/platform.h"

namespace corvexa::platform {

// Owns one open registry handle but has no destructor, so whoever holds the handle must close it
// explicitly. RegOpenKey puts the object on the heap for RegCloseKey to release, while
// RegQueryKeyValue builds one on the stack around its own handle.
class RegKey {
 public:
  HKEY handle;
};

uint32_t RegOpenKey(const char* szPath, uint32_t nAccess, RegKey** ppKey) {
  if (szPath == nullptr || ppKey == nullptr) return kErrorInvalidParameter;
  // Writers always work on the 64-bit view, also from a 32-bit process.
  const REGSAM rights =
      (nAccess & kRegAccessWrite) != 0 ? KEY_READ | KEY_SET_VALUE | KEY_WOW64_64KEY : KEY_READ;
  HKEY handle = nullptr;
  const LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, szPath, 0, rights, &handle);
  // Win32 status codes are handed on by number, and *ppKey stays untouched on failure.
  if (status != ERROR_SUCCESS) return static_cast<uint32_t>(status);
  *ppKey = new RegKey{handle};
  return kErrorSuccess;
}

void RegCloseKey(RegKey* pKey) {
  if (pKey == nullptr) return;
  ::RegCloseKey(pKey->handle);
  delete pKey;
}

uint32_t RegEnumSubkey(RegKey* pKey, uint32_t nIndex, std::string* pName) {
  if (pKey == nullptr || pName == nullptr) return kErrorInvalidParameter;
  char name[MAX_PATH];
  // Going in, the length is the buffer's capacity with room for the terminator; coming back, it is
  // the name's length without it. Key names have at most 255 characters, so 260 suffice.
  DWORD length = MAX_PATH;
  const LSTATUS status =
      RegEnumKeyExA(pKey->handle, nIndex, name, &length, nullptr, nullptr, nullptr, nullptr);
  // An index past the last subkey gives ERROR_NO_MORE_ITEMS, which is how a caller counting up
  // from 0 finds the end.
  if (status != ERROR_SUCCESS) return static_cast<uint32_t>(status);
  pName->assign(name, length);
  return kErrorSuccess;
}

uint32_t RegQueryValue(RegKey* pKey, const char* szName, uint32_t* pType, void* pData,
                       uint32_t* pSize) {
  if (pKey == nullptr || szName == nullptr) return kErrorInvalidParameter;
  DWORD type = 0;
  DWORD size = pSize != nullptr ? *pSize : 0;
  const LSTATUS status =
      RegQueryValueExA(pKey->handle, szName, nullptr, &type, static_cast<BYTE*>(pData),
                       pSize != nullptr ? &size : nullptr);
  // ERROR_MORE_DATA goes on to the lines below, because the caller needs the size it reports: a
  // 4-byte buffer for a 10-byte value yields that status and *pSize = 10.
  if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return static_cast<uint32_t>(status);
  if (pType != nullptr) *pType = type;
  if (pSize != nullptr) *pSize = size;
  return static_cast<uint32_t>(status);
}

uint32_t RegQueryKeyValue(const char* szPath, const char* szName, uint32_t* pType, void* pData,
                          uint32_t* pSize) {
  if (szPath == nullptr) return kErrorInvalidParameter;
  HKEY handle = nullptr;
  const LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, szPath, 0, KEY_QUERY_VALUE, &handle);
  if (status != ERROR_SUCCESS) return static_cast<uint32_t>(status);
  // Borrows the handle so that RegQueryValue can do the work, including the null check of szName;
  // the handle is closed below whatever the result.
  RegKey key{handle};
  const uint32_t result = RegQueryValue(&key, szName, pType, pData, pSize);
  ::RegCloseKey(handle);
  return result;
}

uint32_t RegSetValue(RegKey* pKey, const char* szName, uint32_t nType, const void* pData,
                     uint32_t nSize) {
  if (pKey == nullptr || szName == nullptr || (pData == nullptr && nSize > 0)) {
    return kErrorInvalidParameter;
  }
  // Type and bytes are stored as passed, so the size of a string must count its terminator.
  return static_cast<uint32_t>(
      RegSetValueExA(pKey->handle, szName, 0, nType, static_cast<const BYTE*>(pData), nSize));
}

}  // namespace corvexa::platform
