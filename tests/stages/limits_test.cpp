// The next file's name, the roll-over and the limit check on a real recorder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recorder/limits.h"
#include "stages_fixture.h"

using ::testing::Contains;
using ::testing::Not;

namespace stages {
namespace {

// 2024-01-31 23:59:59 in the test's time zone, UTC.
constexpr std::time_t kLastSecondOfJanuary = 1706745599;
constexpr const char* kStamp = "20240131235959";

std::string g_answer;  // what the file-path callback writes
int g_nAnswers = 0;

void AnswerPath(char* szPath) {
  ++g_nAnswers;
  std::memcpy(szPath, g_answer.data(), std::min<size_t>(g_answer.size(), kMaxPath));
}

class NextFilePathTest : public StagesTest {
 protected:
  void SetUp() override {
    StagesTest::SetUp();
    setenv("TZ", "UTC0", 1);
    tzset();
    g_answer.clear();
    g_nAnswers = 0;
    m_hRecorder = Create();
  }
  // The name NextFilePath gives after szCurrent at the last second of January.
  std::string Next(const std::string& current) {
    SetCurrent(current);
    EXPECT_TRUE(NextFilePath(Imp(m_hRecorder), kLastSecondOfJanuary)) << current;
    return Imp(m_hRecorder).m_szOutputPath;
  }
  void SetCurrent(const std::string& current) {
    ASSERT_LT(current.size(), kMaxPath);
    std::snprintf(Imp(m_hRecorder).m_szOutputPath, kMaxPath, "%s", current.c_str());
  }
  std::string F() const { return m_folder.string() + "/"; }
  void Touch(const std::string& path) { std::ofstream(path) << "x"; }

  HRECORDER m_hRecorder = nullptr;
};

TEST_F(NextFilePathTest, KeepsFolderAndExtensionAroundTheStamp) {
  const std::string s = kStamp;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {F() + "talk.mp3", F() + s + ".mp3"},
      {F() + "20240131235958.mp3", F() + s + ".mp3"},
      {F() + "a.b.flac", F() + s + ".flac"},
      {F() + "noext", F() + s},
      {F() + "dir.v2/noext", F() + "dir.v2/" + s},
      {F(), F() + s},
      {"talk.mp3", s + ".mp3"},
      {"", s},
      // A backslash is a file-name character here, not a separator.
      {"D:\\rec\\talk.mp3", s + ".mp3"},
  };
  for (const auto& [current, expected] : cases) EXPECT_EQ(Next(current), expected) << current;
}

TEST_F(NextFilePathTest, NeverNamesTheCurrentFileOrAnExistingOne) {
  const std::string s = kStamp;
  EXPECT_EQ(Next(F() + s + ".mp3"), F() + s + "_1.mp3");
  EXPECT_EQ(Next(F() + s), F() + s + "_1");

  Touch(F() + s + ".mp3");
  Touch(F() + s + "_1.mp3");
  EXPECT_EQ(Next(F() + "talk.mp3"), F() + s + "_2.mp3");
  // The current file is skipped although the file before it is free.
  EXPECT_EQ(Next(F() + s + "_2.mp3"), F() + s + "_3.mp3");

  // A dangling link counts as taken: the encoder would write through it.
  std::filesystem::create_symlink(F() + "nowhere", F() + s + ".wav");
  EXPECT_EQ(Next(F() + "talk.wav"), F() + s + "_1.wav");
}

TEST_F(NextFilePathTest, RollOversWithinOneSecondEachGetANewFile) {
  // As the encoder would: every name handed out becomes a file before the next roll-over.
  std::string current = F() + "talk.mp3";
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    current = Next(current);
    Touch(current);
    names.push_back(current);
  }
  const std::string s = kStamp;
  EXPECT_EQ(names, (std::vector<std::string>{F() + s + ".mp3", F() + s + "_1.mp3",
                                             F() + s + "_2.mp3", F() + s + "_3.mp3"}));
}

TEST_F(NextFilePathTest, TakesTheHostsAnswerUnlessItNamesAnExistingEntry) {
  apiAudioRecorderSetCBFilePath(m_hRecorder, &AnswerPath);
  struct Case {
    std::string answer;
    std::string current;
    std::string expected;
  };
  Touch(F() + "existing.ogg");
  const std::vector<Case> cases = {
      {F() + "next", F() + "talk.mp3", F() + "next"},
      // An earlier file of the recording, or any other entry, is never replaced.
      {F() + "existing.ogg", F() + "talk.mp3", F() + "existing_1.ogg"},
      {F() + "talk.mp3", F() + "talk.mp3", F() + "talk_1.mp3"},
      {"", F() + "talk.mp3", F() + kStamp + ".mp3"},
      {std::string(kMaxPath, 'z'), F() + "talk.mp3", F() + kStamp + ".mp3"},
  };
  for (const Case& c : cases) {
    g_answer = c.answer;
    EXPECT_EQ(Next(c.current), c.expected) << c.answer.substr(0, 40);
  }
  EXPECT_EQ(g_nAnswers, static_cast<int>(cases.size()));
  EXPECT_THAT(doubles::Traces(),
              Contains("NextFilePath file-path callback answer not terminated, time stamp used"));
}

