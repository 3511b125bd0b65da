// The quiet pause and the three silence rules, on a real recorder, buffer by buffer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "recorder/peak_meter.h"
#include "recorder/silence_rules.h"
#include "stages_fixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace stages {
namespace {

// Drives EvaluateSilence one buffer at a time and checks its outcome together with the counts,
// traces, notifications and encoder contexts it leaves behind. Evaluate first measures the peaks
// of the same buffer, because the evaluation takes that reading as input, and Name turns the
// outcome into a word so that whole sequences compare as lists. Outcomes depend on the silence
// counted so far, so the order of buffers matters within a test. Those counts live in each
// recorder, except the quiet pause's, which all recorders share.
const char* Name(SilenceOutcome outcome) {
  switch (outcome) {
    case SilenceOutcome::kContinue:
      return "continue";
    case SilenceOutcome::kDrop:
      return "drop";
    case SilenceOutcome::kEnded:
      return "ended";
  }
  return "?";
}

class SilenceRulesTest : public StagesTest {
 protected:
  void SetUp() override {
    StagesTest::SetUp();
    // This count is global and outlives a recorder, so one test's quiet time would otherwise carry
    // into the next.
    g_nPauseSlienceElapsed.store(0);
  }
  // One buffer through the peak measurement and the silence evaluation, as the frame runs them.
  static std::string Evaluate(HRECORDER hRecorder, const std::vector<int16_t>& pcm) {
    CCorvexaImp& recorder = Imp(hRecorder);
    const PeakReading reading = MeasurePeaks(recorder, pcm.data(), Bytes(pcm));
    return Name(EvaluateSilence(recorder, pcm.data(), Bytes(pcm), reading));
  }
  // Amplitude 10 gives 10 log10(100 / 2), about 17 dB, and 8000 gives about 75 dB, so the two lie
  // far on either side of a threshold of 40. They also fall on either side of the quiet pause's
  // peak limit of 1000.
  static std::vector<int16_t> Silent() { return Stereo(kFrames100Ms, 10, -10); }
  static std::vector<int16_t> Loud() { return Stereo(kFrames100Ms, 8000, -8000); }
};

TEST_F(SilenceRulesTest, LevelIsTenLogOfTheMeanSquarePerByte) {
  struct Case {
    int16_t nSample;
    double dbExpected;
  };
  // With two bytes a sample the mean is the square halved: 141 * 141 / 2 = 9940.5, or 39.97 dB,
  // and 142 * 142 / 2 = 10082, or 40.04 dB.
  for (const Case& c : std::vector<Case>{{141, 39.97}, {142, 40.04}, {32767, 87.30}}) {
    const std::vector<int16_t> pcm =
        Stereo(kFrames100Ms, c.nSample, static_cast<int16_t>(-c.nSample));
    EXPECT_NEAR(BufferLevelDb(pcm.data(), Bytes(pcm)), c.dbExpected, 0.005) << c.nSample;
  }
  // The mean is taken per byte, not per sample: one sample of 2 over two bytes is 10 log10(2).
  const std::vector<int16_t> one = {2};
  EXPECT_DOUBLE_EQ(BufferLevelDb(one.data(), 2), 10.0 * std::log10(2.0));
  const std::vector<int16_t> zeros = Stereo(16, 0, 0);
  EXPECT_EQ(BufferLevelDb(zeros.data(), Bytes(zeros)), -INFINITY);
  // No bytes give no mean, and NaN compares unequal even to itself, hence isnan rather than
  // EXPECT_EQ.
  EXPECT_TRUE(std::isnan(BufferLevelDb(nullptr, 0)));
}

TEST_F(SilenceRulesTest, QuietMeansLeftPeaksWithinAThousand) {
  struct Case {
    int16_t nLeft;
    bool bQuiet;
  };
  // With a callback, -1000 leaves no positive left sample, so the fallback raises the peaks to the
  // right channel's 30000. The buffer must still count as quiet, which is why the reading keeps
  // the first pair from before the fallback.
  const std::vector<Case> cases = {{1000, true}, {-1000, true}, {1001, false}, {-1001, false}};
  for (bool bNotify : {false, true}) {
    HRECORDER hRecorder = Create(bNotify);
    Imp(hRecorder).m_RecordParam.bPauseSlience = 1;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.nLeft) + (bNotify ? " with callback" : ""));
      // One buffer of 100 ms brings 900 to 1000, where dropping begins; a buffer that is not quiet
      // sets the count back to 0.
      g_nPauseSlienceElapsed.store(900);
      // The right channel is loud and plays no part; with a callback the left sample spans
      // both halves.
      const std::vector<int16_t> pcm = Stereo(kFrames100Ms, c.nLeft, 30000);
      EXPECT_EQ(Evaluate(hRecorder, pcm), c.bQuiet ? "drop" : "continue");
      EXPECT_EQ(g_nPauseSlienceElapsed.load(), c.bQuiet ? 1000 : 0);
    }
  }
}

