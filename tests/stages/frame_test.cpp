// The stages inside the capture callback, buffer by buffer on a real capture thread: what the
// host is told, what reaches each encoding context and what is traced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "recorder/silence_rules.h"
#include "stages_fixture.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

namespace stages {
namespace {

// Keeps the delivered buffers so that a test can state a file's content as buffer indices. Joined
// gives the expected samples and Pushed the ones a context got; comparing the two shows a lost,
// repeated or misplaced buffer.
class FrameTest : public StagesTest {
 protected:
  void SetUp() override {
    StagesTest::SetUp();
    // This counter is global and outlives a recorder, so without the reset a quiet pause could
    // begin with the time another test left.
    g_nPauseSlienceElapsed.store(0);
  }
  // Delivers each buffer and keeps what was delivered, in order.
  void Deliver(const std::vector<int16_t>& pcm) {
    ASSERT_TRUE(doubles::FakeCapture::Deliver(pcm));
    m_delivered.push_back(pcm);
  }
  // The delivered buffers with these indices, joined.
  std::vector<int16_t> Joined(std::initializer_list<size_t> indices) const {
    std::vector<int16_t> joined;
    for (size_t i : indices)
      joined.insert(joined.end(), m_delivered[i].begin(), m_delivered[i].end());
    return joined;
  }
  static std::vector<int16_t> Pushed(size_t nContext) {
    const auto contexts = doubles::FakeEncoder::Contexts();
    return nContext < contexts.size() ? contexts[nContext].pcm : std::vector<int16_t>{};
  }
  static int64_t CallCount(const std::string& call) { return Count(doubles::Calls(), call); }

