// The diagnostic log: the registry switch, the log file and its lines.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bounded_call.h"
#include "spine_fixture.h"
#include "system/debuglog.h"

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

namespace spine {
namespace {

// SetSwitch writes a value named "wind" under this key; the backslash is the separator between key
// levels.
constexpr const char* kSwitchKey = "SOFTWARE\\NORVALE\\Debug";

// The clock by which the switch is read at most once a second while it is off; the tests move
// it by hand.
std::atomic<int64_t> g_nNowMs{0};
int64_t FakeNowMs() {
  return g_nNowMs.load();
}

// Fixture that swaps the process-wide clock behind the switch for FakeNowMs, so a test decides
// through Advance when the next registry read falls due instead of sleeping.
class DiagnosticLogTest : public SpineTest {
 protected:
  // The counter is a global, so it is set back to 1000000 here; otherwise the Advance calls of one
  // test would carry over into the next.
  void SetUp() override {
    SpineTest::SetUp();
    g_nNowMs.store(1000000);
    SetDebugSwitchClockForTesting(&FakeNowMs);
  }
  // A null pointer takes the fake clock out again, so later code in the same process does not run
  // on a clock that stands still.
  void TearDown() override {
    SetDebugSwitchClockForTesting(nullptr);
    SpineTest::TearDown();
  }
  static void Advance(int64_t nMs) { g_nNowMs.fetch_add(nMs); }
  std::filesystem::path LogFile() const { return m_folder / "tmp" / "Corvexa.log"; }
  // Binary mode keeps the "\r\n" endings as written. A missing file yields an empty string just as
  // an empty one does, so tests that care about the difference ask exists() instead.
  std::string LogText() const {
    std::ifstream in(LogFile(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The value text carries its type in front: "dword:00000001" turns the log on, "dword:00000000"
  // turns it off.
  static void SetSwitch(const char* szValue) { WriteRegistryValue(kSwitchKey, "wind", szValue); }
};

TEST_F(DiagnosticLogTest, WithoutTheKeyLinesGoToTheDebuggerOutputOnly) {
  DebugLog("first");
  DebugLog("second");
  EXPECT_FALSE(std::filesystem::exists(LogFile()));
  EXPECT_THAT(doubles::Traces(), ElementsAre("first", "second"));
}

// With the clock at 1000000 the first line reads the switch as off. At 1000999 that answer still
// holds, and at 1001000 a full second has passed, so the value is read again and found on.
TEST_F(DiagnosticLogTest, SwitchIsReadAtMostOnceASecondWhileOffAndNeverAgainOnceOn) {
  SetSwitch("dword:00000000");
  DebugLog("while off");
  EXPECT_FALSE(std::filesystem::exists(LogFile()));
  SetSwitch("dword:00000001");
  DebugLog("same moment");
  Advance(999);
  DebugLog("not a second yet");
  EXPECT_FALSE(std::filesystem::exists(LogFile()));
  Advance(1);
  DebugLog("now on");
  SetSwitch("dword:00000000");
  Advance(5000);
  DebugLog("still on");
  // Once on, the answer is kept for good: neither a value of 0 nor the loss of the whole key stops
  // the file.
  std::filesystem::remove_all(m_folder / "registry" / "SOFTWARE");
  DebugLog("key gone");
  // The pattern has to match the whole text, so this also proves that the three lines logged while
  // off were not added afterwards.
  EXPECT_THAT(LogText(), MatchesRegex("[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2}  now on\r\n"
                                      "[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2}  still on\r\n"
                                      "[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2}  key gone\r\n"));
  EXPECT_THAT(doubles::Traces(), ElementsAre("while off", "same moment", "not a second yet",
                                             "now on", "still on", "key gone"));
}

TEST_F(DiagnosticLogTest, SwitchTurnedOnWhileRunningStartsTheFileWithinAboutASecond) {
  // This test sleeps in real time, so the fake clock set in SetUp has to go; it would never
  // advance and the switch would not be read again.
  SetDebugSwitchClockForTesting(nullptr);
  DebugLog("before");
  SetSwitch("dword:00000001");
  // Lines as a recording traces them, ten a second, until the file appears or time is up.
  const auto start = std::chrono::steady_clock::now();
  // The ten seconds only keep a failing run from looping for ever; the limit that counts is the
  // three seconds checked below.
  while (!std::filesystem::exists(LogFile()) &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    DebugLog("tick");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(std::filesystem::exists(LogFile()));
  EXPECT_LT(waited, std::chrono::seconds(3));
  // The loop ends as soon as the file exists, so it holds just the one tick that found the switch
  // on.
  EXPECT_THAT(LogText(), MatchesRegex("[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2}  tick\r\n"));
}

TEST_F(DiagnosticLogTest, KeyAndValueNamesMatchWithoutRegardToCase) {
  WriteRegistryValue("software\\Norvale\\DEBUG", "WIND", "dword:00000001");
  DebugLog("x");
  EXPECT_TRUE(std::filesystem::exists(LogFile()));
}

TEST_F(DiagnosticLogTest, StampFormatsTheLocalTime) {
  struct Case {
    int nYear, nMonth, nDay, nHour, nMinute, nSecond;
    const char* szStamp;
  };
  // The year is not padded to four digits: 999 gives "9991201", one character shorter than the
  // other dates.
  for (const Case& c : {Case{2024, 3, 5, 7, 8, 9, "20240305 07:08:09  "},
                        Case{2024, 1, 31, 23, 59, 59, "20240131 23:59:59  "},
                        Case{999, 12, 1, 0, 0, 0, "9991201 00:00:00  "}}) {
    std::tm time{};
    // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    time.tm_year = c.nYear - 1900;
    time.tm_mon = c.nMonth - 1;
    time.tm_mday = c.nDay;
    time.tm_hour = c.nHour;
    time.tm_min = c.nMinute;
    time.tm_sec = c.nSecond;
    char stamp[128];
    FormatLogStamp(time, stamp, sizeof(stamp));
    EXPECT_STREQ(stamp, c.szStamp);
  }
}

TEST_F(DiagnosticLogTest, EmptyTextGivesAStampedEmptyLine) {
  SetSwitch("dword:00000001");
  DebugLog("");
  EXPECT_THAT(LogText(), MatchesRegex("[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2}  \r\n"));
}

TEST_F(DiagnosticLogTest, TemporaryFolderWithATrailingSlashGivesOneSeparator) {
  setenv("TMPDIR", ((m_folder / "tmp").string() + "//").c_str(), 1);
  SetSwitch("dword:00000001");
  DebugLog("one");
  EXPECT_TRUE(std::filesystem::exists(LogFile()));
}

TEST_F(DiagnosticLogTest, LogFileIsPrivateAndNeverFollowsALink) {
  SetSwitch("dword:00000001");
  const std::filesystem::path victim = m_folder / "victim";
  std::ofstream(victim) << "untouched";
  // The link is in place before the first line is logged, so opening the log path by following it
  // would write into victim.
  std::filesystem::create_symlink(victim, LogFile());
  DebugLog("through a link");
  std::ifstream in(victim);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "untouched");

  // This removes the link itself and not its target, so the next line has to create a new file,
  // whose mode is then checked.
  std::filesystem::remove(LogFile());
  DebugLog("fresh");
  struct stat info {};
  ASSERT_EQ(stat(LogFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST_F(DiagnosticLogTest, AHardLinkedLogFileIsLeftAlone) {
  SetSwitch("dword:00000001");
  const std::filesystem::path victim = m_folder / "victim";
  std::ofstream(victim) << "untouched\n";
  // A hard link is an ordinary name for the same file, so refusing symbolic links does not cover
  // this case. Reading LogFile() below therefore reads victim as well.
  std::filesystem::create_hard_link(victim, LogFile());
  DebugLog("through a second name");
  EXPECT_EQ(LogText(), "untouched\n");
}

TEST_F(DiagnosticLogTest, AFifoAtTheLogPathNeitherBlocksNorGetsALine) {
  SetSwitch("dword:00000001");
  ASSERT_EQ(mkfifo(LogFile().c_str(), 0600), 0);
  // Nobody reading: opening it for writing would wait for a reader for ever.
  int nReleased = -1;
  // The last callable opens the read end, which lets a writer stuck in open() go on, so a failure
  // shows up as a failed check and not as a hung test.
  EXPECT_TRUE(ReturnsWithin(
      std::chrono::seconds(5), [] { DebugLog("nobody reads"); },
      [&] { nReleased = open(LogFile().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  if (nReleased >= 0) close(nReleased);

  // Someone reading: the line must not reach them.
  const int nReader = open(LogFile().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(nReader, 0);
  DebugLog("somebody reads");
  char text[256];
  // With no line in the pipe, read() gives 0 when no writer has it open and -1 when one does; both
  // pass, and only real bytes fail.
  EXPECT_LE(read(nReader, text, sizeof(text)), 0);
  close(nReader);
  EXPECT_THAT(doubles::Traces(), ElementsAre("nobody reads", "somebody reads"));
}

TEST_F(DiagnosticLogTest, StandardErrorCarriesTheLinesOnlyWhenAskedFor) {
  // The threadsafe style runs the test binary anew for each child, so the child does not inherit a
  // choice of channels already made in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The channels are chosen once per process, so each case runs in a process of its own.
  EXPECT_EXIT(
      {
        setenv("CORVEXA_TRACE", "stderr", 1);
        DebugLog("to standard error");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^to standard error\n$");
  EXPECT_EXIT(
      {
        unsetenv("CORVEXA_TRACE");
        DebugLog("to nobody");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(DiagnosticLogTest, AFileOfAnotherUserIsLeftAlone) {
  // Only root can give a file away, and root may write to it whatever its mode, so here it is the
  // owner that has to keep the line out.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  SetSwitch("dword:00000001");
  std::ofstream(LogFile()) << "theirs\n";
  ASSERT_EQ(chown(LogFile().c_str(), 65534, 65534), 0);
  DebugLog("mine");
  EXPECT_EQ(LogText(), "theirs\n");
}

TEST_F(DiagnosticLogTest, EncoderOpenFailureGoesToTheDebuggerOutputOnly) {
  SetSwitch("dword:00000001");
  // The scripted -2 shows up twice in the expected line: as a 32-bit pattern, 0xfffffffe, and as
  // the signed number -2.
  doubles::FakeEncoder::Script().results["apiEncoderEncode"] = -2;
  HRECORDER hRecorder = Track(apiCreateAudioReocrder2());
  const std::string path = (m_folder / "out.mp3").string();
  const AudioRecordParam param = Param();
  // Start still returns 0 although the encoder failed to open, so the failure can be seen only in
  // the traces and the log.
  EXPECT_EQ(apiAudioRecorderStart(hRecorder, path.c_str(), &param), 0);
  const std::string line = "CCorvexaImp::InitEncoder apiEncoderEncode failed! ret:0xfffffffe dw:-2";
  const std::vector<std::string> traces = doubles::Traces();
  EXPECT_NE(std::find(traces.begin(), traces.end(), line), traces.end());
  // The detailed line must stay out of the file, while the line from the caller, checked next,
  // does reach it. That also shows the file was being written at the time.
  EXPECT_EQ(LogText().find("apiEncoderEncode failed"), std::string::npos);
  EXPECT_NE(LogText().find("CCorvexaImp::Start called InitEncoder failed\r\n"), std::string::npos);
}

}  // namespace
}  // namespace spine
