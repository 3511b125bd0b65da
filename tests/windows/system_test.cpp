// The Win32 platform layer against a real registry (Wine's, in the build's own prefix): the
// diagnostic log's switch and file, and the stereo-mix enabler's table of endpoints.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// windows.h first.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "corvexa.h"
#include "registry_values.h"
#include "system/debuglog.h"
#include "system/platform.h"

namespace {

constexpr const char* kSwitchKey = "SOFTWARE\\NORVALE\\Debug";
constexpr const char* kCaptureKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture";

// The folder from GetTempPathA ends in a backslash, so the file name follows directly.
std::string LogPath() {
  char folder[MAX_PATH + 1];
  GetTempPathA(sizeof(folder), folder);
  return std::string(folder) + "Corvexa.log";
}

// Binary mode keeps each "\r\n" as written, which the expected pattern relies on. A missing file
// reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The clock by which the switch, while off, is read at most once a second.
std::atomic<int64_t> g_nNowMs{0};
int64_t FakeNowMs() {
  return g_nNowMs.load();
}

// Filled by CollectLine without a lock, so lines must not be logged from several threads at once.
std::vector<std::string> g_debugLines;
void CollectLine(const char* szLine) {
  g_debugLines.emplace_back(szLine);
}

// Gives each test a missing switch key, no log file and an empty line list, with the sink and the
// clock replaced.
class DiagnosticLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kSwitchKey);
    DeleteFileA(LogPath().c_str());
    // The flag outlives the registry value, so without this reset a test would inherit a switch
    // that an earlier one turned on.
    g_bDebugLog.store(0);
    g_debugLines.clear();
    corvexa::platform::SetDebugOutputSinkForTesting(&CollectLine);
    g_nNowMs.store(1000000);
    SetDebugSwitchClockForTesting(&FakeNowMs);
  }
  void TearDown() override {
    SetDebugSwitchClockForTesting(nullptr);
    corvexa::platform::SetDebugOutputSinkForTesting(nullptr);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kSwitchKey);
    DeleteFileA(LogPath().c_str());
    g_bDebugLog.store(0);
  }
};

TEST_F(DiagnosticLogTest, WithoutTheSwitchLinesGoToTheDebuggerOnly) {
  DebugLog("no switch");
  SetDword(kSwitchKey, "wind", 0);
  DebugLog("switch at 0");
  // Neither a missing value nor a value of 0 may even create the file.
  EXPECT_EQ(GetFileAttributesA(LogPath().c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(g_debugLines, (std::vector<std::string>{"no switch", "switch at 0"}));
}

TEST_F(DiagnosticLogTest, TheSwitchAppendsStampedLinesToTheTemporaryFolder) {
  DebugLog("before");
  SetDword(kSwitchKey, "wind", 1);
  // Within the second after a read the switch is not read again.
  g_nNowMs.fetch_add(999);
  // With the first read at 1000000, this call comes at 1000999 and still goes by the old answer.
  DebugLog("too soon");
  g_nNowMs.fetch_add(1);
  // At 1001000 the full second has passed, so this call reads the value 1 and is the first to
  // reach the file.
  DebugLog("CCorvexaImp::Start IN");
  DebugLog("");
  // Cleared again, the switch stays on for the process.
  SetDword(kSwitchKey, "wind", 0);
  DebugLog("after");
  const std::string log = ReadAll(LogPath());
  // The whole log has to match, so "before" or "too soon" in it would fail the test. The empty
  // line still gets its stamp and the two blanks.
  const std::regex expected(
      "\\d{8} \\d\\d:\\d\\d:\\d\\d  CCorvexaImp::Start IN\r\n"
      "\\d{8} \\d\\d:\\d\\d:\\d\\d  \r\n"
      "\\d{8} \\d\\d:\\d\\d:\\d\\d  after\r\n");
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
  // The debugger gets all five lines, including the two logged while the switch was off.
  EXPECT_EQ(g_debugLines.size(), 5u);
}

TEST_F(DiagnosticLogTest, OnTheSystemClockASwitchTurnedOnIsSeenWithinSeconds) {
  SetDebugSwitchClockForTesting(nullptr);
  DebugLog("before");
  SetDword(kSwitchKey, "wind", 1);
  const ULONGLONG nStart = GetTickCount64();
  // The loop has to keep logging, since it is the DebugLog calls that look at the switch. The
  // file's appearance ends it, or ten seconds without one.
  while (GetFileAttributesA(LogPath().c_str()) == INVALID_FILE_ATTRIBUTES &&
         GetTickCount64() - nStart < 10000) {
    DebugLog("tick");
    Sleep(50);
  }
  EXPECT_NE(GetFileAttributesA(LogPath().c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(ReadAll(LogPath()).find("  tick\r\n"), std::string::npos);
}

// The enabler walks the endpoints of the capture key in the registry's order.
struct Endpoint {
  const char* szName;
  int64_t nBefore;  // -1: no DeviceState
  int64_t nAfter;
};
struct EnablerCase {
  const char* szName;
  std::vector<Endpoint> endpoints;
};

// Each case writes its endpoints, runs the enabler once and compares every DeviceState. 0x10000001
// becomes 0x00000001 and 0x70000003 becomes 0x00000003, while 0x10000002 and 0x10000004 stay as
// they are. In the last case {b} ends the walk, so {c} keeps its mark.
TEST(StereoMixEnablerTest, ReEnablesTheEndpointsTheTableMarks) {
  const EnablerCase cases[] = {
      {"nothing marked", {{"{a}", 0x00000001, 0x00000001}, {"{b}", 0x10000002, 0x10000002}}},
      {"two marked, one other",
       {{"{a}", 0x10000001, 0x00000001},
        {"{b}", 0x10000001, 0x00000001},
        {"{c}", 0x10000004, 0x10000004}}},
      {"the top four bits go", {{"{a}", 0x70000003, 0x00000003}, {"{b}", 0x10000003, 0x3}}},
      {"a key without DeviceState ends the walk",
       {{"{a}", 0x10000001, 0x00000001}, {"{b}", -1, -1}, {"{c}", 0x10000001, 0x10000001}}},
  };
  for (const EnablerCase& c : cases) {
    SCOPED_TRACE(c.szName);
    // Endpoints of the case before, such as a third one, would otherwise join this walk.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kCaptureKey);
    for (const Endpoint& endpoint : c.endpoints) {
      const std::string key = std::string(kCaptureKey) + "\\" + endpoint.szName;
      if (endpoint.nBefore >= 0) {
        SetDword(key.c_str(), "DeviceState", static_cast<DWORD>(endpoint.nBefore));
      } else {
        // Writing another value creates the key while leaving DeviceState out.
        SetDword(key.c_str(), "Other", 0);
      }
    }
    // The answer is 1 even when nothing was marked or the walk ended early.
    EXPECT_EQ(pmcEnableVistaStereo(), 1);
    for (const Endpoint& endpoint : c.endpoints) {
      // For a key without DeviceState the expected -1 also shows that the enabler did not add the
      // value.
      EXPECT_EQ(GetDword(std::string(kCaptureKey) + "\\" + endpoint.szName, "DeviceState"),
                endpoint.nAfter)
          << endpoint.szName;
    }
  }
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, kCaptureKey);
}

// Only the absent capture key sets this apart from the "nothing marked" case, which answers 1.
TEST(StereoMixEnablerTest, NoCaptureKeyAnswersZero) {
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, kCaptureKey);
  EXPECT_EQ(pmcEnableVistaStereo(), 0);
}

}  // namespace
