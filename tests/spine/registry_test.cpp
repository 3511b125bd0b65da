// The registry store on POSIX: a directory tree of typed value files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "bounded_call.h"
#include "spine_fixture.h"
#include "system/platform.h"

namespace spine {
namespace {

using namespace corvexa::platform;

class RegistryTest : public SpineTest {
 protected:
  // The caller owns the key and must hand it to RegCloseKey. A failed open is reported without
  // ending the test, so the result can be null.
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
  // The key was written as "SOFTWARE\\Test"; opening it in other case, and reading "level" and
  // "NAME" below, shows that case does not matter.
  RegKey* pKey = Open("software\\TEST");
  ASSERT_NE(pKey, nullptr);
  uint32_t type = 0;
  uint32_t value = 0;
  // The size goes in as the room in the buffer and comes back as the size of the value, so it has
  // to be set again before each read.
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
  // The size of a string counts its terminating zero: 11 characters and 1 make 12.
  EXPECT_EQ(size, 12U);

  char small[4] = {'x', 'x', 'x', 'x'};
  size = sizeof(small);
  // A buffer that is too small is left untouched, and the size reports the 12 bytes needed, so a
  // caller can allocate and ask again.
  EXPECT_EQ(RegQueryValue(pKey, "Name", &type, small, &size), kErrorMoreData);
  EXPECT_EQ(size, 12U);
  EXPECT_EQ(small[0], 'x');