TEST_F(NextFilePathTest, ANameThatWouldNotFitDropsTheExtensionThenGivesUp) {
  const std::string folder241 = std::string(240, 'a') + "/";
  // Folder, stamp and extension make exactly 259 characters: it fits.
  EXPECT_EQ(Next(folder241 + "x.mp3"), folder241 + kStamp + ".mp3");
  // One more character: the extension is left out rather than the name cut.
  doubles::JournalReset();
  EXPECT_EQ(Next(folder241 + "x.flac"), folder241 + kStamp);
  EXPECT_THAT(doubles::Traces(),
              Contains("NextFilePath name too long, extension left out: " + folder241 + kStamp));

  // Not even folder and stamp fit: the path stays, and the roll-over fails.
  const std::string folder251 = std::string(250, 'b') + "/";
  SetCurrent(folder251 + "x.mp3");
  EXPECT_FALSE(NextFilePath(Imp(m_hRecorder), kLastSecondOfJanuary));
  EXPECT_EQ(std::string(Imp(m_hRecorder).m_szOutputPath), folder251 + "x.mp3");
  EXPECT_THAT(doubles::Traces(),
              Contains("NextFilePath no name fits beside " + folder251 + "x.mp3"));
}

TEST_F(StagesTest, RollOverWithoutAFreeNameClosesTheFileAndOpensNone) {
  HRECORDER hRecorder = StartRecording();
  const std::string tooLong = std::string(250, 'b') + "/x.mp3";
  std::snprintf(Imp(hRecorder).m_szOutputPath, kMaxPath, "%s", tooLong.c_str());
  Imp(hRecorder).m_nTimeRecorded.store(500);
  EXPECT_EQ(RecordAgain(Imp(hRecorder)), 0);
  EXPECT_EQ(Imp(hRecorder).m_hEncoder.load(), nullptr);
  EXPECT_EQ(Imp(hRecorder).m_nTimeRecorded.load(), 0);
  ASSERT_EQ(doubles::FakeEncoder::Contexts().size(), 1u);
  EXPECT_TRUE(doubles::FakeEncoder::Contexts()[0].bClosed);
}

TEST_F(StagesTest, RollOverClosesTheOldContextBeforeItOpensTheNext) {
  HRECORDER hRecorder = StartRecording();
  Imp(hRecorder).m_nTimeRecorded.store(500);
  doubles::JournalReset();
  EXPECT_EQ(RecordAgain(Imp(hRecorder)), 1);
  const std::vector<std::string> calls = doubles::Calls();
  const auto close = std::find(calls.begin(), calls.end(), "apiEncoderClose");
  const auto create = std::find(calls.begin(), calls.end(), "apiEncoderCreate");
  ASSERT_NE(close, calls.end());
  EXPECT_LT(close - calls.begin(), create - calls.begin());
  EXPECT_EQ(Imp(hRecorder).m_nTimeRecorded.load(), 0);
  const std::vector<doubles::FakeEncoderContext> contexts = doubles::FakeEncoder::Contexts();
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_EQ(contexts[1].path, std::string(Imp(hRecorder).m_szOutputPath));
  EXPECT_EQ(contexts[1].codec, "pcm_s16le");
}

TEST_F(StagesTest, LimitCheckLeavesAStoppedRecorderAlone) {
  // A failed push has run Stop: no context, and a roll-over would open one after the stop.
  HRECORDER hRecorder = StartRecording();
  apiAudioRecorderSetLimitTime(hRecorder, 100, 1);
  apiAudioRecorderSetLimitSize(hRecorder, 1, 1);
  apiAudioRecorderStop(hRecorder);
  Imp(hRecorder).m_nTimeRecorded.store(1000);
  doubles::JournalReset();
  EXPECT_EQ(CheckLimits(Imp(hRecorder), QuanPoint{}), LimitOutcome::kWithinLimits);
  EXPECT_TRUE(doubles::Journal().empty());
  EXPECT_EQ(doubles::FakeEncoder::Contexts().size(), 1u);
  EXPECT_THAT(NotifiedTimes(), Not(Contains(-1)));
}

}  // namespace
}  // namespace stages