TEST_F(SilenceRulesTest, QuietPauseOffClearsTheSharedCount) {
  HRECORDER hPausing = Create();
  Imp(hPausing).m_RecordParam.bPauseSlience = 1;
  HRECORDER hOther = Create();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Evaluate(hPausing, Silent()), "continue");
  EXPECT_EQ(g_nPauseSlienceElapsed.load(), 500);
  // This recorder has the quiet pause off, yet its buffer wipes the 500 ms that the other one
  // collected.
  EXPECT_EQ(Evaluate(hOther, Silent()), "continue");
  EXPECT_EQ(g_nPauseSlienceElapsed.load(), 0);
}

TEST_F(SilenceRulesTest, NoRuleMeansNoLevelAndNoTrace) {
  HRECORDER hRecorder = Create();
  doubles::JournalReset();
  EXPECT_EQ(Evaluate(hRecorder, Silent()), "continue");
  EXPECT_THAT(doubles::Traces(), IsEmpty());
}

TEST_F(SilenceRulesTest, EveryRuledBufferTracesItsLevel) {
  HRECORDER hRecorder = Create();
  // The time is far out of reach, so the rule is on and the level is traced, but nothing fires.
  apiAudioRecorderDoStopWhenSlience(hRecorder, 1000000);
  apiAudioRecorderSetUserSlienceDB(hRecorder, 35.5);
  doubles::JournalReset();
  Evaluate(hRecorder, Stereo(100, 32767, 32767));
  Evaluate(hRecorder, Stereo(100, 0, 0));
  EXPECT_THAT(doubles::Traces(), ElementsAre("living db:87.3 m_dbSlienceDB:35.5",
                                             "living db:-inf m_dbSlienceDB:35.5"));
}

TEST_F(SilenceRulesTest, StopRuleFiresForEverySilentBufferPastItsTime) {
  HRECORDER hRecorder = Create();
  apiAudioRecorderDoStopWhenSlience(hRecorder, 300);
  std::vector<std::string> outcomes;
  for (const auto& pcm : {Silent(), Silent(), Silent(), Silent(), Loud(), Silent()}) {
    outcomes.push_back(Evaluate(hRecorder, pcm));
  }
  // The count runs 100, 200, 300, 400: reaching 300 is enough, and firing does not clear it, so
  // the fourth buffer fires again. The loud buffer clears it, and the last silent one leaves 100.
  EXPECT_THAT(outcomes,
              ElementsAre("continue", "continue", "ended", "ended", "continue", "continue"));
  EXPECT_THAT(NotifiedTimes(), ElementsAre(-1, -1));
  EXPECT_EQ(Count(doubles::Traces(), "EN_SLA_STOP m_pCBNotify stop"), 2);
  EXPECT_EQ(Imp(hRecorder).m_nSlienceStopAcc, 100);
}

TEST_F(SilenceRulesTest, StopRuleWithoutCallbackStopsTheRecorder) {
  HRECORDER hRecorder = Create(false);
  apiAudioRecorderDoStopWhenSlience(hRecorder, 100);
  // With no callback to notify, the rule stops the recorder itself.
  EXPECT_EQ(Evaluate(hRecorder, Silent()), "ended");
  EXPECT_EQ(Imp(hRecorder).m_nState.load(), EN_RS_STOPPED);
}

