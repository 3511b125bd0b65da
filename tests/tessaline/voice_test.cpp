// Noise suppression and gain control, measured on the decoded file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "audio_file.h"
#include "encoder_session.h"
#include "tessaline_fixture.h"

namespace tessaline_test {
namespace {

constexpr int kRate = 48000;
constexpr double kToneHz = 1000.0;

// A tone of fToneAmplitude (0: none) in both channels over steady white noise of
// fNoiseAmplitude peak, from a fixed seed.
std::vector<int16_t> ToneOverNoise(size_t nFrames, double fToneAmplitude, double fNoiseAmplitude,
                                   uint32_t nSeed = 2024) {
  std::vector<int16_t> pcm = StereoTone(nFrames, kRate, kToneHz, kToneHz, fToneAmplitude);
  for (int16_t& sample : pcm) {
    nSeed = nSeed * 1664525u + 1013904223u;
    const double fNoise =
        (static_cast<double>(nSeed >> 8) / 16777216.0 * 2.0 - 1.0) * fNoiseAmplitude * 32767.0;
    sample = static_cast<int16_t>(std::lround(sample + fNoise));
  }
  return pcm;
}

// Like ToneOverNoise, the tone coming and going as syllables do: 300 ms on, 200 ms off, with
// 20 ms ramps. A tone that never changes is steady noise to a suppressor.
std::vector<int16_t> BurstsOverNoise(size_t nFrames, double fToneAmplitude,
                                     double fNoiseAmplitude) {
  std::vector<int16_t> pcm = ToneOverNoise(nFrames, 0.0, fNoiseAmplitude);
  const std::vector<int16_t> tone = StereoTone(nFrames, kRate, kToneHz, kToneHz, fToneAmplitude);
  const size_t nPeriod = kRate / 2;
  const size_t nOn = kRate * 3 / 10;
  const size_t nRamp = kRate / 50;
  for (size_t i = 0; i < nFrames; ++i) {
    const size_t nPhase = i % nPeriod;
    double fGain = 0.0;
    if (nPhase < nOn) {
      fGain = std::min(
          {1.0, static_cast<double>(nPhase) / nRamp, static_cast<double>(nOn - nPhase) / nRamp});
    }
    for (size_t c = 0; c < 2; ++c) {
      pcm[2 * i + c] = static_cast<int16_t>(std::lround(pcm[2 * i + c] + fGain * tone[2 * i + c]));
    }
  }
  return pcm;
}

std::vector<int16_t> Concat(std::vector<int16_t> a, const std::vector<int16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

DecodedAudio Decode(const std::string& path) {
  DecodedAudio audio;
  std::string error;
  EXPECT_TRUE(DecodeFile(path, &audio, &error)) << error;
  return audio;
}

class VoiceTest : public FolderTest {};

TEST_F(VoiceTest, SuppressionLowersSteadyNoiseAndKeepsTheTone) {
  // Four seconds of tone over noise, then two of noise alone.
  const std::vector<int16_t> pcm =
      Concat(BurstsOverNoise(4 * kRate, 0.1, 0.03), ToneOverNoise(2 * kRate, 0.0, 0.03, 99));
  EncodeSettings plain;
  plain.nSrcRate = kRate;
  EncodeSettings suppressed = plain;
  suppressed.nNsLevel = 3;
  // 1000-frame pushes leave partial 10 ms blocks between pushes.
  ASSERT_EQ(EncodeToFile(plain, PathOf("plain.flac"), pcm, 1000), 1);
  ASSERT_EQ(EncodeToFile(suppressed, PathOf("suppressed.flac"), pcm, 1000), 1);
  const DecodedAudio raw = Decode(PathOf("plain.flac"));
  const DecodedAudio processed = Decode(PathOf("suppressed.flac"));
  ASSERT_EQ(processed.Frames(), pcm.size() / 2);

  const size_t nNoiseStart = 4 * kRate + kRate / 2;
  const size_t nNoiseCount = kRate;
  const double fRawNoise = RmsDb(raw.samples, 2, 0, nNoiseStart, nNoiseCount);
  const double fNoise = RmsDb(processed.samples, 2, 0, nNoiseStart, nNoiseCount);
  // The middle of a burst, late enough for the suppressor to know the noise.
  const size_t nBurst = 3 * kRate + kRate / 20;
  const size_t nBurstCount = kRate / 5;
  const double fRawTone = ToneLevelDb(raw.samples, 2, 0, kRate, kToneHz, nBurst, nBurstCount);
  const double fTone = ToneLevelDb(processed.samples, 2, 0, kRate, kToneHz, nBurst, nBurstCount);
  // Measured: 20 dB less noise, the tone unchanged.
  EXPECT_LT(fNoise, fRawNoise - 12.0);
  EXPECT_NEAR(fTone, fRawTone, 2.0);
}

TEST_F(VoiceTest, GainControlRaisesAQuietToneTowardTheTarget) {
  const std::vector<int16_t> pcm = BurstsOverNoise(8 * kRate, 0.01, 0.0);
  EncodeSettings settings;
  settings.nSrcRate = kRate;
  settings.nAgcDb = 3;
  ASSERT_EQ(EncodeToFile(settings, PathOf("agc.flac"), pcm, 4800), 1);
  const DecodedAudio audio = Decode(PathOf("agc.flac"));
  ASSERT_EQ(audio.Frames(), pcm.size() / 2);
  const size_t nBurst = 7 * kRate + kRate / 20;
  const size_t nBurstCount = kRate / 5;
  const double fInput = ToneLevelDb(pcm, 2, 0, kRate, kToneHz, nBurst, nBurstCount);
  const double fFirst = ToneLevelDb(audio.samples, 2, 0, kRate, kToneHz, kRate / 20, nBurstCount);
  const double fLast = ToneLevelDb(audio.samples, 2, 0, kRate, kToneHz, nBurst, nBurstCount);
  // Measured: -40 dB in, about -35 dB at first, -14.5 dB after seven seconds.
  EXPECT_GT(fLast, fInput + 15.0);
  EXPECT_GT(fLast, fFirst + 10.0);
  EXPECT_LT(fLast, -3.0 + 1.0);
}

TEST_F(VoiceTest, EnableNs2SwitchesAnOpenContext) {
  EncoderSession session;
  EncodeSettings settings;
  settings.nSrcRate = kRate;
  ASSERT_EQ(session.Open(settings, PathOf("switched.flac")), 1);
  const std::vector<int16_t> noise = ToneOverNoise(3 * kRate, 0.0, 0.03);
  ASSERT_EQ(session.Push(noise, 4800), 1);
  ASSERT_EQ(apiEncoderEnableNs2(session.Handle(), 1, 3, -1), 1);
  ASSERT_EQ(session.Push(noise, 1000), 1);
  ASSERT_EQ(apiEncoderEnableNs2(session.Handle(), 0, -1, -1), 1);
  ASSERT_EQ(session.Push(noise, 1000), 1);
  session.StopAndWait();

  const DecodedAudio audio = Decode(PathOf("switched.flac"));
  ASSERT_EQ(audio.Frames(), 3 * noise.size() / 2);
  const double fRaw = RmsDb(noise, 2, 0, 2 * kRate, kRate);
  const double fOn = RmsDb(audio.samples, 2, 0, 5 * kRate, kRate);
  const double fOff = RmsDb(audio.samples, 2, 0, 8 * kRate, kRate);
  EXPECT_LT(fOn, fRaw - 12.0);
  // Switched off, the blocks pushed afterwards pass untouched.
  EXPECT_NEAR(fOff, fRaw, 0.5);
}

TEST_F(VoiceTest, EveryInputRateKeepsEverySampleWithProcessingOn) {
  for (const int nRate : {8000, 11025, 22050, 32000, 44100, 96000}) {
    SCOPED_TRACE(nRate);
    EncodeSettings settings;
    settings.nSrcRate = nRate;
    settings.nNsLevel = 2;
    settings.nAgcDb = 6;
    const size_t nFrames = static_cast<size_t>(nRate) + 333;
    const std::string path = PathOf("rate" + std::to_string(nRate) + ".flac");
    ASSERT_EQ(EncodeToFile(settings, path, StereoTone(nFrames, nRate, 300, 700, 0.3), 777), 1);
    EXPECT_EQ(Decode(path).Frames(), nFrames);
  }
}

}  // namespace
}  // namespace tessaline_test