  std::vector<std::vector<int16_t>> m_delivered;
};

// With a callback the recorder does not stop itself. At 100 ms a buffer, the third brings 300,
// past 250, and is reported as -1; the fourth is still written and is reported as -1 again.
TEST_F(FrameTest, TimeLimitWithoutContinuationNotifiesEveryBufferPastIt) {
  HRECORDER hRecorder = StartRecording();
  apiAudioRecorderSetLimitTime(hRecorder, 250, 0);
  doubles::JournalReset();
  for (int i = 0; i < 4; ++i) Deliver(Ramp(kFrames100Ms, i));
  EXPECT_THAT(NotifiedTimes(), ElementsAre(100, 200, -1, -1));
  // The check follows the push: the buffer that reaches the limit is in the file.
  EXPECT_EQ(Pushed(0), Joined({0, 1, 2, 3}));
  const std::vector<std::string> traces = doubles::Traces();
  EXPECT_EQ(Count(traces, "PelmoraCallBack m_nLimitTime :250 m_nTimeRecorded:300"), 1);
  EXPECT_EQ(Count(traces, "PelmoraCallBack m_nLimitTime :250 m_nTimeRecorded:400"), 1);
  EXPECT_EQ(Count(traces, "m_nLimitTime m_pCBNotify stop"), 2);
  EXPECT_EQ(CallCount("apiEncoderGetExpectedSize"), 2);
}

// With no host to tell, the third buffer (300 ms against 250) moves the state to stopped. The last
// two are still accepted from the capture but reach no file.
TEST_F(FrameTest, TimeLimitWithoutCallbackStopsTheRecorder) {
  HRECORDER hRecorder = StartRecording(false);
  apiAudioRecorderSetLimitTime(hRecorder, 250, 0);
  for (int i = 0; i < 5; ++i) Deliver(Ramp(kFrames100Ms, i));
  EXPECT_EQ(Imp(hRecorder).m_nState.load(), EN_RS_STOPPED);
  EXPECT_EQ(Pushed(0), Joined({0, 1, 2}));
  // The file stays open until the host stops the recording.
  EXPECT_EQ(doubles::FakeEncoder::OpenContexts(), 1);
  apiAudioRecorderStop(hRecorder);
  EXPECT_EQ(doubles::FakeEncoder::OpenContexts(), 0);
}

TEST_F(FrameTest, RollOversByTimeLoseNoSample) {
  for (bool bNotify : {true, false}) {
    SCOPED_TRACE(bNotify ? "with callback" : "without callback");
    doubles::FakeEncoder::Reset();
    m_delivered.clear();
    HRECORDER hRecorder = StartRecording(bNotify);
    apiAudioRecorderSetLimitTime(hRecorder, 250, 1);
    doubles::JournalReset();
    // The list of notifications is not cleared between the rounds, so only the entries after this
    // count belong to the current one.
    const size_t nBefore = spine::Notifications().size();
    for (int i = 0; i < 7; ++i) Deliver(Ramp(kFrames100Ms, 100 * i));
    // The buffer that reaches the limit ends its file unnotified; the next one starts the next.
    const std::vector<int64_t> times = NotifiedTimes();
    // The time restarts with each file: the buffers bring it to 100, 200, 300, then 100, 200, 300,
    // then 100, and the two that reach 300 are not reported.
    EXPECT_EQ(std::vector<int64_t>(times.begin() + static_cast<ptrdiff_t>(nBefore), times.end()),
              bNotify ? (std::vector<int64_t>{100, 200, 100, 200, 100}) : std::vector<int64_t>{});
    ASSERT_EQ(doubles::FakeEncoder::Contexts().size(), 3u);
    EXPECT_EQ(Pushed(0), Joined({0, 1, 2}));
    EXPECT_EQ(Pushed(1), Joined({3, 4, 5}));
    EXPECT_EQ(Pushed(2), Joined({6}));
    EXPECT_EQ(Count(doubles::Traces(), "m_nLimitContinue true"), 2);
    EXPECT_EQ(doubles::FakeEncoder::OpenContexts(), 1);
    EXPECT_EQ(Imp(hRecorder).m_nState.load(), EN_RS_RECORDING);
    apiAudioRecorderStop(hRecorder);
  }
}

// At 17640 bytes a buffer, two make 35280, below 40000, and the third makes 52920, which ends the
// file. The third is still written to the old file, and the fourth opens the next with its time
// back at 100.
TEST_F(FrameTest, RollOversBySizeLoseNoSample) {
  HRECORDER hRecorder = StartRecording();
  apiAudioRecorderSetLimitSize(hRecorder, 40000, 1);
  doubles::JournalReset();
  for (int i = 0; i < 4; ++i) Deliver(Ramp(kFrames100Ms, 7 * i));
  EXPECT_THAT(NotifiedTimes(), ElementsAre(100, 200, 100));
  EXPECT_EQ(Pushed(0), Joined({0, 1, 2}));
  EXPECT_EQ(Pushed(1), Joined({3}));
  const std::vector<std::string> traces = doubles::Traces();
  EXPECT_THAT(traces, Contains("nFileSize:17640 m_nTimeRecorded:100"));
  EXPECT_THAT(traces, Contains("nFileSize:52920 m_nTimeRecorded:300"));
  EXPECT_THAT(traces, Contains("PelmoraCallBack m_nLimitSize :40000 nFileSize:52920"));
}

// A limit of 0 or below means none, even with continuation asked for: nothing rolls over and no
// buffer is reported as -1.
TEST_F(FrameTest, SizeIsQueriedAndTracedForEveryBufferWithoutLimits) {
  HRECORDER hRecorder = StartRecording();
  apiAudioRecorderSetLimitTime(hRecorder, 0, 1);
  apiAudioRecorderSetLimitSize(hRecorder, -5, 1);
  doubles::JournalReset();
  for (int i = 0; i < 3; ++i) Deliver(Ramp(kFrames100Ms, i));
  std::vector<std::string> sizeLines;
  for (const std::string& line : doubles::Traces()) {
    if (line.rfind("nFileSize:", 0) == 0) sizeLines.push_back(line);
  }
  EXPECT_THAT(sizeLines, ElementsAre("nFileSize:17640 m_nTimeRecorded:100",
                                     "nFileSize:35280 m_nTimeRecorded:200",
                                     "nFileSize:52920 m_nTimeRecorded:300"));
  EXPECT_THAT(NotifiedTimes(), ElementsAre(100, 200, 300));
}

// The third buffer reaches both limits at once: 300 ms equals the time limit, and equality counts,
// while 52920 bytes would pass 50000. Time is checked first and ends the work, so the host gets
// one -1, not two.
TEST_F(FrameTest, BothLimitsInOneBufferActOnTimeAlone) {
  HRECORDER hRecorder = StartRecording();
  apiAudioRecorderSetLimitSize(hRecorder, 50000, 0);
  apiAudioRecorderSetLimitTime(hRecorder, 300, 0);
  for (int i = 0; i < 2; ++i) Deliver(Ramp(kFrames100Ms, i));
  doubles::JournalReset();
  Deliver(Ramp(kFrames100Ms, 2));
  EXPECT_EQ(CallCount("apiEncoderGetExpectedSize"), 0);
  const std::vector<std::string> traces = doubles::Traces();
  EXPECT_THAT(traces, Contains("PelmoraCallBack m_nLimitTime :300 m_nTimeRecorded:300"));
  EXPECT_THAT(traces, Contains("m_nLimitTime m_pCBNotify stop"));
  for (const std::string& line : traces) {
    EXPECT_EQ(line.find("nFileSize"), std::string::npos) << line;
    EXPECT_EQ(line.find("m_nLimitSize"), std::string::npos) << line;
  }
  EXPECT_THAT(NotifiedTimes(), ElementsAre(100, 200, -1));
}

TEST_F(FrameTest, LastContinuationSettingDecidesForBothLimits) {
  HRECORDER hRecorder = StartRecording();
  apiAudioRecorderSetLimitTime(hRecorder, 200, 1);
  // Far too large to be reached here; the call matters for its 0, which overwrites the shared
  // continuation flag and makes the time limit ask for a stop instead of opening a new file.
  apiAudioRecorderSetLimitSize(hRecorder, 1000000, 0);
  for (int i = 0; i < 2; ++i) Deliver(Ramp(kFrames100Ms, i));
  EXPECT_THAT(NotifiedTimes(), ElementsAre(100, -1));
  EXPECT_EQ(doubles::FakeEncoder::Contexts().size(), 1u);
}

TEST_F(FrameTest, FailedRollOverEndsInDetectionStyleNotifications) {
  HRECORDER hRecorder = StartRecording();
  apiAudioRecorderSetLimitTime(hRecorder, 200, 1);
  Deliver(Ramp(kFrames100Ms, 0));
  // Set after the first file is open, so that only the roll-over fails. The second buffer reaches
  // 200 ms and is written, the old file is closed, the new one cannot open and the host gets -1.
  // Later buffers have no file and are reported as 0, as in detection, while the state stays at
  // recording.
  doubles::FakeEncoder::Script().bCreateFails = true;
  doubles::JournalReset();
  for (int i = 1; i < 4; ++i) Deliver(Ramp(kFrames100Ms, i));
  EXPECT_THAT(NotifiedTimes(), ElementsAre(100, -1, 0, 0));
  EXPECT_THAT(doubles::Traces(), Contains("m_nLimitTime m_pCBNotify stop InitEncoder"));
  EXPECT_EQ(Pushed(0), Joined({0, 1}));
  EXPECT_EQ(doubles::FakeEncoder::OpenContexts(), 0);
  EXPECT_EQ(Imp(hRecorder).m_nState.load(), EN_RS_RECORDING);
}

TEST_F(FrameTest, FailedPushStopsTheRecordingAndTheLimitsStayOut) {
  HRECORDER hRecorder = StartRecording();
  apiAudioRecorderSetLimitTime(hRecorder, 200, 1);
  apiAudioRecorderSetLimitSize(hRecorder, 1, 1);
  // A size of 0 keeps the first buffer under the size limit of 1, so the failed push is what ends
  // the recording.
  doubles::FakeEncoder::Script().nFileSize = 0;
  // Counts from 0, so the second push fails.
  doubles::FakeEncoder::Script().nFailingPush = 1;
  doubles::JournalReset();
  Deliver(Ramp(kFrames100Ms, 0));
  Deliver(Ramp(kFrames100Ms, 1));
  // The failed push's buffer reaches the time limit, yet the limits stay out: there is no file
  // left to bound, and a roll-over would open one after the stop. The host is told to stop.
  EXPECT_THAT(NotifiedTimes(), ElementsAre(100, -1));
  EXPECT_EQ(doubles::FakeEncoder::Contexts().size(), 1u);
  EXPECT_EQ(CallCount("apiEncoderGetExpectedSize"), 1);
  EXPECT_THAT(doubles::Traces(), Not(Contains("m_nLimitContinue true")));
  EXPECT_EQ(Imp(hRecorder).m_nState.load(), EN_RS_STOPPED);
  EXPECT_FALSE(doubles::FakeCapture::Deliver(Ramp(kFrames100Ms, 2)));
}

// Every row is built so that one silent 100 ms buffer triggers its rule: the time and silence
// limits are 100, the size is scripted as 5000 against 4000, and the failures are scripted to hit
// at once.
TEST_F(FrameTest, StopReasonNamesTheRuleThatEndedTheRecording) {
  struct Case {
    const char* szName;
    std::function<void(HRECORDER)> arrange;
    int32_t nReason;
    std::string detail;  // empty: no detail
  };
  const std::vector<Case> cases = {
      {"time limit", [](HRECORDER h) { apiAudioRecorderSetLimitTime(h, 100, 0); },
       CVX_STOP_TIME_LIMIT, ""},
      {"size limit",
       [](HRECORDER h) {
         doubles::FakeEncoder::Script().nFileSize = 5000;
         apiAudioRecorderSetLimitSize(h, 4000, 0);
       },
       CVX_STOP_SIZE_LIMIT, ""},
      {"silence", [](HRECORDER h) { apiAudioRecorderDoStopWhenSlience(h, 100); }, CVX_STOP_SILENCE,
       ""},
      {"failed roll-over",
       [](HRECORDER h) {
         apiAudioRecorderSetLimitTime(h, 100, 1);
         doubles::FakeEncoder::Script().bCreateFails = true;
       },
       CVX_STOP_ROLL_OVER_FAILED, "20"},
      {"failed push", [](HRECORDER) { doubles::FakeEncoder::Script().nFailingPush = 0; },
       CVX_STOP_ENCODER_FAILED, "writing: No space left on device"},
  };
  for (const Case& c : cases) {
    HRECORDER hRecorder = StartRecording();
    char szDetail[300] = "untouched";
    EXPECT_EQ(apiAudioRecorderGetStopReason(hRecorder, szDetail, sizeof(szDetail)), CVX_STOP_NONE);
    EXPECT_STREQ(szDetail, "");
    c.arrange(hRecorder);
    Deliver(Stereo(kFrames100Ms, 0, 0));
    EXPECT_EQ(NotifiedTimes().back(), -1) << c.szName;
    EXPECT_EQ(apiAudioRecorderGetStopReason(hRecorder, szDetail, sizeof(szDetail)), c.nReason)
        << c.szName;
    // A failed roll-over names the file it could not open (a time-stamped one here).
    EXPECT_THAT(szDetail, ::testing::HasSubstr(c.detail)) << c.szName;
    if (c.detail.empty()) {
      EXPECT_STREQ(szDetail, "") << c.szName;
    }
    // A later stop keeps the first reason; a new Start clears it.
    if (c.nReason == CVX_STOP_TIME_LIMIT) {
      // Arms a second rule that the next buffer also meets; the reason must still be the time
      // limit. The query passes null with size 0, which is allowed when the detail is not wanted.
      apiAudioRecorderDoStopWhenSlience(hRecorder, 100);
      Deliver(Stereo(kFrames100Ms, 0, 0));
      EXPECT_EQ(apiAudioRecorderGetStopReason(hRecorder, nullptr, 0), CVX_STOP_TIME_LIMIT);
    }
    apiAudioRecorderStop(hRecorder);
    doubles::FakeEncoder::Reset();
    const AudioRecordParam param = spine::Param("pcm_s16le");
    ASSERT_EQ(apiAudioRecorderStart(hRecorder, Path("again.wav").c_str(), &param), 1);
    EXPECT_EQ(apiAudioRecorderGetStopReason(hRecorder, nullptr, 0), CVX_STOP_NONE) << c.szName;
    // One capture per process: the next case's recorder starts once this one has stopped.
    apiAudioRecorderStop(hRecorder);
  }
  EXPECT_EQ(apiAudioRecorderGetStopReason(nullptr, nullptr, 0), -1);
}

TEST_F(FrameTest, EveryFileOfARecordingFromAFileWaitsForTheEncoder) {
  doubles::FakeCapture::Script().nLive = 0;
  HRECORDER hRecorder = StartRecording();
  apiAudioRecorderSetLimitTime(hRecorder, 100, 1);
  Deliver(Ramp(kFrames100Ms, 1));
  Deliver(Ramp(kFrames100Ms, 2));
  const auto contexts = doubles::FakeEncoder::Contexts();
  ASSERT_EQ(contexts.size(), 3u);
  for (const auto& context : contexts) EXPECT_EQ(context.nPushWaitMs, 10000);
}

// Runs the host's call against the closing and opening of contexts on the capture side. The double
// marks a context used after its close, and the marks are read only after the join, when the host
// thread has ended.
TEST_F(FrameTest, EnableNs2FromTheHostNeverReachesAContextARollOverClosed) {
  HRECORDER hRecorder = StartRecording();
  apiAudioRecorderSetLimitTime(hRecorder, 100, 1);  // every buffer rolls over
  std::atomic<bool> bDone{false};
  std::thread host([&] {
    while (!bDone) apiAudioRecorderEnableNs2(hRecorder, 1, 2, 0);
  });
  for (int i = 0; i < 400; ++i) Deliver(Stereo(kFrames100Ms, 1, 1));
  // Deliver's assertion returns only from Deliver, so this line and the join are reached even
  // after a failed delivery; a joinable thread destroyed without a join would end the process.
  bDone = true;
  host.join();
  for (const auto& context : doubles::FakeEncoder::Contexts()) {
    ASSERT_FALSE(context.bUsedAfterClose) << "context " << context.nId;
  }
}

TEST_F(FrameTest, ARecordingToStandardOutputGoesOnInTheSameStreamAtALimit) {
  HRECORDER hRecorder = Create();
  apiAudioRecorderSetContainer(hRecorder, "wav");
  apiAudioRecorderSetLimitTime(hRecorder, 100, 1);
  const AudioRecordParam param = spine::Param("pcm_s16le");
  ASSERT_EQ(apiAudioRecorderStart(hRecorder, "-", &param), 1);
  Deliver(Ramp(kFrames100Ms, 1));
  // No file named after a time stamp appears: the limit asks the host to stop instead.
  EXPECT_THAT(NotifiedTimes(), ElementsAre(-1));
  EXPECT_EQ(apiAudioRecorderGetStopReason(hRecorder, nullptr, 0), CVX_STOP_ROLL_OVER_FAILED);
  EXPECT_THAT(doubles::Traces(), Contains("NextFilePath standard output does not roll over"));
  // The refused roll-over leaves the one context open, so the stream is not cut off at the limit.
  ASSERT_EQ(doubles::FakeEncoder::Contexts().size(), 1u);
  EXPECT_FALSE(doubles::FakeEncoder::Contexts()[0].bClosed);
}

// Silence reaches 100 ms with buffer 1, which is still written, and 200 with buffer 2, which is
// left out like buffer 3. The new file is opened only when buffer 4, a loud one, arrives, and
// begins with it. Buffers left out bring no notification, and the time restarts at 100.
TEST_F(FrameTest, NewFileRuleStartsTheNewFileWithTheLoudBuffer) {
  HRECORDER hRecorder = StartRecording();
  apiAudioRecorderDoNewWhenSlience(hRecorder, 200);
  const std::vector<int16_t> silent = Stereo(kFrames100Ms, 3, -3);
  Deliver(Ramp(kFrames100Ms, 1));
  Deliver(silent);
  Deliver(silent);  // reaches 200 ms of silence: left out
  Deliver(silent);
  Deliver(Ramp(kFrames100Ms, 2));
  Deliver(Ramp(kFrames100Ms, 3));
  ASSERT_EQ(doubles::FakeEncoder::Contexts().size(), 2u);
  EXPECT_EQ(Pushed(0), Joined({0, 1}));
  EXPECT_EQ(Pushed(1), Joined({4, 5}));
  EXPECT_THAT(NotifiedTimes(), ElementsAre(100, 200, 100, 200));
}

// The silent buffer reaches 100 ms at once and is left out without a notification. The loud one
// then needs a new file; its failure reports -1, and the same buffer goes on without a file and
// reports 0.
TEST_F(FrameTest, FailedNewFileNotifiesMinusOneThenZeroForTheSameBuffer) {
  HRECORDER hRecorder = StartRecording();
  apiAudioRecorderDoNewWhenSlience(hRecorder, 100);
  Deliver(Stereo(kFrames100Ms, 0, 0));
  doubles::FakeEncoder::Script().bCreateFails = true;
  Deliver(Ramp(kFrames100Ms, 5));
  EXPECT_THAT(NotifiedTimes(), ElementsAre(-1, 0));
  EXPECT_EQ(doubles::FakeEncoder::OpenContexts(), 0);
  EXPECT_EQ(Pushed(0), std::vector<int16_t>{});
}

// The second silent buffer reaches 200 ms, is left out and stops the recorder, so the loud third
// one is not written either.
TEST_F(FrameTest, StopRuleWithoutCallbackIgnoresLaterBuffers) {
  HRECORDER hRecorder = StartRecording(false);
  apiAudioRecorderDoStopWhenSlience(hRecorder, 200);
  Deliver(Stereo(kFrames100Ms, 0, 0));
  Deliver(Stereo(kFrames100Ms, 0, 0));
  Deliver(Stereo(kFrames100Ms, 1234, -99));
  EXPECT_EQ(Imp(hRecorder).m_nState.load(), EN_RS_STOPPED);
  EXPECT_EQ(Pushed(0), Joined({0}));
  // The peaks still follow every buffer.
  QuanPoint point{};
  apiAudioRecoderGetQuanPoint(hRecorder, &point);
  // The first pair belongs to the left channel and the second to the right. Both peaks take in 0
  // as well: left samples that are all 1234 give a maximum of 1234 and a minimum of 0.
  EXPECT_EQ(point.nMax1, 1234);
  EXPECT_EQ(point.nMin1, 0);
  EXPECT_EQ(point.nMax2, 0);
  EXPECT_EQ(point.nMin2, -99);
}

// Quiet here means a level up to 1000; 1001 is loud. Buffers 0 to 8 make 900 ms and are written,
// while 9 and 10 reach 1000 ms and more and are left out. Loud buffer 11 is written and restarts
// the count, so quiet buffer 12 is written too. That makes 11 written buffers and as many
// notifications.
TEST_F(FrameTest, QuietPauseLeavesOutQuietBuffersAfterOneSecond) {
  HRECORDER hRecorder = Create();
  doubles::FakeCapture::Script().nOption = 3;
  AudioRecordParam param = spine::Param("pcm_s16le");
  param.bPauseSlience = 1;
  ASSERT_EQ(apiAudioRecorderStart(hRecorder, Path("quiet.wav").c_str(), &param), 1);
  const std::vector<int16_t> quiet = Stereo(kFrames100Ms, 1000, -1000);
  const std::vector<int16_t> loud = Stereo(kFrames100Ms, 1001, 0);
  for (int i = 0; i < 11; ++i) Deliver(quiet);
  Deliver(loud);
  Deliver(quiet);
  EXPECT_THAT(NotifiedTimes(),
              ElementsAre(100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100));
  EXPECT_EQ(Pushed(0), Joined({0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12}));
}

// The left channel at 500 is quiet and decides alone, although the right one holds 30000. Nine
// buffers are written before the tenth reaches one second, and the counter runs on over the ones
// left out, to 12 times 100 ms.
TEST_F(FrameTest, QuietPauseWithoutCallbackIgnoresTheRightChannel) {
  HRECORDER hRecorder = Create(false);
  doubles::FakeCapture::Script().nOption = 3;
  AudioRecordParam param = spine::Param("pcm_s16le");
  param.bPauseSlience = 1;
  ASSERT_EQ(apiAudioRecorderStart(hRecorder, Path("quiet.wav").c_str(), &param), 1);
  for (int i = 0; i < 12; ++i) Deliver(Stereo(kFrames100Ms, 500, 30000));
  EXPECT_EQ(Pushed(0).size(), 9 * kFrames100Ms * 2);
  EXPECT_EQ(g_nPauseSlienceElapsed.load(), 1200);
}

// At gain 1.0 both channels reach the encoder unchanged. At 0.5 the left sample is scaled, cut
// toward zero and written to both channels: 1001 gives 500.5 and so 500, -3 gives -1.5 and so -1,
// and the right samples are not used.
TEST_F(FrameTest, SystemSoundOnlyIsEncodedAsCapturedUntilAGainApplies) {
  for (double fVolGain : {1.0, 0.5}) {
    SCOPED_TRACE(fVolGain);
    doubles::FakeEncoder::Reset();
    m_delivered.clear();
    HRECORDER hRecorder = Create();
    doubles::FakeCapture::Script().nOption = 1;
    AudioRecordParam param = spine::Param("pcm_s16le");
    param.fVolGain = fVolGain;
    apiAudioRecorderSetRecordingOpt(hRecorder, 1);
    ASSERT_EQ(apiAudioRecorderStart(hRecorder, Path("system.wav").c_str(), &param), 1);
    Deliver(Frames({{1001, -77}, {-3, 5}, {32767, -32768}}));
    const std::vector<int16_t> expected =
        fVolGain == 1.0 ? Joined({0}) : Frames({{500, 500}, {-1, -1}, {16383, 16383}});
    EXPECT_EQ(Pushed(0), expected);
    apiAudioRecorderStop(hRecorder);
  }
}

// Detection has no file, so a loud buffer is reported as 0 and no context is made, yet the stop
// rule still counts silence and asks for a stop with -1.
TEST_F(FrameTest, DetectionRunsTheRulesToo) {
  HRECORDER hRecorder = Create();
  apiAudioRecorderDoStopWhenSlience(hRecorder, 100);
  ASSERT_EQ(apiAudioRecoderDetect(hRecorder), 1);
  Deliver(Ramp(kFrames100Ms, 0));
  Deliver(Stereo(kFrames100Ms, 0, 0));
  EXPECT_THAT(NotifiedTimes(), ElementsAre(0, -1));
  EXPECT_THAT(doubles::FakeEncoder::Contexts(), IsEmpty());
  apiAudioRecorderStop(hRecorder);
}

}  // namespace
}  // namespace stages
