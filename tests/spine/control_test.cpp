// Start, Stop, detection and the encoding context, against the doubles of both libraries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "recorder/corvexa_imp.h"
#include "spine_fixture.h"
#include "system/platform.h"
#include "system/utf8.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace spine {
namespace {

// Relies on the handle being the object's address; the tests use it to check state, encoder handle
// and capture flag directly.
CCorvexaImp& Imp(HRECORDER hRecorder) {
  return *reinterpret_cast<CCorvexaImp*>(hRecorder);
}

// The expected path comes from the same platform function the recorder is meant to use, so the
// exact traces hold for any user's home folder.
std::string SettingsPath() {
  return corvexa::platform::WideToUtf8(corvexa::platform::CaptureSettingsPath().c_str());
}

// Position of the first entry equal to text at or after from; the size when there is none.
size_t Find(const std::vector<std::string>& entries, const std::string& text, size_t from = 0) {
  // Order checks compare these positions. A missing first entry gives the size and fails
  // EXPECT_LT, but a missing second entry also gives the size and lets it pass, so a test that
  // needs the second must check that it is below the size. The start position must not exceed the
  // size.
  return std::find(entries.begin() + static_cast<long>(from), entries.end(), text) -
         entries.begin();
}

// Tests here read the journal of the doubles, which keeps traces and library calls in one
// sequence; calls carry the prefix "call: " in Everything and appear without it in Calls.
// Resetting it just before the action under test leaves that action's lines alone.
class ControlTest : public SpineTest {
 protected:
  HRECORDER Recorder() { return Track(apiCreateAudioReocrder(&CollectNotification)); }
  std::string Output(const char* szName) { return (m_folder / szName).string(); }
};

// The encoder is fully open before capture begins, since a buffer may arrive as soon as
// pmcBeginRecord runs. The match is exact, so a trace or call that is added, dropped or moved in
// Start has to be changed here as well.
TEST_F(ControlTest, StartRunsItsStepsInOrder) {
  HRECORDER hRecorder = Recorder();
  const std::string path = Output("talk.mp3");
  const AudioRecordParam param = Param("mp3", 128000, 44100, 2);
  doubles::JournalReset();
  ASSERT_EQ(apiAudioRecorderStart(hRecorder, path.c_str(), &param), 1);
  EXPECT_THAT(
      doubles::Everything(),
      ElementsAre(
          "apiAudioRecorderStart handle: " + HandleText(hRecorder) +
              " szEncoder:mp3 nSamples:44100 nChannels:2 nBitrate:128000 "
              "bPauseSlience:0 fVolGain1.000",
          "CCorvexaImp::Start IN", "CCorvexaImp::InitEncoder IN", "call: apiEncoderCreate",
          "call: apiEncoderSetAudioSrcContext2 2 44100 1", "call: apiEncoderSetAudioBitrate 128000",
          "apiEncoderSetAudioEncodeContext ch:2 sample:44100",
          "call: apiEncoderSetAudioEncodeContext 2 44100", "call: apiEncoderSetAudioCodec mp3",
          path, "call: apiEncoderSetOutputPath " + path, "call: apiEncoderEncode",
          "CCorvexaImp::InitEncoder OUT", SettingsPath(), "call: pmcInitSetting " + SettingsPath(),
          "CCorvexaImp::Start called pmcInitSetting", "call: pmcSetFormat 2 44100 16",
          "CCorvexaImp::Start called pmcSetFormat", "call: pmcGetOption",
          "call: pmcBeginRecord 100", "CCorvexaImp::Start called pmcBeginRecord",
          "CCorvexaImp::Start OUT TRUE"));
  EXPECT_EQ(Imp(hRecorder).m_nState.load(), EN_RS_RECORDING);
  EXPECT_EQ(Imp(hRecorder).m_nCaptureOpt.load(), 3);
  // The capture library carries the recorder's address as its context, which is how a buffer finds
  // the recorder it belongs to.
  EXPECT_EQ(doubles::FakeCapture::Context(), &Imp(hRecorder));
  EXPECT_THAT(SettingsPath(), ::testing::EndsWith("/Pelmora.ini"));
}

TEST_F(ControlTest, OptionalEncoderSettingsReachTheContext) {
  HRECORDER hRecorder = Recorder();
  apiAudioRecorderEnableNs(hRecorder);
  apiAudioRecorderSetNsLevel(hRecorder, 2);
  // Zero is a real quality and must reach the encoder, so it cannot double as the mark for a
  // quality that was not set.
  apiAudioRecorderSetMp3VbrQuality(hRecorder, 0);
  apiAudioRecorderSetAgcDb(hRecorder, 9);
  const std::string path = Output("a.wav");
  const AudioRecordParam param = Param("");
  doubles::JournalReset();
  ASSERT_EQ(apiAudioRecorderStart(hRecorder, path.c_str(), &param), 1);
  const std::vector<std::string> all = doubles::Everything();
  const size_t from = Find(all, "call: apiEncoderSetAudioEncodeContext 2 44100");
  ASSERT_LT(from, all.size());
  // Takes the eight entries right after the encode context call, up to the output path. Noise
  // suppression is enabled before its level is set, and all the optional settings come before the
  // path.
  EXPECT_THAT(std::vector<std::string>(all.begin() + static_cast<long>(from) + 1,
                                       all.begin() + static_cast<long>(from) + 9),
              ElementsAre("EnableNs m_NsLevel:2", "call: apiEncoderEnableNs",
                          "call: apiEncoderSetNsLevel 2", "call: apiEncoderMp3VbrQuality 0",
                          "EnableVbr m_nMp3VbrQuality:0", "call: apiEncoderSetAgcDb 9", path,
                          "call: apiEncoderSetOutputPath " + path));
}

struct StartFailure {
  const char* name;
  // Run after both doubles are reset, since a reset would wipe the fault it sets up.
  std::function<void()> script;
  std::vector<std::string> lastLines;  // before "CCorvexaImp::Start OUT FALSE"
  bool bContextDrained;                // the context was opened and must be stopped and closed
};

// Makes each step of Start fail in turn. Whatever the step, Start has to answer 0 and leave the
// recorder stopped, with no encoder handle, no capture and no context open.
TEST_F(ControlTest, EveryStartFailureCleansUp) {
  // Builds a script that makes one encoder call answer the given status. The inner lambda copies
  // both values because it runs long after this helper has returned.
  auto result = [](const char* szName, int32_t status) {
    return [=] { doubles::FakeEncoder::Script().results[szName] = status; };
  };
  // The cases follow the order of Start. The failing status is 0 for the source, encode context,
  // codec and output path, and -1 for the bitrate and encode calls. In the last three cases
  // encoding has already begun when capture fails, so the context must be stopped before it is
  // closed; in the earlier ones closing is enough.
  const std::vector<StartFailure> cases = {
      {"create",
       [] { doubles::FakeEncoder::Script().bCreateFails = true; },
       {"CCorvexaImp::InitEncoder called apiEncoderCreate failed",
        "CCorvexaImp::Start called InitEncoder failed"},
       false},
      {"source",
       result("apiEncoderSetAudioSrcContext2", 0),
       {"CCorvexaImp::InitEncoder apiEncoderSetAudioSrcContext2 failed",
        "CCorvexaImp::Start called InitEncoder failed"},
       false},
      {"bitrate",
       result("apiEncoderSetAudioBitrate", -1),
       {"CCorvexaImp::InitEncoder apiEncoderSetAudioBitrate failed",
        "CCorvexaImp::Start called InitEncoder failed"},
       false},
      {"encode context",
       result("apiEncoderSetAudioEncodeContext", 0),
       {"CCorvexaImp::InitEncoder apiEncoderSetAudioEncodeContext failed",
        "CCorvexaImp::Start called InitEncoder failed"},
       false},
      {"codec",
       result("apiEncoderSetAudioCodec", 0),
       {"CCorvexaImp::InitEncoder apiEncoderSetAudioCodec failed",
        "CCorvexaImp::Start called InitEncoder failed"},
       false},
      {"output path",
       result("apiEncoderSetOutputPath", 0),
       {"CCorvexaImp::InitEncoder apiEncoderSetOutputPath failed",
        "CCorvexaImp::Start called InitEncoder failed"},
       false},
      {"encode",
       result("apiEncoderEncode", -1),
       {"CCorvexaImp::InitEncoder apiEncoderEncode failed! ret:0xffffffff dw:-1",
        "CCorvexaImp::Start called InitEncoder failed"},
       false},
      {"init setting",
       [] { doubles::FakeCapture::Script().nInitSettingResult = 0; },
       {"CCorvexaImp::Start called pmcInitSetting failed"},
       true},
      {"set format",
       [] { doubles::FakeCapture::Script().nSetFormatResult = 0; },
       {"CCorvexaImp::Start called pmcInitSetting",
        "CCorvexaImp::Start called pmcSetFormat failed"},
       true},
      {"begin record",
       [] { doubles::FakeCapture::Script().nBeginRecordResult = 0; },
       {"CCorvexaImp::Start called pmcSetFormat",
        "CCorvexaImp::Start called pmcBeginRecord failed"},
       true},
  };
  for (const StartFailure& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the fault of the case before, which would otherwise stop this Start at the wrong
    // step.
    doubles::FakeCapture::Reset();
    doubles::FakeEncoder::Reset();
    c.script();
    // Not made through Recorder(), because each case closes its own recorder at the end of the
    // loop.
    HRECORDER hRecorder = apiCreateAudioReocrder(&CollectNotification);
    const std::string path = Output("fail.mp3");
    const AudioRecordParam param = Param();
    doubles::JournalReset();
    EXPECT_EQ(apiAudioRecorderStart(hRecorder, path.c_str(), &param), 0);
    std::vector<std::string> expected = c.lastLines;
    expected.push_back("CCorvexaImp::Start OUT FALSE");
    expected.push_back("apiAudioRecorderStart handle: " + HandleText(hRecorder) + " Start failed");
    const std::vector<std::string> traces = doubles::Traces();
    // Guards the subtraction below: with fewer traces than expected lines, the range would start
    // before the first element.
    ASSERT_GE(traces.size(), expected.size());
    // Compares the tail alone, so a case lists the lines around its failure and not the whole
    // Start.
    EXPECT_THAT(
        std::vector<std::string>(traces.end() - static_cast<long>(expected.size()), traces.end()),
        ElementsAreArray(expected));
    EXPECT_EQ(Imp(hRecorder).m_nState.load(), EN_RS_STOPPED);
    EXPECT_EQ(Imp(hRecorder).m_hEncoder.load(), nullptr);
    EXPECT_EQ(Imp(hRecorder).m_bCapturing.load(), 0);
    EXPECT_FALSE(doubles::FakeCapture::Running());
    for (const doubles::FakeEncoderContext& context : doubles::FakeEncoder::Contexts()) {
      EXPECT_TRUE(context.bClosed) << "context " << context.nId << " left open";
      EXPECT_FALSE(context.bUsedAfterClose);
      // Stopping a context that never began to encode is as wrong here as closing a running one
      // without a stop.
      EXPECT_EQ(context.bStopped, c.bContextDrained);
    }
    apiCloseAudioReocrder(hRecorder);
  }
}

// A path that is too long must be refused rather than cut, since a cut path would name another
// file.
TEST_F(ControlTest, PathsThatDoNotFitAreRefusedWhole) {
  HRECORDER hRecorder = Recorder();
  const AudioRecordParam param = Param();
  // The buffer keeps one place for the terminator, so the longest path has kMaxPath - 1
  // characters. With a folder prefix of 30 characters, kMaxPath - 31 letters are added; one more
  // makes the path too long.
  const std::string fits = Output("") + std::string(kMaxPath - 1 - Output("").size(), 'a');
  const std::string tooLong = fits + "b";
  // The cast gives the list a single element type; a bare nullptr has a type of its own and the
  // list would not compile.
  for (const char* szPath : {static_cast<const char*>(nullptr), "", tooLong.c_str()}) {
    doubles::JournalReset();
    EXPECT_EQ(apiAudioRecorderStart(hRecorder, szPath, &param), 0);
    const std::vector<std::string> traces = doubles::Traces();
    // Only the opening line and the refusal: the path is checked before CCorvexaImp::Start is
    // entered. The state therefore stays idle, whereas a Start that fails inside ends as stopped.
    ASSERT_EQ(traces.size(), 2U);
    EXPECT_EQ(traces[1],
              "apiAudioRecorderStart handle: " + HandleText(hRecorder) + " SetOutputPath failed");
    EXPECT_TRUE(doubles::Calls().empty());
    EXPECT_EQ(Imp(hRecorder).m_nState.load(), EN_RS_IDLE);
  }
  // The same recorder still starts after the refusals, so they leave nothing behind that blocks
  // it.
  EXPECT_EQ(apiAudioRecorderStart(hRecorder, fits.c_str(), &param), 1);
  EXPECT_EQ(std::string(Imp(hRecorder).m_szOutputPath), fits);
}

TEST_F(ControlTest, StartWithoutARecordIsRefusedAndSaysWhy) {
  HRECORDER hRecorder = Recorder();
  const std::string path = Output("a.mp3");
  doubles::JournalReset();
  EXPECT_EQ(apiAudioRecorderStart(hRecorder, path.c_str(), nullptr), 0);
  // The opening line with the encoder settings is absent, as those values come from the record
  // that is missing here.
  EXPECT_THAT(
      doubles::Everything(),
      ElementsAre("apiAudioRecorderStart handle: " + HandleText(hRecorder) + " no start record"));
  EXPECT_EQ(Imp(hRecorder).m_nState.load(), EN_RS_IDLE);
}

// Ending capture here could end that of another recorder, so Stop makes no library call when this
// one has never captured. It still answers 1 and moves the state from idle to stopped.
TEST_F(ControlTest, StopOfARecorderThatNeverCapturedTouchesNoLibrary) {
  HRECORDER hRecorder = Recorder();
  doubles::JournalReset();
  EXPECT_EQ(apiAudioRecorderStop(hRecorder), 1);
  EXPECT_THAT(doubles::Everything(),
              ElementsAre("apiAudioRecorderStop handle: " + HandleText(hRecorder),
                          "CCorvexaImp::Stop IN", "CCorvexaImp::Stop OUT"));
  EXPECT_EQ(Imp(hRecorder).m_nState.load(), EN_RS_STOPPED);
}

TEST_F(ControlTest, StopDrainsTheContextAndASecondStopOnlyEndsCapture) {
  HRECORDER hRecorder = Recorder();
  const std::string path = Output("a.mp3");
  const AudioRecordParam param = Param();
  ASSERT_EQ(apiAudioRecorderStart(hRecorder, path.c_str(), &param), 1);
  // Two answers of "not done" and then a "done" make the three apiEncodeIsDone calls below. The
  // context may be closed after the last of them and not before, or the end of the file would be
  // cut off.
  doubles::FakeEncoder::Script().nNotDoneAnswers = 2;
  doubles::JournalReset();
  apiAudioRecorderStop(hRecorder);
  EXPECT_THAT(doubles::Everything(),
              ElementsAre("apiAudioRecorderStop handle: " + HandleText(hRecorder),
                          "CCorvexaImp::Stop IN", "CCorvexaImp::Stop pmcEndRecord start",
                          "call: pmcEndRecord", "CCorvexaImp::Stop pmcEndRecord end",
                          "CCorvexaImp::Stop m_hEncoder apiEncoderStop start",
                          "call: apiEncoderStop", "CCorvexaImp::Stop m_hEncoder apiEncoderStop end",
                          "call: apiEncodeIsDone", "call: apiEncodeIsDone", "call: apiEncodeIsDone",
                          "CCorvexaImp::Stop apiEncoderClose start", "call: apiEncoderClose",
                          "CCorvexaImp::Stop apiEncoderClose end", "CCorvexaImp::Stop OUT"));
  doubles::JournalReset();
  apiAudioRecorderStop(hRecorder);
  // The encoder handle is gone after the first Stop, so nothing is drained or closed twice. Ending
  // capture is repeated, because this recorder has captured before.
  EXPECT_THAT(
      doubles::Everything(),
      ElementsAre("apiAudioRecorderStop handle: " + HandleText(hRecorder), "CCorvexaImp::Stop IN",
                  "CCorvexaImp::Stop pmcEndRecord start", "call: pmcEndRecord",
                  "CCorvexaImp::Stop pmcEndRecord end", "CCorvexaImp::Stop OUT"));
}

TEST_F(ControlTest, StartDuringDetectionEndsTheDetectionFirst) {
  HRECORDER hRecorder = Recorder();
  doubles::JournalReset();
  EXPECT_EQ(apiAudioRecoderDetect(hRecorder), 1);
  // Detection needs no encoder and does not load the capture settings; it sets the format and
  // begins.
  EXPECT_THAT(doubles::Everything(),
              ElementsAre("call: pmcSetFormat 2 44100 16", "call: pmcBeginRecord 100",
                          "apiAudioRecoderDetect handle: " + HandleText(hRecorder)));
  ASSERT_TRUE(doubles::FakeCapture::Deliver(doubles::StereoBuffer(4410, 100, -100)));
  const std::string path = Output("a.mp3");
  const AudioRecordParam param = Param();
  doubles::JournalReset();
  ASSERT_EQ(apiAudioRecorderStart(hRecorder, path.c_str(), &param), 1);
  const std::vector<std::string> all = doubles::Everything();
  // The detection's capture must be over before the encoder is created. This also fails when
  // pmcEndRecord is missing, as its position would then be the size.
  EXPECT_LT(Find(all, "call: pmcEndRecord"), Find(all, "call: apiEncoderCreate"));
  ASSERT_TRUE(doubles::FakeCapture::Deliver(doubles::StereoBuffer(4410, 100, -100)));
  const std::vector<Notification> notes = Notifications();
  ASSERT_EQ(notes.size(), 2U);
  // The buffer heard in detection counts nothing, so the recording begins at zero: its first 4410
  // frames at 44100 Hz bring the time to 100 ms.
  EXPECT_EQ(notes[0].nTimeMs, 0);
  EXPECT_EQ(notes[1].nTimeMs, 100);
}

// The call answers 1 even though capture did not begin, so its result does not tell a host that
// detection runs. The earlier state, paused here, must survive the failure.
TEST_F(ControlTest, FailedDetectionChangesNothing) {
  HRECORDER hRecorder = Recorder();
  apiAudioRecorderPause(hRecorder);
  doubles::FakeCapture::Script().nBeginRecordResult = 0;
  EXPECT_EQ(apiAudioRecoderDetect(hRecorder), 1);
  EXPECT_EQ(Imp(hRecorder).m_nState.load(), EN_RS_PAUSED);
  EXPECT_EQ(Imp(hRecorder).m_bCapturing.load(), 0);
}

TEST_F(ControlTest, StartOnARecordingRecorderFinishesTheOldFileFirst) {
  HRECORDER hRecorder = Recorder();
  const AudioRecordParam param = Param();
  const std::string first = Output("first.mp3");
  const std::string second = Output("second.mp3");
  ASSERT_EQ(apiAudioRecorderStart(hRecorder, first.c_str(), &param), 1);
  ASSERT_TRUE(doubles::FakeCapture::Deliver(doubles::StereoBuffer(4410, 1, 2)));
  // Paused on purpose: the old file has to be finished from this state too, and not just while
  // buffers are being recorded.
  apiAudioRecorderPause(hRecorder);
  doubles::JournalReset();
  ASSERT_EQ(apiAudioRecorderStart(hRecorder, second.c_str(), &param), 1);
  const std::vector<std::string> calls = doubles::Calls();
  const size_t end = Find(calls, "pmcEndRecord");
  const size_t stop = Find(calls, "apiEncoderStop");
  const size_t close = Find(calls, "apiEncoderClose");
  const size_t create = Find(calls, "apiEncoderCreate");
  // Capture ends first so that no buffer reaches a context being stopped, and the old context is
  // closed before the new one is created.
  EXPECT_LT(end, stop);
  EXPECT_LT(stop, close);
  EXPECT_LT(close, create);
  // Needed on its own, because the comparison above would also pass if no new context had been
  // created.
  EXPECT_LT(create, calls.size());
  const std::vector<doubles::FakeEncoderContext> contexts = doubles::FakeEncoder::Contexts();
  ASSERT_EQ(contexts.size(), 2U);
  EXPECT_TRUE(contexts[0].bStopped && contexts[0].bClosed);
  EXPECT_EQ(contexts[0].path, first);
  // 4410 stereo frames are 8820 samples: what was recorded before the second Start stays in the
  // first file.
  EXPECT_EQ(contexts[0].pcm.size(), 8820U);
  EXPECT_FALSE(contexts[1].bClosed);
  EXPECT_EQ(contexts[1].path, second);
}

// Holds Start inside pmcBeginRecord while another thread calls Stop. A Stop that did not wait
// would find a half-started recorder and could leave capture or the encoder running.
TEST_F(ControlTest, StopWhileStartRunsWaitsForTheStart) {
  HRECORDER hRecorder = Recorder();
  std::atomic<bool> bHeld{false};
  std::atomic<bool> bRelease{false};
  // The hook runs on the starter thread and refers to locals of this test, which is sound because
  // both threads are joined before the test ends.
  doubles::FakeCapture::Script().beforeBeginRecord = [&] {
    bHeld = true;
    while (!bRelease) std::this_thread::yield();
  };
  const std::string path = Output("a.mp3");
  const AudioRecordParam param = Param();
  doubles::JournalReset();
  std::thread starter(
      [&] { EXPECT_EQ(apiAudioRecorderStart(hRecorder, path.c_str(), &param), 1); });
  while (!bHeld) std::this_thread::yield();
  std::thread stopper([&] { apiAudioRecorderStop(hRecorder); });
  // Stop writes its opening line before it waits, so seeing that line means the call is under way.
  // It need not be blocked yet; the order checked below must hold in either case.
  auto stopEntered = [&] {
    const std::vector<std::string> traces = doubles::Traces();
    return Find(traces, "apiAudioRecorderStop handle: " + HandleText(hRecorder)) < traces.size();
  };
  while (!stopEntered()) std::this_thread::yield();
  bRelease = true;
  starter.join();
  stopper.join();
  const std::vector<std::string> traces = doubles::Traces();
  EXPECT_LT(Find(traces, "CCorvexaImp::Start OUT TRUE"),
            Find(traces, "CCorvexaImp::Stop pmcEndRecord start"));
  // Stop must really have ended the capture; a missing line would satisfy the comparison above.
  EXPECT_LT(Find(traces, "CCorvexaImp::Stop pmcEndRecord start"), traces.size());
  EXPECT_EQ(Imp(hRecorder).m_nState.load(), EN_RS_STOPPED);
  EXPECT_EQ(doubles::FakeEncoder::OpenContexts(), 0);
  EXPECT_FALSE(doubles::FakeCapture::Running());
}

TEST_F(ControlTest, CloseStopsARecorderThatStillRecords) {
  // Made without Track because the test itself closes the handle.
  HRECORDER hRecorder = apiCreateAudioReocrder(&CollectNotification);
  const std::string path = Output("a.mp3");
  const AudioRecordParam param = Param();
  ASSERT_EQ(apiAudioRecorderStart(hRecorder, path.c_str(), &param), 1);
  ASSERT_TRUE(doubles::FakeCapture::Deliver(doubles::StereoBuffer(4410, 1, 2)));
  doubles::JournalReset();
  EXPECT_EQ(apiCloseAudioReocrder(hRecorder), 1);
  const std::vector<std::string> traces = doubles::Traces();
  ASSERT_FALSE(traces.empty());
  EXPECT_EQ(traces.front(), "apiCloseAudioReocrder handle: " + HandleText(hRecorder));
  // The destructor's line comes after the whole Stop, and it is the last one: nothing may touch
  // the recorder once it is being freed.
  EXPECT_LT(Find(traces, "CCorvexaImp::Stop OUT"), Find(traces, "CCorvexaImp::~CCorvexaImp"));
  EXPECT_EQ(traces.back(), "CCorvexaImp::~CCorvexaImp");
  EXPECT_FALSE(doubles::FakeCapture::Running());
  EXPECT_EQ(doubles::FakeEncoder::OpenContexts(), 0);
}

// pmcEndRecord names no recorder and ends whatever capture is running. By the time the first
// recorder is closed the capture belongs to the second, so Close must make no library call at all.
TEST_F(ControlTest, CloseAfterStopDoesNotEndAnotherRecordersCapture) {
  HRECORDER hFirst = apiCreateAudioReocrder(&CollectNotification);
  HRECORDER hSecond = Recorder();
  const AudioRecordParam param = Param();
  const std::string path = Output("a.mp3");
  ASSERT_EQ(apiAudioRecorderStart(hFirst, path.c_str(), &param), 1);
  apiAudioRecorderStop(hFirst);
  ASSERT_EQ(apiAudioRecorderStart(hSecond, path.c_str(), &param), 1);
  doubles::JournalReset();
  apiCloseAudioReocrder(hFirst);
  EXPECT_TRUE(doubles::Calls().empty());
  EXPECT_TRUE(doubles::FakeCapture::Running());
}

TEST_F(ControlTest, CloseEndsACaptureThatAStopNotificationLeftRunning) {
  // Recorders without a callback: a stop notification sets the stopped state while capture goes
  // on delivering, in detection and after a roll-over that failed. Closing such a recorder must
  // end its capture before the recorder is freed.
  const AudioRecordParam param = Param();
  const std::string path = Output("a.mp3");
  const std::vector<std::pair<const char*, std::function<void(HRECORDER)>>> cases = {
      {"detection, stop when silent",
       [](HRECORDER hRecorder) {
         // One buffer of 4410 zero frames lasts 100 ms at 44100 Hz, so a single delivery reaches
         // the limit.
         apiAudioRecorderDoStopWhenSlience(hRecorder, 100);
         apiAudioRecoderDetect(hRecorder);
       }},
      {"failed roll-over",
       [&](HRECORDER hRecorder) {
         apiAudioRecorderSetLimitTime(hRecorder, 100, 1);
         ASSERT_EQ(apiAudioRecorderStart(hRecorder, path.c_str(), &param), 1);
         // Set after Start, so the first context opens normally and the creation at the roll-over
         // is the one that fails.
         doubles::FakeEncoder::Script().bCreateFails = true;
       }},
  };
  for (const auto& [szCase, begin] : cases) {
    // Each case begins without the creation failure another may have set.
    doubles::FakeEncoder::Reset();
    HRECORDER hRecorder = apiCreateAudioReocrder2();
    begin(hRecorder);
    ASSERT_TRUE(doubles::FakeCapture::Deliver(doubles::StereoBuffer(4410, 0, 0))) << szCase;
    // This and the next check confirm the unusual starting point, a stopped state with capture
    // still running. Without it Close would have nothing special to do and the test would pass for
    // no reason.
    ASSERT_EQ(Imp(hRecorder).m_nState.load(), EN_RS_STOPPED) << szCase;
    ASSERT_TRUE(doubles::FakeCapture::Running()) << szCase;
    EXPECT_EQ(apiCloseAudioReocrder(hRecorder), 1);
    EXPECT_FALSE(doubles::FakeCapture::Running()) << szCase;
    EXPECT_EQ(doubles::FakeEncoder::OpenContexts(), 0) << szCase;
  }
}

TEST_F(ControlTest, StartsFromTwoHostThreadsLeaveOneRecordingAndNoLeak) {
  HRECORDER hRecorder = Recorder();
  const AudioRecordParam param = Param();
  const std::string first = Output("first.mp3");
  const std::string second = Output("second.mp3");
  // The recorder is reused, so from the second round on both Starts also meet the recording left
  // by the round before.
  for (int nRound = 0; nRound < 50; ++nRound) {
    std::atomic<bool> bGo{false};
    // Both threads spin on the flag until they are released together, which makes their Starts
    // overlap as closely as possible. Each must succeed, whichever goes first.
    auto start = [&](const std::string& path) {
      while (!bGo) std::this_thread::yield();
      EXPECT_EQ(apiAudioRecorderStart(hRecorder, path.c_str(), &param), 1);
    };
    std::thread a(start, first);
    std::thread b(start, second);
    bGo = true;
    a.join();
    b.join();
    // The Start that came second finished the first one's file: one context stays open.
    ASSERT_EQ(doubles::FakeEncoder::OpenContexts(), 1) << "round " << nRound;
    const std::vector<doubles::FakeEncoderContext> contexts = doubles::FakeEncoder::Contexts();
    // The list still holds contexts that were replaced, so a late use of one of them is caught as
    // well.
    for (const auto& context : contexts) EXPECT_FALSE(context.bUsedAfterClose);
    EXPECT_EQ(Imp(hRecorder).m_nState.load(), EN_RS_RECORDING);
  }
  apiAudioRecorderStop(hRecorder);
  EXPECT_EQ(doubles::FakeEncoder::OpenContexts(), 0);
}

// Capture belongs to one recorder at a time. The second one is refused before any library call, so
// no encoder context is created for a recording that cannot run.
TEST_F(ControlTest, ASecondRecorderCannotEndTheCaptureOfTheFirst) {
  HRECORDER hFirst = Recorder();
  HRECORDER hSecond = Recorder();
  const AudioRecordParam param = Param();
  const std::string firstPath = Output("first.mp3");
  const std::string secondPath = Output("second.mp3");
  ASSERT_EQ(apiAudioRecorderStart(hFirst, firstPath.c_str(), &param), 1);
  doubles::JournalReset();
  EXPECT_EQ(apiAudioRecorderStart(hSecond, secondPath.c_str(), &param), 0);
  EXPECT_THAT(doubles::Traces(), ::testing::Contains("CCorvexaImp::Start capture runs for another "
                                                     "recorder"));
  EXPECT_TRUE(doubles::Calls().empty());
  // Detection on the second recorder and its Stop leave the first one's capture alone too.
  EXPECT_EQ(apiAudioRecoderDetect(hSecond), 1);
  apiAudioRecorderStop(hSecond);
  EXPECT_TRUE(doubles::Calls().empty());
  EXPECT_EQ(doubles::FakeCapture::Context(), static_cast<void*>(&Imp(hFirst)));
  ASSERT_TRUE(doubles::FakeCapture::Deliver(doubles::StereoBuffer(4410, 1, 2)));
  // The full 8820 samples reach the first recorder's encoder, so its recording went on through all
  // the attempts of the second.
  EXPECT_EQ(doubles::FakeEncoder::Contexts()[0].pcm.size(), 8820U);
  // Once the first recorder has stopped, the second may capture.
  apiAudioRecorderStop(hFirst);
  EXPECT_EQ(apiAudioRecorderStart(hSecond, secondPath.c_str(), &param), 1);
  EXPECT_EQ(doubles::FakeCapture::Context(), static_cast<void*>(&Imp(hSecond)));
}

// A capture that is not live can be held back, so its pushes may wait for room in the encoder
// instead of failing. For a live one the wait is not set, as sound goes on arriving whether or not
// the callback has returned.
TEST_F(ControlTest, PushesWaitForTheEncoderOnlyWhenTheCaptureCanWait) {
  const AudioRecordParam param = Param();
  const std::string path = Output("a.mp3");
  for (const int32_t nLive : {1, 0}) {
    HRECORDER hRecorder = Recorder();
    // Scripted before Start, which has to know the kind of capture before it begins.
    doubles::FakeCapture::Script().nLive = nLive;
    doubles::JournalReset();
    ASSERT_EQ(apiAudioRecorderStart(hRecorder, path.c_str(), &param), 1);
    const std::vector<std::string> calls = doubles::Calls();
    const size_t nWait = Find(calls, "apiEncoderSetPushWait 10000");
    if (nLive != 0) {
      // A position equal to the size means that the call was not made.
      EXPECT_EQ(nWait, calls.size());
    } else {
      // Set before capture begins: a file source may deliver at once.
      EXPECT_LT(nWait, Find(calls, "pmcBeginRecord 100"));
    }
    // Frees the capture for the recorder of the next round, whose Start would be refused
    // otherwise.
    apiAudioRecorderStop(hRecorder);
  }
}

TEST_F(ControlTest, TagsAndTheContainerReachEveryContextAndWaitForTheCaptureToEnd) {
  HRECORDER hRecorder = Recorder();
  // Keys are accepted in any case and handed on in lower case: the calls below expect "title".
  EXPECT_EQ(apiAudioRecorderSetTag(hRecorder, "Title", "Weekly call"), 1);
  EXPECT_EQ(apiAudioRecorderSetTag(hRecorder, "date", "2026-12-24"), 1);
  EXPECT_EQ(apiAudioRecorderSetTag(hRecorder, "artist", "someone"), 1);
  EXPECT_EQ(apiAudioRecorderSetTag(hRecorder, "artist", ""), 1);  // removed again
  EXPECT_EQ(apiAudioRecorderSetContainer(hRecorder, "ogg"), 1);
  // Refused: an unknown key, a value too long, a container name too long, a null handle.
  EXPECT_EQ(apiAudioRecorderSetTag(hRecorder, "genre", "talk"), 0);
  EXPECT_EQ(apiAudioRecorderSetTag(hRecorder, nullptr, "x"), 0);
  EXPECT_EQ(apiAudioRecorderSetTag(hRecorder, "comment", std::string(256, 'c').c_str()), 0);
  // Not UTF-8: refused here rather than failing the Start that would hand it on.
  EXPECT_EQ(apiAudioRecorderSetTag(hRecorder, "title", "caf\xe9"), 0);
  // These three bytes follow the UTF-8 pattern but encode U+D800, which the standard excludes, so
  // a check of lead and continuation bytes alone would let them through. Below, C3 A9 is the valid
  // form of the accented letter.
  EXPECT_EQ(apiAudioRecorderSetTag(hRecorder, "title", "\xed\xa0\x80"), 0);  // a surrogate
  EXPECT_EQ(apiAudioRecorderSetTag(hRecorder, "album", "caf\xc3\xa9"), 1);
  EXPECT_EQ(apiAudioRecorderSetTag(hRecorder, "album", nullptr), 1);
  EXPECT_EQ(apiAudioRecorderSetContainer(hRecorder, "a-container-name"), 0);
  EXPECT_EQ(apiAudioRecorderSetTag(nullptr, "title", "x"), 0);
  EXPECT_EQ(apiAudioRecorderSetContainer(nullptr, "mp3"), 0);

  const AudioRecordParam param = Param("vorbis");
  const std::string path = Output("talk.ogg");
  // The limit equals the one buffer delivered below, 4410 frames or 100 ms, so a second context is
  // opened inside that delivery.
  apiAudioRecorderSetLimitTime(hRecorder, 100, 1);
  doubles::JournalReset();
  ASSERT_EQ(apiAudioRecorderStart(hRecorder, path.c_str(), &param), 1);
  ASSERT_TRUE(doubles::FakeCapture::Deliver(doubles::StereoBuffer(4410, 1, 2)));  // rolls over
  const std::vector<std::string> calls = doubles::Calls();
  for (const char* szCall : {"apiEncoderSetTag title=Weekly call",
                             "apiEncoderSetTag date=2026-12-24", "apiEncoderSetContainer ogg"}) {
    const size_t nFirst = Find(calls, szCall);
    // The settings have to be in place before encoding begins, as the container and its tags are
    // part of what the encoder opens.
    EXPECT_LT(nFirst, Find(calls, "apiEncoderEncode")) << szCall;
    // Searching on from the first hit finds the same call for the second context: settings are
    // kept in the recorder and applied again, not used up by the first file.
    EXPECT_LT(Find(calls, szCall, nFirst + 1), calls.size()) << szCall << " at the roll-over";
  }
  // The removed tag must not be handed on at all, not even with an empty value.
  for (const std::string& call : calls) EXPECT_EQ(call.find("artist"), std::string::npos);
  // While this recorder captures, the next context's settings stay as they are.
  EXPECT_EQ(apiAudioRecorderSetTag(hRecorder, "title", "other"), 0);
  EXPECT_EQ(apiAudioRecorderSetContainer(hRecorder, "mp3"), 0);
  apiAudioRecorderStop(hRecorder);
  // Accepted again after Stop, so the refusal lasts as long as the capture and not for the life of
  // the recorder.
  EXPECT_EQ(apiAudioRecorderSetContainer(hRecorder, ""), 1);
}

// The recorder accepts both settings, but here the encoder refuses one of them. That has to fail
// Start, or the host would get a file without the tag or in another container than it asked for.
TEST_F(ControlTest, ARefusedTagOrContainerFailsStartAndLeavesNoContext) {
  for (const char* szCall : {"apiEncoderSetTag", "apiEncoderSetContainer"}) {
    // Clears the refusal of the round before, so the tag call succeeds in the round that tests the
    // container.
    doubles::FakeEncoder::Reset();
    HRECORDER hRecorder = Recorder();
    apiAudioRecorderSetTag(hRecorder, "title", "x");
    apiAudioRecorderSetContainer(hRecorder, "wav");
    doubles::FakeEncoder::Script().results[szCall] = -4;
    const AudioRecordParam param = Param();
    const std::string path = Output("a.wav");
    EXPECT_EQ(apiAudioRecorderStart(hRecorder, path.c_str(), &param), 0) << szCall;
    EXPECT_EQ(doubles::FakeEncoder::OpenContexts(), 0) << szCall;
    EXPECT_THAT(doubles::Traces(),
                ::testing::Contains(std::string("CCorvexaImp::InitEncoder ") + szCall + " failed"));
  }
}

TEST_F(ControlTest, EnableNs2ReachesOnlyAnOpenContext) {
  HRECORDER hRecorder = Recorder();
  doubles::JournalReset();
  EXPECT_EQ(apiAudioRecorderEnableNs2(hRecorder, 1, 3, 12), 1);
  // Without an open context the call stores the switch and leaves no trace or library call; the
  // other two values have nowhere to go yet.
  EXPECT_TRUE(doubles::Everything().empty());
  EXPECT_EQ(Imp(hRecorder).m_bEnableNs.load(), 1);
  const std::string path = Output("a.mp3");
  const AudioRecordParam param = Param();
  apiAudioRecorderSetNsLevel(hRecorder, 1);
  ASSERT_EQ(apiAudioRecorderStart(hRecorder, path.c_str(), &param), 1);
  doubles::JournalReset();
  EXPECT_EQ(apiAudioRecorderEnableNs2(hRecorder, 0, 2, 15), 1);
  // With a context open the three values go straight to the encoder, so the change takes effect
  // during the recording. The stored switch follows as well and is 0 afterwards.
  EXPECT_THAT(doubles::Everything(), ElementsAre("call: apiEncoderEnableNs2 0 2 15"));
  EXPECT_EQ(Imp(hRecorder).m_bEnableNs.load(), 0);
}

}  // namespace
}  // namespace spine
