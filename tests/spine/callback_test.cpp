// The capture callback's frame: timing, pause, detection, and a failed push, through a real
// capture thread of the capture double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "recorder/corvexa_imp.h"
#include "spine_fixture.h"
#include "system/platform.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace spine {
namespace {

// The handle is the address of the recorder object itself, which lets a test read and set state
// that the API does not expose.
CCorvexaImp& Imp(HRECORDER hRecorder) {
  return *reinterpret_cast<CCorvexaImp*>(hRecorder);
}

// Times in the order the notifications were collected. A recording that ended by itself shows up
// here as -1.
std::vector<int64_t> Times() {
  std::vector<int64_t> times;
  for (const Notification& note : Notifications()) times.push_back(note.nTimeMs);
  return times;
}

class CallbackTest : public SpineTest {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
  // Start the test goes on with the handle. A null callback selects the creation call that takes
  // none.
  HRECORDER StartRecording(NotifyCallback pCallback = &CollectNotification) {
    HRECORDER hRecorder =
        Track(pCallback != nullptr ? apiCreateAudioReocrder(pCallback) : apiCreateAudioReocrder2());
    const std::string path = (m_folder / "out.wav").string();
    const AudioRecordParam param = Param("pcm_s16le");
    EXPECT_EQ(apiAudioRecorderStart(hRecorder, path.c_str(), &param), 1);
    return hRecorder;
  }
  // Stereo samples rising by 7, wrapped to 16 bits, so neighbours differ and a lost or shifted
  // sample shows in a comparison. Buffer(4410, 9) starts 9, 16, 23 and holds 8820 samples, or
  // 17640 bytes: 100 ms at 44100 Hz.
  static std::vector<int16_t> Buffer(size_t nFrames, int16_t nSeed) {
    std::vector<int16_t> pcm(nFrames * 2);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(nSeed + i * 7);
    return pcm;
  }
};

TEST_F(CallbackTest, RecordedTimeGrowsByTheTruncatedBufferDuration) {
  struct Case {
    int nOsVersion;
    size_t nBytes;
    int64_t nMs;
  };
  // Version 5 counts at 44100 Hz, 176400 bytes a second: 1000 bytes last 5.67 ms and count as 5,
  // and a single frame counts as 0. Version 6 counts at 48000 Hz, 192000 bytes a second, where
  // 17640 bytes last 91.875 ms and count as 91.
  const std::vector<Case> cases = {
      {5, 17640, 100}, {5, 1000, 5}, {5, 4, 0}, {6, 19200, 100}, {6, 17640, 91},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nBytes) + " bytes, version " + std::to_string(c.nOsVersion));
    corvexa::platform::SetOsMajorVersionForTesting(c.nOsVersion);
    doubles::FakeCapture::Reset();
    HRECORDER hRecorder = apiCreateAudioReocrder(&CollectNotification);
    EXPECT_EQ(Imp(hRecorder).BufferDurationMs(static_cast<uint32_t>(c.nBytes)), c.nMs);
    const std::string path = (m_folder / "out.wav").string();
    const AudioRecordParam param = Param("pcm_s16le");
    ASSERT_EQ(apiAudioRecorderStart(hRecorder, path.c_str(), &param), 1);
    // Notifications from earlier cases may still be in the list, so the new ones are found
    // relative to its present size.
    const size_t nBefore = Notifications().size();
    ASSERT_TRUE(doubles::FakeCapture::Deliver(Buffer(c.nBytes / 4, 3)));
    ASSERT_TRUE(doubles::FakeCapture::Deliver(Buffer(c.nBytes / 4, 5)));
    const std::vector<int64_t> times = Times();
    ASSERT_EQ(times.size(), nBefore + 2);
    EXPECT_EQ(times[nBefore], c.nMs);
    // Truncation happens for each buffer and not on the total: two buffers of 1000 bytes give 10
    // ms, although 2000 bytes together would give 11.
    EXPECT_EQ(times[nBefore + 1], 2 * c.nMs);
    // Closed inside the loop because a recorder that still captures would make the next case's
    // Start fail.
    apiCloseAudioReocrder(hRecorder);
  }
}

TEST_F(CallbackTest, EveryRecordedBufferReachesTheEncoderUnchanged) {
  StartRecording();
  std::vector<int16_t> expected;
  for (int16_t nSeed : {int16_t{1}, int16_t{1000}, int16_t{-20000}}) {
    const std::vector<int16_t> buffer = Buffer(4410, nSeed);
    expected.insert(expected.end(), buffer.begin(), buffer.end());
    ASSERT_TRUE(doubles::FakeCapture::Deliver(buffer));
  }
  const std::vector<doubles::FakeEncoderContext> contexts = doubles::FakeEncoder::Contexts();
  ASSERT_EQ(contexts.size(), 1U);
  EXPECT_EQ(contexts[0].pcm, expected);
  EXPECT_THAT(Times(), ElementsAre(100, 200, 300));
}

