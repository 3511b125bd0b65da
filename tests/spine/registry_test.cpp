// The registry store on POSIX: a directory tree of typed value files.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "spine_fixture.h"
#include "system/platform.h"

namespace spine {
namespace {

using namespace corvexa::platform;

class RegistryTest : public SpineTest {
 protected:
  RegKey* Open(const char* szPath, uint32_t nAccess = kRegAccessRead) {
    RegKey* pKey = nullptr;
    const uint32_t error = RegOpenKey(szPath, nAccess, &pKey);
    EXPECT_EQ(error, kErrorSuccess) << szPath;
    return pKey;
  }
};

TEST_F(RegistryTest, ValuesReadWithTheirTypeAndSize) {
  WriteRegistryValue("SOFTWARE\\Test", "Level", "dword:0000002a");
  WriteRegistryValue("SOFTWARE\\Test", "Name", "sz:hello world");
  RegKey* pKey = Open("software\\TEST");
  ASSERT_NE(pKey, nullptr);
  uint32_t type = 0;
  uint32_t value = 0;
  uint32_t size = sizeof(value);
  EXPECT_EQ(RegQueryValue(pKey, "level", &type, &value, &size), kErrorSuccess);
  EXPECT_EQ(type, kRegDword);
  EXPECT_EQ(value, 42U);
  EXPECT_EQ(size, 4U);

  char text[32] = {};
  size = sizeof(text);
  EXPECT_EQ(RegQueryValue(pKey, "NAME", &type, text, &size), kErrorSuccess);
  EXPECT_EQ(type, kRegSz);
  EXPECT_STREQ(text, "hello world");
  EXPECT_EQ(size, 12U);

  char small[4] = {'x', 'x', 'x', 'x'};
  size = sizeof(small);
  EXPECT_EQ(RegQueryValue(pKey, "Name", &type, small, &size), kErrorMoreData);
  EXPECT_EQ(size, 12U);
  EXPECT_EQ(small[0], 'x');

  EXPECT_EQ(RegQueryValue(pKey, "Missing", &type, &value, &size), kErrorFileNotFound);
  RegCloseKey(pKey);
}

TEST_F(RegistryTest, MalformedValuesAreNotRead) {
  for (const char* szText : {"dword:", "dword:12345678901", "dword:xyz", "word:1", ""}) {
    WriteRegistryValue("SOFTWARE\\Bad", "Value", szText);
    RegKey* pKey = Open("SOFTWARE\\Bad");
    uint32_t value = 7;
    uint32_t size = sizeof(value);
    EXPECT_NE(RegQueryValue(pKey, "Value", nullptr, &value, &size), kErrorSuccess) << szText;
    EXPECT_EQ(value, 7U);
    RegCloseKey(pKey);
  }
}

TEST_F(RegistryTest, SubkeysEnumerateInAStableOrderThenEnd) {
  for (const char* szName : {"b", "a", "c"}) {
    WriteRegistryValue(std::string("SOFTWARE\\List\\") + szName, "DeviceState", "dword:00000001");
  }
  WriteRegistryValue("SOFTWARE\\List", "NotAKey", "dword:00000001");
  RegKey* pKey = Open("SOFTWARE\\List");
  std::vector<std::string> names;
  std::string name;
  for (uint32_t i = 0; RegEnumSubkey(pKey, i, &name) == kErrorSuccess; ++i) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(RegEnumSubkey(pKey, 3, &name), kErrorNoMoreItems);
  RegCloseKey(pKey);
}

TEST_F(RegistryTest, WrittenValuesReadBackAndStayEditableText) {
  WriteRegistryValue("SOFTWARE\\Write", "DeviceState", "dword:10000001");
  RegKey* pKey = Open("SOFTWARE\\Write", kRegAccessRead | kRegAccessWrite);
  const uint32_t value = 0x00000001;
  EXPECT_EQ(RegSetValue(pKey, "devicestate", kRegDword, &value, sizeof(value)), kErrorSuccess);
  EXPECT_EQ(RegSetValue(pKey, "Label", kRegSz, "Stereo Mix", 11), kErrorSuccess);
  EXPECT_EQ(RegSetValue(pKey, "Odd", kRegDword, &value, 2), kErrorInvalidParameter);
  RegCloseKey(pKey);

  const std::filesystem::path folder = m_folder / "registry" / "SOFTWARE" / "Write";
  auto read = [&](const char* szFile) {
    std::ifstream in(folder / szFile);
    std::string text;
    std::getline(in, text);
    return text;
  };
  EXPECT_EQ(read("DeviceState"), "dword:00000001");
  EXPECT_EQ(read("Label"), "sz:Stereo Mix");
  EXPECT_FALSE(std::filesystem::exists(folder / "devicestate"));
}

TEST_F(RegistryTest, MissingKeysCannotBeOpened) {
  RegKey* pKey = nullptr;
  EXPECT_EQ(RegOpenKey("SOFTWARE\\Nowhere", kRegAccessRead, &pKey), kErrorFileNotFound);
  EXPECT_EQ(pKey, nullptr);
  setenv("CORVEXA_REGISTRY_ROOT", (m_folder / "no-such-root").c_str(), 1);
  EXPECT_EQ(RegOpenKey("SOFTWARE", kRegAccessRead, &pKey), kErrorFileNotFound);
}

}  // namespace
}  // namespace spine