  EXPECT_EQ(RegQueryValue(pKey, "Missing", &type, &value, &size), kErrorFileNotFound);
  RegCloseKey(pKey);
}

TEST_F(RegistryTest, MalformedValuesAreNotRead) {
  // In turn: no digits, eleven digits, digits that are not hexadecimal, an unknown type and an
  // empty text. The 7 put in value beforehand shows that a refused read stores nothing.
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
  // Created out of order on purpose, so the sorted result cannot come from the order of creation.
  for (const char* szName : {"b", "a", "c"}) {
    WriteRegistryValue(std::string("SOFTWARE\\List\\") + szName, "DeviceState", "dword:00000001");
  }
  // A value lying beside the subkeys must not be listed as one of them.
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
  // The name differs in case from the existing "DeviceState", so the write must update that file
  // and not add a second one, as the last check of the test confirms.
  EXPECT_EQ(RegSetValue(pKey, "devicestate", kRegDword, &value, sizeof(value)), kErrorSuccess);
  // The 11 bytes are the 10 characters and the terminating zero; the zero does not end up in the
  // file, which reads back as "sz:Stereo Mix".
  EXPECT_EQ(RegSetValue(pKey, "Label", kRegSz, "Stereo Mix", 11), kErrorSuccess);
  // A dword must be exactly four bytes; a size of 2 is refused.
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
  // A root folder that does not exist gives the same error as a missing key.
  setenv("CORVEXA_REGISTRY_ROOT", (m_folder / "no-such-root").c_str(), 1);
  EXPECT_EQ(RegOpenKey("SOFTWARE", kRegAccessRead, &pKey), kErrorFileNotFound);
}

// Reads a value both ways the store offers: by key path in one call, and through an open key.
uint32_t QueryByPath(const char* szKey, const char* szName, uint32_t* pValue) {
  uint32_t size = sizeof(*pValue);
  return RegQueryKeyValue(szKey, szName, nullptr, pValue, &size);
}
uint32_t QueryThroughKey(const char* szKey, const char* szName, uint32_t* pValue) {
  RegKey* pKey = nullptr;
  // A failed open is returned as the error of the query, so tests can expect a refusal without
  // knowing which step made it.
  if (const uint32_t error = RegOpenKey(szKey, kRegAccessRead, &pKey); error != kErrorSuccess) {
    return error;
  }
  uint32_t size = sizeof(*pValue);
  const uint32_t error = RegQueryValue(pKey, szName, nullptr, pValue, &size);
  RegCloseKey(pKey);
  return error;
}
using Query = uint32_t (*)(const char*, const char*, uint32_t*);

TEST_F(RegistryTest, AFifoAsAValueIsRefusedWithoutWaitingForAWriter) {
  const std::filesystem::path folder = m_folder / "registry" / "SOFTWARE" / "Pipe";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(mkfifo((folder / "Value").c_str(), 0600), 0);
  for (const Query query : {&QueryByPath, &QueryThroughKey}) {
    uint32_t value = 7;
    uint32_t error = kErrorSuccess;
    EXPECT_TRUE(ReturnsWithin(
        std::chrono::seconds(5), [&] { error = query("SOFTWARE\\Pipe", "Value", &value); },
        [&] {
          // A writer that comes and goes lets a blocked open return and its read end.
          const int nWriter = open((folder / "Value").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          // Without a reader this open fails at once and gives -1, leaving nothing to close.
          if (nWriter >= 0) close(nWriter);
        }));
    EXPECT_NE(error, kErrorSuccess);
    EXPECT_EQ(value, 7U);
  }
}

TEST_F(RegistryTest, NothingOutsideTheRootIsRead) {
  const std::filesystem::path outside = m_folder / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "Value") << "dword:0000002a\n";
  WriteRegistryValue("SOFTWARE\\Inside", "Value", "dword:00000001");
  const std::filesystem::path software = m_folder / "registry" / "SOFTWARE";
  // Two kinds of link lead outside: a folder posing as a key and a file posing as a value.
  std::filesystem::create_directory_symlink(outside, software / "LinkedKey");
  std::filesystem::create_symlink(outside / "Value", software / "Inside" / "LinkedValue");

  struct Case {
    const char* szKey;
    const char* szName;
  };
  // Followed literally, each of these leads to the outside file: "..\\outside" climbs from the
  // root to m_folder, and "../../../outside/Value" climbs there from the Inside key. A read that
  // got through would store 42 in place of the 7.
  for (const Case& c :
       {Case{"..\\outside", "Value"}, Case{"SOFTWARE\\..\\..\\outside", "Value"},
        Case{"SOFTWARE\\../../outside", "Value"}, Case{"SOFTWARE\\LinkedKey", "Value"},
        Case{"software\\linkedkey", "Value"}, Case{"SOFTWARE\\Inside", "LinkedValue"},
        Case{"SOFTWARE\\Inside", "linkedvalue"}, Case{"SOFTWARE\\Inside", "../../../outside/Value"},
        Case{"SOFTWARE\\Inside", "../LinkedKey/Value"}}) {
    for (const Query query : {&QueryByPath, &QueryThroughKey}) {
      uint32_t value = 7;
      EXPECT_NE(query(c.szKey, c.szName, &value), kErrorSuccess) << c.szKey << " " << c.szName;
      EXPECT_EQ(value, 7U) << c.szKey << " " << c.szName;
    }
  }
  // The value inside is still read, and a link is not listed as a key.
  uint32_t value = 0;
  EXPECT_EQ(QueryByPath("SOFTWARE\\Inside", "Value", &value), kErrorSuccess);
  EXPECT_EQ(value, 1U);
  RegKey* pKey = Open("SOFTWARE");
  std::string name;
  // Inside comes first and the list ends at index 1, so LinkedKey is left out although it sits in
  // the same folder.
  EXPECT_EQ(RegEnumSubkey(pKey, 0, &name), kErrorSuccess);
  EXPECT_EQ(name, "Inside");
  EXPECT_EQ(RegEnumSubkey(pKey, 1, &name), kErrorNoMoreItems);
  RegCloseKey(pKey);
}

TEST_F(RegistryTest, AValueNameThatIsNotAPlainNameIsNotWritten) {
  WriteRegistryValue("SOFTWARE\\Inside", "Value", "dword:00000001");
  RegKey* pKey = Open("SOFTWARE\\Inside", kRegAccessRead | kRegAccessWrite);
  const uint32_t value = 1;
  // A parent path, the parent itself, an empty name and a name with a separator. From the Inside
  // key, "../Escaped" would land directly under SOFTWARE, which is where the check below looks.
  for (const char* szName : {"../Escaped", "..", "", "a/b"}) {
    EXPECT_NE(RegSetValue(pKey, szName, kRegDword, &value, sizeof(value)), kErrorSuccess) << szName;
  }
  RegCloseKey(pKey);
  EXPECT_FALSE(std::filesystem::exists(m_folder / "registry" / "SOFTWARE" / "Escaped"));
}

}  // namespace
}  // namespace spine
