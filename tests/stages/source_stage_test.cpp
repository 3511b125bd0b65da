// Routing by capture and recording option, the gain stage and its limiter, in place.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "recorder/source_stage.h"
#include "stages_fixture.h"

namespace stages {
namespace {

// Two frames with distinct samples: left 1000 and -3000, right 2000 and -4000.
std::vector<int16_t> Captured() {
  return Frames({{1000, 2000}, {-3000, -4000}});
}

// The gains, the mix flag and anything else not set here keep the defaults of SourceSettings.
SourceSettings Options(int32_t nCaptureOpt, int32_t nRecordingOpt) {
  SourceSettings settings;
  settings.nCaptureOpt = nCaptureOpt;
  settings.nRecordingOpt = nRecordingOpt;
  return settings;
}

// pcm is taken by value: the stage works in place on the copy, and the caller's samples can serve
// again in the next case. Only the size of pcm is passed on, so a background must hold at least as
// many samples.
std::vector<int16_t> Processed(const SourceSettings& settings, std::vector<int16_t> pcm,
                               const std::vector<int16_t>* pBackground = nullptr) {
  ApplySourceStage(settings, pcm.data(), Bytes(pcm),
                   pBackground != nullptr ? pBackground->data() : nullptr);
  return pcm;
}

TEST(SourceStageTest, RoutesByCaptureAndRecordingOption) {
  const std::vector<int16_t> kSilence = {0, 0, 0, 0};
  const std::vector<int16_t> kUnchanged = Captured();
  const std::vector<int16_t> kLeftTwice = {1000, 1000, -3000, -3000};
  const std::vector<int16_t> kRightTwice = {2000, 2000, -4000, -4000};
  struct Case {
    int32_t nCaptureOpt;
    int32_t nRecordingOpt;
    std::vector<int16_t> expected;
  };
  // Capture 1 keeps its samples for recording options 1 and 3 and capture 2 for 2 and 3; the other
  // source's option or 0 silences them. With capture 3, options 1 and 2 copy one channel over the
  // other. Options outside 0 to 3 change nothing and are not read as bits: 9 would otherwise act
  // like 1. Captures 0, 4 and -1 are not routed at all.
  const std::vector<Case> cases = {
      {1, 0, kSilence},    {1, 1, kUnchanged},  {1, 2, kSilence},   {1, 3, kUnchanged},
      {1, 7, kUnchanged},  {2, 0, kSilence},    {2, 1, kSilence},   {2, 2, kUnchanged},
      {2, 3, kUnchanged},  {2, -1, kUnchanged}, {3, 0, kSilence},   {3, 1, kLeftTwice},
      {3, 2, kRightTwice}, {3, 3, kUnchanged},  {3, 9, kUnchanged}, {0, 0, kUnchanged},
      {0, 1, kUnchanged},  {0, 2, kUnchanged},  {4, 0, kUnchanged}, {-1, 2, kUnchanged},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Processed(Options(c.nCaptureOpt, c.nRecordingOpt), Captured()), c.expected)
        << "capture " << c.nCaptureOpt << ", recording " << c.nRecordingOpt;
  }
}

TEST(SourceStageTest, GainStageRunsOnlyWhenSomethingChangesTheSamples) {
  // -32768 marks whether a channel went through the limiter: it comes out as -32500.
  const std::vector<int16_t> pcm = Frames({{-32768, -32768}});
  const std::vector<int16_t> background = Frames({{0, 0}});
  struct Case {
    const char* szName;
    SourceSettings settings;
    bool bBackground;
    std::vector<int16_t> expected;
  };
  // Recording option 3 keeps routing from touching the samples, so a difference can only come from
  // the gain stage.
  auto with = [](int32_t nCaptureOpt, double fStero, double fMicphone, double fVol, bool bMix) {
    SourceSettings s = Options(nCaptureOpt, 3);
    s.fSteroVolGain = fStero;
    s.fMicphoneVolGain = fMicphone;
    s.fVolGain = fVol;
    s.bMixSteroMicphone = bMix;
    return s;
  };
  // With both sources each gain sends only its own channel through the limiter, while mixing or a
  // background, even one of zeros, sends both. With one source, the other's gain and the mix flag
  // count for nothing. A gain of 1.0000001 still truncates to -32768, so only the limiter shows
  // that the stage ran. NaN is not equal to 1, so it runs the stage too and yields 0.
  const std::vector<Case> cases = {
      {"all unity", with(3, 1, 1, 1, false), false, {-32768, -32768}},
      {"background alone", with(3, 1, 1, 1, false), true, {-32500, -32500}},
      {"stereo gain, both sources", with(3, 2, 1, 1, false), false, {-32500, -32768}},
      {"microphone gain, both sources", with(3, 1, 2, 1, false), false, {-32768, -32500}},
      {"mixing at unity", with(3, 1, 1, 1, true), false, {-32500, -32500}},
      {"microphone gain, stereo only", with(1, 1, 2, 1, false), false, {-32768, -32768}},
      {"stereo gain, microphone only", with(2, 2, 1, 1, false), false, {-32768, -32768}},
      {"mixing, stereo only", with(1, 1, 1, 1, true), false, {-32768, -32768}},
      {"overall gain, stereo only", with(1, 1, 1, 1.0000001, false), false, {-32500, -32500}},
      {"capture option 0", with(0, 2, 2, 2, true), true, {-32768, -32768}},
      {"not a number",
       with(3, std::numeric_limits<double>::quiet_NaN(), 1, 1, false),
       false,
       {0, -32768}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Processed(c.settings, pcm, c.bBackground ? &background : nullptr), c.expected)
        << c.szName;
  }
}

TEST(SourceStageTest, OneSourceCarriesTheProcessedLeftChannelOnBoth) {
  SourceSettings stero = Options(1, 3);
  stero.fSteroVolGain = 0.5;
  stero.fMicphoneVolGain = 4.0;  // not used for the system sound
  // 3 * 0.5 = 1.5 is cut toward zero to 1, and -1.5 to -1. The 999 on the right is overwritten by
  // the left result.
  EXPECT_EQ(Processed(stero, Frames({{3, 999}, {-3, 999}})), Frames({{1, 1}, {-1, -1}}));

  SourceSettings micphone = Options(2, 3);
  micphone.fMicphoneVolGain = 0.5;
  micphone.fVolGain = 2.0;
  // The two gains multiply to 1, so the left gives 7 + 10 = 17 and -7 - 10 = -17. The 500s must
  // not appear, since only the left background is used.
  const std::vector<int16_t> background = Frames({{10, 500}, {-10, 500}});
  EXPECT_EQ(Processed(micphone, Frames({{7, 999}, {-7, 999}}), &background),
            Frames({{17, 17}, {-17, -17}}));
}

TEST(SourceStageTest, CopiedLeftIsScaledByTheMicrophoneGain) {
  SourceSettings settings = Options(3, 1);
  settings.fSteroVolGain = 2.0;
  settings.fMicphoneVolGain = 3.0;
  // Routing comes before the gains: the left 100 replaces the 7, then the left is doubled and the
  // copy on the right tripled.
  EXPECT_EQ(Processed(settings, Frames({{100, 7}})), Frames({{200, 300}}));
}

TEST(SourceStageTest, MixingAddsBothProductsAndTheLeftBackground) {
  SourceSettings settings = Options(3, 3);
  settings.bMixSteroMicphone = true;
  // The sum of 40000 does not fit in 16 bits and is limited to 32500.
  EXPECT_EQ(Processed(settings, Frames({{20000, 20000}})), Frames({{32500, 32500}}));

  settings.fSteroVolGain = 0.5;
  settings.fMicphoneVolGain = 0.5;
  // Each product is truncated before the sum: adding first would give 3 + 100 = 103 and -3. The
  // 9999 shows that the right background is left out when mixing.
  const std::vector<int16_t> background = Frames({{100, 9999}, {0, 0}});
  // trunc(1.5) + trunc(1.5) + 100, and trunc(-1.5) + trunc(-1.5).
  EXPECT_EQ(Processed(settings, Frames({{3, 3}, {-3, -3}}), &background),
            Frames({{102, 102}, {-2, -2}}));
}

TEST(SourceStageTest, ZeroOverallGainLeavesOnlyTheBackground) {
  const std::vector<int16_t> pcm = Frames({{12000, -9000}, {-5, 31000}});
  const std::vector<int16_t> background = Frames({{300, -400}, {-500, 600}});
  struct Case {
    int32_t nCaptureOpt;
    bool bMix;
    bool bBackground;
    std::vector<int16_t> expected;
  };
  // The background is added after the gain, so it survives a gain of 0. One source or mixing puts
  // its left channel on both sides; two unmixed sources keep a background channel each.
  const std::vector<Case> cases = {
      {1, false, false, Frames({{0, 0}, {0, 0}})},
      {1, false, true, Frames({{300, 300}, {-500, -500}})},
      {2, false, true, Frames({{300, 300}, {-500, -500}})},
      {3, false, false, Frames({{0, 0}, {0, 0}})},
      {3, false, true, Frames({{300, -400}, {-500, 600}})},
      {3, true, true, Frames({{300, 300}, {-500, -500}})},
  };
  for (const Case& c : cases) {
    SourceSettings settings = Options(c.nCaptureOpt, 3);
    settings.fVolGain = 0.0;
    settings.bMixSteroMicphone = c.bMix;
    EXPECT_EQ(Processed(settings, pcm, c.bBackground ? &background : nullptr), c.expected)
        << "capture " << c.nCaptureOpt << (c.bMix ? ", mixed" : "")
        << (c.bBackground ? ", background" : "");
  }
}

TEST(SourceStageTest, HugeGainsSaturateBeforeTheLimiter) {
  SourceSettings settings = Options(3, 3);
  settings.bMixSteroMicphone = true;
  // 30000 * 1e12 is far beyond 32 bits. Without saturation the sum of two upper bounds would wrap
  // to -2; in the last frame the bounds 2147483647 and -2147483648 add up to -1, which the limiter
  // lets through.
  settings.fSteroVolGain = 1e12;
  settings.fMicphoneVolGain = 1e12;
  // Both products saturate at the 32-bit bounds; their sum is saturated too, then limited.
  EXPECT_EQ(Processed(settings, Frames({{30000, 30000}, {-30000, -30000}, {30000, -30000}})),
            Frames({{32500, 32500}, {-32500, -32500}, {-1, -1}}));
}

TEST_F(StagesTest, StageReadsTheRecorderSettingsOfTheBuffer) {
  HRECORDER hRecorder = Create();
  CCorvexaImp& recorder = Imp(hRecorder);
  // Set directly because no capture runs here to choose it.
  recorder.m_nCaptureOpt.store(3);
  recorder.m_RecordParam.fVolGain = 1.0;
  apiAudioRecorderSetRecordingOpt(hRecorder, 2);
  apiAudioRecorderSetSteroVolGain(hRecorder, 2.0);
  apiAudioRecorderSetMicphoneVolGain(hRecorder, 0.5);
  std::vector<int16_t> pcm = Frames({{1000, 3000}});
  // This overload takes its settings from the recorder. Option 2 puts 3000 on both channels, then
  // 3000 * 2.0 = 6000 on the left and 3000 * 0.5 = 1500 on the right.
  ApplySourceStage(recorder, pcm.data(), Bytes(pcm), nullptr);
  // The microphone copied over the system sound, then each channel at its own source's gain.
  EXPECT_EQ(pcm, Frames({{6000, 1500}}));
}

}  // namespace
}  // namespace stages
