/*
 * Writes and reads single DWORD values, both through the 64-bit registry view, so a 32-bit build
 * meets the same keys as a 64-bit one.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// windows.h first.
#include <gtest/gtest.h>

#include "registry_values.h"

void SetDword(const std::string& key, const char* szName, uint32_t nValue) {
  HKEY hKey = nullptr;
  // A failed ASSERT leaves only this function; the calling test runs on, already marked as failed.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &hKey, nullptr),
            ERROR_SUCCESS)
      << key;
  const DWORD nData = nValue;
  ASSERT_EQ(RegSetValueExA(hKey, szName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&nData),
                           sizeof(nData)),
            ERROR_SUCCESS);
  RegCloseKey(hKey);
}

int64_t GetDword(const std::string& key, const char* szName) {
  DWORD nValue = 0, nSize = sizeof(nValue);
  if (RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), szName,
                   RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, nullptr, &nValue,
                   &nSize) != ERROR_SUCCESS) {
    return -1;
  }
  // Widened without a sign: 0xFFFFFFFF comes back as 4294967295, distinct from -1.
  return nValue;
}
