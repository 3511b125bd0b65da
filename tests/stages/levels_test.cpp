// Per-channel levels for hosts: peak and RMS in dBFS of the buffer as captured, full-scale
// samples counted since Start, one buffer's values in every answer, from any thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "corvexa_ext.h"
#include "doubles/fake_capture.h"
#include "recorder/peak_meter.h"
#include "stages_fixture.h"

namespace stages {
namespace {

void Host(int64_t, const QuanPoint*) {}

HRECORDER HandleOf(CCorvexaImp& recorder) {
  return reinterpret_cast<HRECORDER>(&recorder);
}

CorvexaLevels LevelsOf(HRECORDER hRecorder) {
  CorvexaLevels levels{};
  EXPECT_EQ(apiAudioRecorderGetLevels(hRecorder, &levels), 1);
  return levels;
}

// 100 ms of a sine of the given amplitude on one channel: 490 Hz is 49 whole periods.
std::vector<int16_t> Sine(double fAmplitude, int nChannel) {
  std::vector<int16_t> pcm(2 * kFrames100Ms, 0);
  for (size_t i = 0; i < kFrames100Ms; ++i) {
    const double t = static_cast<double>(i) / 44100.0;
    pcm[2 * i + nChannel] =
        static_cast<int16_t>(std::lround(fAmplitude * std::sin(2 * M_PI * 490.0 * t)));
  }
  return pcm;
}

// Full scale on both channels, a square wave from 32767 to -32768.
std::vector<int16_t> Square() {
  std::vector<int16_t> pcm(2 * kFrames100Ms);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = (i / 2) % 2 == 0 ? 32767 : -32768;
  return pcm;
}

// The left channel at 1000 with 10 samples at 32767 and 5 at -32768; the right one at 100 but
// for one sample at -32767, one short of full scale.
std::vector<int16_t> Clipped() {
  std::vector<int16_t> pcm = Stereo(kFrames100Ms, 1000, 100);
  for (size_t i = 0; i < 10; ++i) pcm[2 * (100 + i)] = 32767;
  for (size_t i = 0; i < 5; ++i) pcm[2 * (900 + i)] = -32768;
  pcm[2 * 2000 + 1] = -32767;
  return pcm;
}

double Db(double fRatio) {
  return 20.0 * std::log10(fRatio);
}

struct LevelCase {
  const char* szName;
  std::vector<int16_t> pcm;
  double dbPeak[2];
  double dbRms[2];
  int64_t nClipped[2];
};

std::vector<LevelCase> LevelCases() {
  const double clippedRms = std::sqrt(
      (10.0 * 32767.0 * 32767.0 + 5.0 * 32768.0 * 32768.0 + 4395.0 * 1000.0 * 1000.0) / 4410.0);
  return {
      {"silence", Stereo(kFrames100Ms, 0, 0), {-200, -200}, {-200, -200}, {0, 0}},
      {"full-scale square",
       Square(),
       {0.0, 0.0},
       {Db(32767.5 / 32768), Db(32767.5 / 32768)},
       {4410, 4410}},
      // Half of full scale: the peak at -6.02 dB (the sampled sine peaks at sin 88°), the RMS
      // 3.01 dB lower.
      {"sine on the right only",
       Sine(16384.0, 1),
       {-200, Db(16384 * std::sin(88 * M_PI / 180) / 32768)},
       {-200, Db(0.5 / std::sqrt(2.0))},
       {0, 0}},
      {"sine on the left only",
       Sine(1000.0, 0),
       {Db(1000 * std::sin(88 * M_PI / 180) / 32768), -200},
       {Db(1000 / std::sqrt(2.0) / 32768), -200},
       {0, 0}},
      {"clipped left",
       Clipped(),
       {0.0, Db(32767.0 / 32768)},
       {Db(clippedRms / 32768),
        Db(std::sqrt((4409.0 * 100 * 100 + 32767.0 * 32767) / 4410) / 32768)},
       {15, 0}},
  };
}

TEST(LevelsTest, MeasuresEachChannelOfTheTableBuffers) {
  // With a notify callback the peaks are halves of the left channel; the levels stay per channel.
  for (bool bNotify : {false, true}) {
    for (const LevelCase& c : LevelCases()) {
      SCOPED_TRACE(std::string(c.szName) + (bNotify ? ", callback" : ""));
      CCorvexaImp recorder(bNotify ? &Host : nullptr);
      const CorvexaLevels before = LevelsOf(HandleOf(recorder));
      EXPECT_EQ(before.nBuffer, 0);
      EXPECT_EQ(before.dbPeak[0], -200);
      MeasurePeaks(recorder, c.pcm.data(), Bytes(c.pcm));
      const CorvexaLevels levels = LevelsOf(HandleOf(recorder));
      EXPECT_EQ(levels.nBuffer, 1);
      for (int ch = 0; ch < 2; ++ch) {
        EXPECT_NEAR(levels.dbPeak[ch], c.dbPeak[ch], 0.01) << ch;
        EXPECT_NEAR(levels.dbRms[ch], c.dbRms[ch], 0.01) << ch;
        EXPECT_EQ(levels.nClipped[ch], c.nClipped[ch]) << ch;
      }
    }
  }
}

TEST(LevelsTest, MeasuredOnlyOnceAskedForAndCountsAddUp) {
  CCorvexaImp recorder(&Host);
  const std::vector<int16_t> pcm = Clipped();
  MeasurePeaks(recorder, pcm.data(), Bytes(pcm));
  EXPECT_EQ(LevelsOf(HandleOf(recorder)).nBuffer, 0) << "measured before anyone asked";
  for (int i = 0; i < 3; ++i) MeasurePeaks(recorder, pcm.data(), Bytes(pcm));
  CorvexaLevels levels = LevelsOf(HandleOf(recorder));
  EXPECT_EQ(levels.nBuffer, 3);
  EXPECT_EQ(levels.nClipped[0], 45);
  EXPECT_EQ(levels.nClipped[1], 0);
  // A new recording counts from 0 again, from the next buffer on.
  recorder.m_Levels.RestartCounts();
  EXPECT_EQ(LevelsOf(HandleOf(recorder)).nClipped[0], 0);
  MeasurePeaks(recorder, pcm.data(), Bytes(pcm));
  levels = LevelsOf(HandleOf(recorder));
  EXPECT_EQ(levels.nClipped[0], 15);
  EXPECT_EQ(levels.nBuffer, 4);
}

TEST(LevelsTest, RefusesANullHandleOrRecord) {
  CorvexaLevels levels{};
  EXPECT_EQ(apiAudioRecorderGetLevels(nullptr, &levels), 0);
  CCorvexaImp recorder(nullptr);
  EXPECT_EQ(apiAudioRecorderGetLevels(HandleOf(recorder), nullptr), 0);
}

TEST(LevelsTest, EveryAnswerHoldsOneBuffer) {
  // The capture thread alternates a buffer loud on the left with one loud on the right; a reader
  // on another thread must never see the left of one and the right of the other.
  CCorvexaImp recorder(&Host);
  const HRECORDER hRecorder = HandleOf(recorder);
  LevelsOf(hRecorder);
  const std::vector<int16_t> left = Stereo(441, 16384, 0);
  const std::vector<int16_t> right = Stereo(441, 0, 8192);
  std::atomic<bool> bDone{false};
  std::thread capture([&] {
    for (int i = 0; i < 20000; ++i) {
      const std::vector<int16_t>& pcm = i % 2 == 0 ? left : right;
      MeasurePeaks(recorder, pcm.data(), Bytes(pcm));
    }
    bDone.store(true);
  });
  int nMixed = 0;
  int64_t nReads = 0;
  while (!bDone.load()) {
    const CorvexaLevels levels = LevelsOf(hRecorder);
    ++nReads;
    if (levels.nBuffer == 0) continue;
    // Buffer n (from 1) is the left one when n is odd.
    const bool bLeft = levels.nBuffer % 2 == 1;
    const bool bAsLeft =
        levels.dbPeak[0] > -7 && levels.dbPeak[1] == -200 && levels.dbRms[1] == -200;
    const bool bAsRight =
        levels.dbPeak[0] == -200 && levels.dbRms[0] == -200 && levels.dbPeak[1] > -13;
    if (bLeft ? !bAsLeft : !bAsRight) ++nMixed;
  }
  capture.join();
  EXPECT_EQ(nMixed, 0) << "of " << nReads << " reads";
  EXPECT_EQ(LevelsOf(hRecorder).nBuffer, 20000);
}

// Through the frame: the levels are those of the buffer as captured, before the recording option
// and the gains, and the notification callback may read them.
std::atomic<HRECORDER> g_hNotified{nullptr};
std::vector<CorvexaLevels> g_notified;

void ReadLevelsInCallback(int64_t nTimeMs, const QuanPoint*) {
  CorvexaLevels levels{};
  if (nTimeMs >= 0 && apiAudioRecorderGetLevels(g_hNotified.load(), &levels) == 1) {
    g_notified.push_back(levels);
  }
}

class LevelsFrameTest : public StagesTest {};

TEST_F(LevelsFrameTest, CallbackSeesTheCapturedBufferBeforeTheGains) {
  g_notified.clear();
  const HRECORDER hRecorder = Track(apiCreateAudioReocrder(&ReadLevelsInCallback));
  g_hNotified.store(hRecorder);
  CorvexaLevels levels{};
  ASSERT_EQ(apiAudioRecorderGetLevels(hRecorder, &levels), 1);
  doubles::FakeCapture::Script().nOption = 3;
  apiAudioRecorderSetRecordingOpt(hRecorder, 1);  // the microphone is not recorded
  apiAudioRecorderSetSteroVolGain(hRecorder, 0.0);
  const AudioRecordParam param = spine::Param("pcm_s16le");
  ASSERT_EQ(apiAudioRecorderStart(hRecorder, Path("levels.wav").c_str(), &param), 1);
  ASSERT_TRUE(doubles::FakeCapture::Deliver(Stereo(kFrames100Ms, 32767, 3277)));
  ASSERT_TRUE(doubles::FakeCapture::Deliver(Stereo(kFrames100Ms, 100, 0)));
  ASSERT_EQ(g_notified.size(), 2u);
  EXPECT_EQ(g_notified[0].nBuffer, 1);
  EXPECT_NEAR(g_notified[0].dbPeak[0], 0.0, 0.01);
  EXPECT_NEAR(g_notified[0].dbRms[1], -20.0, 0.01);
  EXPECT_EQ(g_notified[0].nClipped[0], 4410);
  EXPECT_EQ(g_notified[1].nBuffer, 2);
  EXPECT_EQ(g_notified[1].dbPeak[1], -200);
  EXPECT_EQ(g_notified[1].nClipped[0], 4410);
  apiAudioRecorderStop(hRecorder);

  // The next recording counts its own full-scale samples.
  ASSERT_EQ(apiAudioRecorderStart(hRecorder, Path("levels2.wav").c_str(), &param), 1);
  ASSERT_TRUE(doubles::FakeCapture::Deliver(Stereo(kFrames100Ms, 100, 0)));
  ASSERT_EQ(g_notified.size(), 3u);
  EXPECT_EQ(g_notified[2].nClipped[0], 0);
  apiAudioRecorderStop(hRecorder);
}

}  // namespace
}  // namespace stages