TEST_F(SilenceRulesTest, LevelEqualToTheThresholdIsNotSilent) {
  HRECORDER hRecorder = Create();
  const std::vector<int16_t> pcm = Stereo(kFrames100Ms, 141, 141);
  apiAudioRecorderDoPauseWhenSlience(hRecorder, 100);
  apiAudioRecorderDoStopWhenSlience(hRecorder, 100);
  // The threshold is the very double the level computes to, so this fails if silence is tested
  // with "not above" instead of "below".
  apiAudioRecorderSetUserSlienceDB(hRecorder, BufferLevelDb(pcm.data(), Bytes(pcm)));
  // Counts other than 0 make it visible that a buffer that is not silent clears both.
  Imp(hRecorder).m_nSlienceAcc = 50;
  Imp(hRecorder).m_nSlienceStopAcc = 50;
  EXPECT_EQ(Evaluate(hRecorder, pcm), "continue");
  EXPECT_EQ(Imp(hRecorder).m_nSlienceAcc, 0);
  EXPECT_EQ(Imp(hRecorder).m_nSlienceStopAcc, 0);
  // Just above the level, the same buffer is silent and both rules act.
  apiAudioRecorderSetUserSlienceDB(hRecorder,
                                   std::nextafter(BufferLevelDb(pcm.data(), Bytes(pcm)), 100.0));
  // Both counts go from 0 to their limit of 100 with this one buffer, and the stop rule's outcome
  // wins.
  EXPECT_EQ(Evaluate(hRecorder, pcm), "ended");
}

TEST_F(SilenceRulesTest, ThresholdOf40SplitsAmplitudes141And142) {
  HRECORDER hRecorder = Create();
  // A time of 0 drops the first silent buffer already, so a single buffer shows on which side of
  // the threshold it falls.
  apiAudioRecorderDoPauseWhenSlience(hRecorder, 0);
  EXPECT_EQ(Evaluate(hRecorder, Stereo(kFrames100Ms, 141, -141)), "drop");
  EXPECT_EQ(Evaluate(hRecorder, Stereo(kFrames100Ms, 142, -142)), "continue");
}

