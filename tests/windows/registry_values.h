// DWORD values under HKEY_LOCAL_MACHINE in the 64-bit view, for the tests on Wine's registry.
#ifndef CORVEXA_TESTS_WINDOWS_REGISTRY_VALUES_H
#define CORVEXA_TESTS_WINDOWS_REGISTRY_VALUES_H

#include <cstdint>
#include <string>

// Creates the key when it is missing and sets the value; a failure fails the test.
void SetDword(const std::string& key, const char* szName, uint32_t nValue);
// The value, or -1 when the key or the value is missing.
int64_t GetDword(const std::string& key, const char* szName);

#endif