TEST_F(CallbackTest, PauseNotifiesAStandingTimeAndRecordsNothing) {
  HRECORDER hRecorder = StartRecording();
  const std::vector<int16_t> buffer = Buffer(4410, 9);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(doubles::FakeCapture::Deliver(buffer));
  apiAudioRecorderPause(hRecorder);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(doubles::FakeCapture::Deliver(buffer));
  apiAudioRecorderContinue(hRecorder);
  ASSERT_TRUE(doubles::FakeCapture::Deliver(buffer));
  // Two recorded buffers reach 200, three paused ones repeat it, and the next recorded one goes on
  // to 300. The encoder gets three buffers, so a pause leaves no silence in the file.
  EXPECT_THAT(Times(), ElementsAre(100, 200, 200, 200, 200, 300));
  EXPECT_EQ(doubles::FakeEncoder::Contexts()[0].pcm.size(), 3 * buffer.size());
}

// Finishing the file holds the capture thread for as long as the encoder drains (an output that
// does not drain holds it long): the reason is there to ask for before that.
TEST_F(CallbackTest, AFailedPushsReasonCanBeAskedForWhileTheFileIsFinished) {
  HRECORDER hRecorder = StartRecording();
  constexpr int kNotDone = 50;  // the drain polls for half a second
  // The index counts from zero: the first delivery is encoded and the second one fails.
  doubles::FakeEncoder::Script().nFailingPush = 1;
  doubles::FakeEncoder::Script().nNotDoneAnswers = kNotDone;
  const std::vector<int16_t> buffer = Buffer(4410, 9);
  ASSERT_TRUE(doubles::FakeCapture::Deliver(buffer));
  std::atomic<bool> bDelivered{false};
  // Deliver does not return until the callback has finished the file, so it runs on a thread of
  // its own while this one polls for the reason.
  std::thread capture([&] {
    doubles::FakeCapture::Deliver(buffer);
    bDelivered.store(true);
  });
  int32_t nReason = CVX_STOP_NONE;
  int nDoneQueries = 0;
  char szReason[64] = {};
  // Ending on delivery as well keeps a missing reason from hanging the test; the expectation on
  // nReason then fails.
  while (!bDelivered.load() && nReason == CVX_STOP_NONE) {
    nReason = apiAudioRecorderGetStopReason(hRecorder, szReason, sizeof(szReason));
    // Read after the reason, so the count can only be later than it. A count still below kNotDone
    // therefore proves that the reason was there before the drain ended.
    nDoneQueries = doubles::FakeEncoder::Contexts()[0].nDoneQueries;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  capture.join();
  EXPECT_EQ(nReason, CVX_STOP_ENCODER_FAILED);
  EXPECT_STREQ(szReason, "writing: No space left on device");
  EXPECT_LT(nDoneQueries, kNotDone) << "the reason came only once the file was finished";
  EXPECT_THAT(Times(), ElementsAre(100, -1));
}

TEST_F(CallbackTest, AFailedPushStopsOnTheCaptureThreadAndTellsTheHostWhy) {
  HRECORDER hRecorder = StartRecording();
  doubles::FakeEncoder::Script().nFailingPush = 1;
  const std::vector<int16_t> buffer = Buffer(4410, 9);
  ASSERT_TRUE(doubles::FakeCapture::Deliver(buffer));
  // Clears the lines of Start and the first buffer, so that the exact match below covers the
  // failing buffer alone.
  doubles::JournalReset();
  // Delivery still succeeds, because capture was running when the buffer was handed over. The
  // failure happens inside the callback, which ends capture, and a later delivery is turned away.
  ASSERT_TRUE(doubles::FakeCapture::Deliver(buffer));
  EXPECT_THAT(
      doubles::Traces(),
      ElementsAre("apiEncoderPushAudio failed stop", "CCorvexaImp::Stop IN",
                  "CCorvexaImp::Stop pmcEndRecord start", "CCorvexaImp::Stop pmcEndRecord end",
                  "CCorvexaImp::Stop m_hEncoder apiEncoderStop start",
                  "CCorvexaImp::Stop m_hEncoder apiEncoderStop end",
                  "CCorvexaImp::Stop apiEncoderClose start",
                  "CCorvexaImp::Stop apiEncoderClose end", "CCorvexaImp::Stop OUT"));
  // The host hears that the recording has ended, with the encoder's reason, instead of a time
  // that goes on as if nothing had happened.
  EXPECT_THAT(Times(), ElementsAre(100, -1));
  char szReason[64];
  EXPECT_EQ(apiAudioRecorderGetStopReason(hRecorder, szReason, sizeof(szReason)),
            CVX_STOP_ENCODER_FAILED);
  EXPECT_STREQ(szReason, "writing: No space left on device");
  EXPECT_EQ(Imp(hRecorder).m_nState.load(), EN_RS_STOPPED);
  EXPECT_EQ(doubles::FakeEncoder::OpenContexts(), 0);
  EXPECT_FALSE(doubles::FakeCapture::Deliver(buffer));
  // The host's own Stop afterwards finds nothing left to close.
  doubles::JournalReset();
  apiAudioRecorderStop(hRecorder);
  // Stop may end capture again, but any call on the closed encoder context fails here. An empty
  // list passes too.
  for (const std::string& call : doubles::Calls()) EXPECT_EQ(call, "pmcEndRecord");
  EXPECT_FALSE(doubles::FakeEncoder::Contexts()[0].bUsedAfterClose);
}

TEST_F(CallbackTest, DetectionOnlyNotifies) {
  HRECORDER hRecorder = Track(apiCreateAudioReocrder(&CollectNotification));
  ASSERT_EQ(apiAudioRecoderDetect(hRecorder), 1);
  const std::vector<int16_t> buffer = Buffer(4410, 9);
  ASSERT_TRUE(doubles::FakeCapture::Deliver(buffer));
  // Continue must not turn a detection into a recording: the time stays at 0 and no encoder
  // context appears.
  apiAudioRecorderContinue(hRecorder);
  ASSERT_TRUE(doubles::FakeCapture::Deliver(buffer));
  EXPECT_THAT(Times(), ElementsAre(0, 0));
  EXPECT_TRUE(doubles::FakeEncoder::Contexts().empty());
}

TEST_F(CallbackTest, DetectionAfterARecordingReportsTheTimeItStoppedAt) {
  HRECORDER hRecorder = StartRecording();
  const std::vector<int16_t> buffer = Buffer(4410, 9);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(doubles::FakeCapture::Deliver(buffer));
  apiAudioRecorderStop(hRecorder);
  ASSERT_EQ(apiAudioRecoderDetect(hRecorder), 1);
  ASSERT_TRUE(doubles::FakeCapture::Deliver(buffer));
  // Detection neither advances the recorded time nor sets it back, so the fourth buffer repeats
  // 300.
  EXPECT_THAT(Times(), ElementsAre(100, 200, 300, 300));
}

TEST_F(CallbackTest, BuffersAfterStopAreIgnored) {
  HRECORDER hRecorder = StartRecording();
  const std::vector<int16_t> buffer = Buffer(4410, 9);
  ASSERT_TRUE(doubles::FakeCapture::Deliver(buffer));
  // The state alone turns buffers away, even while capture still delivers.
  Imp(hRecorder).m_nState.store(EN_RS_STOPPED);
  ASSERT_TRUE(doubles::FakeCapture::Deliver(buffer));
  EXPECT_THAT(Times(), ElementsAre(100));
  EXPECT_EQ(doubles::FakeEncoder::Contexts()[0].pcm.size(), buffer.size());
}

TEST_F(CallbackTest, StopRacingTheCaptureThreadLeavesNothingOpen) {
  for (int round = 0; round < 20; ++round) {
    HRECORDER hRecorder = apiCreateAudioReocrder(&CollectNotification);
    const std::string path = (m_folder / "race.wav").string();
    const AudioRecordParam param = Param("pcm_s16le");
    ASSERT_EQ(apiAudioRecorderStart(hRecorder, path.c_str(), &param), 1);
    // These deliveries do not wait for the callback, so Stop can meet buffers before, during or
    // after their processing. The rounds repeat to vary that timing.
    for (int i = 0; i < 5; ++i) doubles::FakeCapture::DeliverAsync(Buffer(441, 1));
    apiAudioRecorderStop(hRecorder);
    EXPECT_FALSE(doubles::FakeCapture::Running());
    apiCloseAudioReocrder(hRecorder);
  }
  // Checked after the rounds, when each recorder is closed: a buffer that lost the race must not
  // have touched a closed context.
  for (const doubles::FakeEncoderContext& context : doubles::FakeEncoder::Contexts()) {
    EXPECT_TRUE(context.bClosed);
    EXPECT_FALSE(context.bUsedAfterClose);
  }
}

}  // namespace
}  // namespace spine