TEST_F(SilenceRulesTest, PauseRuleKeepsTheStartOfASilenceAndDropsTheRest) {
  struct Case {
    int64_t nSlienceTime;
    std::vector<std::string> outcomes;  // four silent buffers, one loud, one silent
  };
  // The buffer that brings the count to the time is itself dropped. As counts move in steps of
  // 100, times of 250 and 300 both let 100 and 200 pass and drop from 300 on; after the loud
  // buffer the count starts again at 100.
  const std::vector<Case> cases = {
      {0, {"drop", "drop", "drop", "drop", "continue", "drop"}},
      {250, {"continue", "continue", "drop", "drop", "continue", "continue"}},
      {300, {"continue", "continue", "drop", "drop", "continue", "continue"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nSlienceTime);
    HRECORDER hRecorder = Create();
    apiAudioRecorderDoPauseWhenSlience(hRecorder, c.nSlienceTime);
    std::vector<std::string> outcomes;
    for (const auto& pcm : {Silent(), Silent(), Silent(), Silent(), Loud(), Silent()}) {
      outcomes.push_back(Evaluate(hRecorder, pcm));
    }
    EXPECT_EQ(outcomes, c.outcomes);
  }
  EXPECT_THAT(NotifiedTimes(), IsEmpty());
}

TEST_F(SilenceRulesTest, StopRuleEndsABufferBeforeThePauseRuleCountsIt) {
  HRECORDER hRecorder = Create();
  apiAudioRecorderDoPauseWhenSlience(hRecorder, 1000);
  apiAudioRecorderDoStopWhenSlience(hRecorder, 100);
  // The stop rule returns first, so the pause count stays at 0 although the buffer was silent.
  EXPECT_EQ(Evaluate(hRecorder, Silent()), "ended");
  EXPECT_EQ(Imp(hRecorder).m_nSlienceAcc, 0);
}

TEST_F(SilenceRulesTest, QuietPauseDropsOnlyAfterTheRulesHaveSeenTheBuffer) {
  HRECORDER hRecorder = Create();
  Imp(hRecorder).m_RecordParam.bPauseSlience = 1;
  apiAudioRecorderDoStopWhenSlience(hRecorder, 100000);
  // The quiet pause is already due, so the buffer is certain to be dropped; the stop count must
  // grow by its 100 ms all the same.
  g_nPauseSlienceElapsed.store(1000);
  EXPECT_EQ(Evaluate(hRecorder, Silent()), "drop");
  EXPECT_EQ(Imp(hRecorder).m_nSlienceStopAcc, 100);
}

TEST_F(SilenceRulesTest, NewFileRuleRollsOverOnTheLoudBufferThatEndsTheSilence) {
  HRECORDER hRecorder = StartRecording();
  apiAudioRecorderDoNewWhenSlience(hRecorder, 200);
  std::vector<std::string> outcomes;
  for (const auto& pcm : {Silent(), Silent(), Silent()})
    outcomes.push_back(Evaluate(hRecorder, pcm));
  // The counts are 100, 200 and 300: from 200 on the silence is dropped, but no file is opened
  // while it lasts.
  EXPECT_THAT(outcomes, ElementsAre("continue", "drop", "drop"));
  EXPECT_EQ(doubles::FakeEncoder::Contexts().size(), 1u);

  // A time other than 0 shows that the roll-over resets it.
  Imp(hRecorder).m_nTimeRecorded.store(700);
  doubles::JournalReset();
  // The loud buffer continues after the roll-over, so it goes into the new file rather than the
  // old one.
  EXPECT_EQ(Evaluate(hRecorder, Loud()), "continue");
  const std::vector<doubles::FakeEncoderContext> contexts = doubles::FakeEncoder::Contexts();
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_TRUE(contexts[0].bClosed);
  EXPECT_FALSE(contexts[1].bClosed);
  EXPECT_NE(contexts[1].path, contexts[0].path);
  EXPECT_EQ(Imp(hRecorder).m_nTimeRecorded.load(), 0);
  EXPECT_EQ(Imp(hRecorder).m_nSlienceAcc, 0);
  const std::vector<std::string> traces = doubles::Traces();
  ASSERT_FALSE(traces.empty());
  EXPECT_EQ(traces[1], "EN_SLA_NEW");
  EXPECT_EQ(Count(traces, "CCorvexaImp::InitEncoder OUT"), 1);

  // A silence shorter than the rule's time ends without a new file.
  EXPECT_EQ(Evaluate(hRecorder, Silent()), "continue");
  EXPECT_EQ(Evaluate(hRecorder, Loud()), "continue");
  EXPECT_EQ(doubles::FakeEncoder::Contexts().size(), 2u);
}

TEST_F(SilenceRulesTest, FailedNewFileSendsAStopNotificationAndContinues) {
  for (bool bNotify : {true, false}) {
    SCOPED_TRACE(bNotify ? "with callback" : "without callback");
    // The first pass leaves bCreateFails set, and the second needs StartRecording to open a
    // context.
    doubles::FakeEncoder::Reset();
    HRECORDER hRecorder = StartRecording(bNotify);
    apiAudioRecorderDoNewWhenSlience(hRecorder, 100);
    EXPECT_EQ(Evaluate(hRecorder, Silent()), "drop");
    // Set only after the recording has started, so that the roll-over's open is the one that
    // fails.
    doubles::FakeEncoder::Script().bCreateFails = true;
    doubles::JournalReset();
    const size_t nBefore = spine::Notifications().size();
    EXPECT_EQ(Evaluate(hRecorder, Loud()), "continue");
    EXPECT_EQ(Count(doubles::Traces(), "EN_SLA_NEW m_pCBNotify stop InitEncoder"), 1);
    // The old context is closed before the new one is tried, so a failure leaves the recorder
    // without an encoder.
    EXPECT_EQ(Imp(hRecorder).m_hEncoder.load(), nullptr);
    EXPECT_EQ(doubles::FakeEncoder::OpenContexts(), 0);
    // A callback gets exactly one stop notification; without one the recorder has to be stopped
    // already. The outcome is "continue" either way.
    if (bNotify) {
      ASSERT_EQ(spine::Notifications().size(), nBefore + 1);
      EXPECT_EQ(spine::Notifications().back().nTimeMs, -1);
    } else {
      EXPECT_EQ(Imp(hRecorder).m_nState.load(), EN_RS_STOPPED);
    }
    apiAudioRecorderStop(hRecorder);
  }
}

}  // namespace
}  // namespace stages
