// Creation, destruction, setters and getters of a recorder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "recorder/corvexa_imp.h"
#include "spine_fixture.h"
#include "system/platform.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace spine {
namespace {

// The handle is the recorder's own address seen through another type, so the cast finds the object
// with no lookup; it needs a handle that is still open and not null. Inside this unnamed namespace
// it hides the fixture's function of the same name.
CCorvexaImp& Imp(HRECORDER hRecorder) {
  return *reinterpret_cast<CCorvexaImp*>(hRecorder);
}

class SettingsTest : public SpineTest {};

// Set-up clears the journal last, so whatever it holds at the end came from these calls.
TEST_F(SettingsTest, EveryExportTakingAHandleRefusesNullWithoutTrace) {
  const AudioRecordParam param = Param();
  QuanPoint point{};
  const std::vector<std::pair<const char*, std::function<int32_t()>>> calls = {
      {"GetQuanPoint", [&] { return apiAudioRecoderGetQuanPoint(nullptr, &point); }},
      {"SetMixAudio", [] { return apiAudioRecoderSetMixAudio(nullptr, "a.mp3"); }},
      {"SetSteroVolGain", [] { return apiAudioRecorderSetSteroVolGain(nullptr, 2.0); }},
      {"SetMicphoneVolGain", [] { return apiAudioRecorderSetMicphoneVolGain(nullptr, 2.0); }},
      {"SetMixSteroMicphone", [] { return apiAudioRecorderSetMixSteroMicphone(nullptr, 1); }},
      {"SetRecordingOpt", [] { return apiAudioRecorderSetRecordingOpt(nullptr, 1); }},
      {"SetUserSlienceDB", [] { return apiAudioRecorderSetUserSlienceDB(nullptr, 30.0); }},
      {"DoPauseWhenSlience", [] { return apiAudioRecorderDoPauseWhenSlience(nullptr, 1); }},
      {"DoNewWhenSlience", [] { return apiAudioRecorderDoNewWhenSlience(nullptr, 1); }},
      {"DoStopWhenSlience", [] { return apiAudioRecorderDoStopWhenSlience(nullptr, 1); }},
      {"SetLimitTime", [] { return apiAudioRecorderSetLimitTime(nullptr, 1, 1); }},
      {"SetLimitSize", [] { return apiAudioRecorderSetLimitSize(nullptr, 1, 1); }},
      {"EnableNs", [] { return apiAudioRecorderEnableNs(nullptr); }},
      {"EnableNs2", [] { return apiAudioRecorderEnableNs2(nullptr, 1, 2, 3); }},
      {"SetNsLevel", [] { return apiAudioRecorderSetNsLevel(nullptr, 1); }},
      {"SetMp3VbrQuality", [] { return apiAudioRecorderSetMp3VbrQuality(nullptr, 1); }},
      {"SetAgcDb", [] { return apiAudioRecorderSetAgcDb(nullptr, 1); }},
      {"SetCBFilePath", [] { return apiAudioRecorderSetCBFilePath(nullptr, nullptr); }},
      {"Start", [&] { return apiAudioRecorderStart(nullptr, "out.mp3", &param); }},
      {"Pause", [] { return apiAudioRecorderPause(nullptr); }},
      {"Continue", [] { return apiAudioRecorderContinue(nullptr); }},
      {"Stop", [] { return apiAudioRecorderStop(nullptr); }},
      {"Detect", [] { return apiAudioRecoderDetect(nullptr); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), 0);
  }
  EXPECT_THAT(doubles::Everything(), IsEmpty());
}

// Closing null counts as success with 1, where the exports in the table above answer 0, and it
// does leave a trace line.
TEST_F(SettingsTest, CloseOfNullTracesEightZerosAndSucceeds) {
  EXPECT_EQ(apiCloseAudioReocrder(nullptr), 1);
  EXPECT_THAT(doubles::Traces(), ElementsAre("apiCloseAudioReocrder handle: 0x00000000"));
}

// The test closes both recorders itself and so does not hand them to Track, which would close them
// a second time at tear-down.
TEST_F(SettingsTest, CreationAndCloseTraceTheHandle) {
  HRECORDER hFirst = apiCreateAudioReocrder(&CollectNotification);
  HRECORDER hSecond = apiCreateAudioReocrder2();
  ASSERT_NE(hFirst, nullptr);
  ASSERT_NE(hSecond, nullptr);
  EXPECT_EQ(apiCloseAudioReocrder(hFirst), 1);
  EXPECT_EQ(apiCloseAudioReocrder(hSecond), 1);
  // The exact list fixes the order: a close writes its own line before the destructor writes one,
  // and the first recorder is gone before the second close begins.
  EXPECT_THAT(doubles::Everything(),
              ElementsAre("apiCreateAudioReocrder handle: " + HandleText(hFirst),
                          "apiCreateAudioReocrder2 handle: " + HandleText(hSecond),
                          "apiCloseAudioReocrder handle: " + HandleText(hFirst),
                          "CCorvexaImp::~CCorvexaImp",
                          "apiCloseAudioReocrder handle: " + HandleText(hSecond),
                          "CCorvexaImp::~CCorvexaImp"));
}

TEST_F(SettingsTest, ValuesAtCreation) {
  HRECORDER hRecorder = Track(apiCreateAudioReocrder2());
  const CCorvexaImp& imp = Imp(hRecorder);
  EXPECT_EQ(imp.m_pCBNotify, nullptr);
  EXPECT_EQ(imp.m_nState.load(), EN_RS_IDLE);
  EXPECT_EQ(imp.m_dbSlienceDB.load(), 40.0);
  EXPECT_EQ(imp.m_nMp3VbrQuality.load(), -1);
  EXPECT_EQ(imp.m_fSteroVolGain.load(), 1.0);
  EXPECT_EQ(imp.m_fMicphoneVolGain.load(), 1.0);
  EXPECT_EQ(imp.m_nRecordingOpt.load(), 3);
  EXPECT_EQ(imp.m_nLimitContinue.load(), 0);
  EXPECT_EQ(imp.m_nSrcChannels, 2);
  EXPECT_STREQ(imp.m_szMixAudio, "");
  // Starting from 1, 2, 3, 4 shows that the call writes the fields: the OR below is 0 only if all
  // four became 0.
  QuanPoint point{1, 2, 3, 4};
  EXPECT_EQ(apiAudioRecoderGetQuanPoint(hRecorder, &point), 1);
  EXPECT_EQ(point.nMax1 | point.nMin1 | point.nMax2 | point.nMin2, 0);
  // With a live handle a null point is accepted and still yields 1.
  EXPECT_EQ(apiAudioRecoderGetQuanPoint(hRecorder, nullptr), 1);
}

TEST_F(SettingsTest, CaptureRateFollowsTheOperatingSystemVersion) {
  struct Case {
    int nVersion;
    int32_t nRate;
  };
  // The step lies between 5 and 6: versions 4 and 5 give 44100, versions 6 and 10 give 48000.
  for (const Case& c : {Case{5, 44100}, Case{6, 48000}, Case{10, 48000}, Case{4, 44100}}) {
    // The version has to be set before the recorder is made, since the rate is read right after
    // creation with no start in between.
    corvexa::platform::SetOsMajorVersionForTesting(c.nVersion);
    HRECORDER hRecorder = apiCreateAudioReocrder2();
    EXPECT_EQ(Imp(hRecorder).m_nSrcSampleRate, c.nRate) << "version " << c.nVersion;
    apiCloseAudioReocrder(hRecorder);
  }
}

// Pause and new each replace the flags, while stop adds its own to what is there. Stop then pause
// therefore leaves pause alone, but pause then stop leaves both.
TEST_F(SettingsTest, SilenceRuleFlagsCombineAsTheSettersLeaveThem) {
  struct Case {
    const char* name;
    std::function<void(HRECORDER)> calls;
    int32_t nFlags;
    // Holds the time of the pause or new rule; the stop rule keeps its time in m_nSlienceStopTime,
    // so 700 is expected in no row.
    int64_t nSlienceTime;
  };
  const std::vector<Case> cases = {
      {"stop then pause",
       [](HRECORDER h) {
         apiAudioRecorderDoStopWhenSlience(h, 700);
         apiAudioRecorderDoPauseWhenSlience(h, 300);
       },
       EN_SLA_PAUSE, 300},
      {"pause then stop",
       [](HRECORDER h) {
         apiAudioRecorderDoPauseWhenSlience(h, 300);
         apiAudioRecorderDoStopWhenSlience(h, 700);
       },
       EN_SLA_PAUSE | EN_SLA_STOP, 300},
      {"new after pause",
       [](HRECORDER h) {
         apiAudioRecorderDoPauseWhenSlience(h, 300);
         // Shares the time field with pause, so 900 takes the place of 300 just as the new flag
         // takes the place of the pause flag.
         apiAudioRecorderDoNewWhenSlience(h, 900);
       },
       EN_SLA_NEW, 900},
      {"new then stop",
       [](HRECORDER h) {
         apiAudioRecorderDoNewWhenSlience(h, 900);
         apiAudioRecorderDoStopWhenSlience(h, 700);
       },
       EN_SLA_NEW | EN_SLA_STOP, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HRECORDER hRecorder = apiCreateAudioReocrder2();
    c.calls(hRecorder);
    EXPECT_EQ(Imp(hRecorder).m_nSlienceAction.load(), c.nFlags);
    EXPECT_EQ(Imp(hRecorder).m_nSlienceTime.load(), c.nSlienceTime);
    apiCloseAudioReocrder(hRecorder);
  }
}

// The two limits are stored apart, but both setters write the one continuation flag, so the later
// call decides: 1 then 0 gives 0, and a further 1 gives 1.
TEST_F(SettingsTest, LimitSettersShareTheContinuation) {
  HRECORDER hRecorder = Track(apiCreateAudioReocrder2());
  apiAudioRecorderSetLimitSize(hRecorder, 5000, 1);
  apiAudioRecorderSetLimitTime(hRecorder, 2500, 0);
  EXPECT_EQ(Imp(hRecorder).m_nLimitSize.load(), 5000);
  EXPECT_EQ(Imp(hRecorder).m_nLimitTime.load(), 2500);
  EXPECT_EQ(Imp(hRecorder).m_nLimitContinue.load(), 0);
  apiAudioRecorderSetLimitSize(hRecorder, 6000, 1);
  EXPECT_EQ(Imp(hRecorder).m_nLimitContinue.load(), 1);
}

TEST_F(SettingsTest, SettersTraceBeforeTheyStore) {
  HRECORDER hRecorder = Track(apiCreateAudioReocrder2());
  // Drops the creation line, so that the list below can be exact.
  doubles::JournalReset();
  apiAudioRecorderSetRecordingOpt(hRecorder, 2);
  // 35.25 lies halfway between two one-decimal values and is printed as 35.2, while the stored
  // value keeps both decimals.
  apiAudioRecorderSetUserSlienceDB(hRecorder, 35.25);
  apiAudioRecorderDoPauseWhenSlience(hRecorder, 1500);
  apiAudioRecorderDoNewWhenSlience(hRecorder, -2);
  // This is 2 to the power 33, whose low 32 bits are all 0; a cut to 32 bits would show in the
  // trace line or in the stored time.
  apiAudioRecorderDoStopWhenSlience(hRecorder, 8589934592LL);
  apiAudioRecorderSetLimitTime(hRecorder, 60000, 1);
  apiAudioRecorderSetLimitSize(hRecorder, 1048576, 0);
  // Setters without a line.
  apiAudioRecorderSetSteroVolGain(hRecorder, 0.5);
  apiAudioRecorderSetMicphoneVolGain(hRecorder, 1.5);
  apiAudioRecorderSetMixSteroMicphone(hRecorder, 1);
  apiAudioRecorderEnableNs(hRecorder);
  apiAudioRecorderSetNsLevel(hRecorder, 2);
  apiAudioRecorderSetMp3VbrQuality(hRecorder, 0);
  apiAudioRecorderSetAgcDb(hRecorder, 9);
  // The exact list also proves that the seven setters called after the first seven add no line of
  // their own.
  EXPECT_THAT(doubles::Traces(),
              ElementsAre("apiAudioRecorderSetRecordingOpt handle: " + HandleText(hRecorder) +
                              " nRecordingOpt:2",
                          "SetUserSlienceDB:35.2", "DoPauseWhenSlience:1500", "DoNewWhenSlience:-2",
                          "DoStopWhenSlience:8589934592", "SetLimitTime:60000 nReocrdAgain:1",
                          "SetLimitSize:1048576 nReocrdAgain:0"));
  const CCorvexaImp& imp = Imp(hRecorder);
  EXPECT_EQ(imp.m_nRecordingOpt.load(), 2);
  EXPECT_EQ(imp.m_dbSlienceDB.load(), 35.25);
  EXPECT_EQ(imp.m_nSlienceStopTime.load(), 8589934592LL);
  EXPECT_EQ(imp.m_fSteroVolGain.load(), 0.5);
  EXPECT_EQ(imp.m_fMicphoneVolGain.load(), 1.5);
  EXPECT_EQ(imp.m_bMixSteroMicphone.load(), 1);
  EXPECT_EQ(imp.m_bEnableNs.load(), 1);
  EXPECT_EQ(imp.m_NsLevel.load(), 2);
  EXPECT_EQ(imp.m_nMp3VbrQuality.load(), 0);
  EXPECT_EQ(imp.m_nAgcDb.load(), 9);
}

TEST_F(SettingsTest, MixPathKeepsTheLastUsablePath) {
  HRECORDER hRecorder = Track(apiCreateAudioReocrder2());
  // The two lengths sit on either side of the bound: kMaxPath characters are too many, and
  // kMaxPath - 1 are kept in full.
  const std::string tooLong(kMaxPath, 'x');
  const std::string longest(kMaxPath - 1, 'y');
  struct Case {
    const char* szPath;
    std::string expected;
  };
  // The rows run on one recorder and in this order: the first sets a path that the empty, null and
  // overlong ones must leave alone, and the last replaces it.
  const std::vector<Case> cases = {
      {"first.mp3", "first.mp3"},     {"", "first.mp3"},          {nullptr, "first.mp3"},
      {tooLong.c_str(), "first.mp3"}, {longest.c_str(), longest},
  };
  for (const Case& c : cases) {
    // An ignored path also returns 1, so a caller cannot learn from the result whether the path
    // was taken.
    EXPECT_EQ(apiAudioRecoderSetMixAudio(hRecorder, c.szPath), 1);
    EXPECT_EQ(std::string(Imp(hRecorder).m_szMixAudio), c.expected);
  }
}

}  // namespace
}  // namespace spine
