// The whole stack against a real sound server: known signals played into the two null sinks,
// recorded through the capture library, the engine and the encoder library into WAV and MP3,
// decoded and compared with what was played.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "corvexa.h"
#include "sound_server.h"
#include "test_audio.h"

namespace {

using namespace std::chrono_literals;
using pelmora_test::Pcm;

// The engine's capture rate; the null sinks run at 48000 Hz.
const int kRate = pelmora_test::EngineSampleRate();
const size_t kPlayedFrames = static_cast<size_t>(kRate) * 3 / 2;  // 1.5 s
const size_t kBufferFrames = static_cast<size_t>(kRate) / 10;     // one capture buffer

// A linear sweep from f0 to f1 Hz over the played length: every stretch of it differs from
// every other, so a repeated or missing stretch cannot line up.
std::vector<double> Sweep(double f0, double f1, double amplitude) {
  std::vector<double> out(kPlayedFrames);
  const double seconds = static_cast<double>(kPlayedFrames) / kRate;
  for (size_t i = 0; i < kPlayedFrames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double phase = 2 * std::numbers::pi * (f0 * t + (f1 - f0) * t * t / (2 * seconds));
    out[i] = amplitude * std::sin(phase);
  }
  return out;
}

// The system sound plays a rising sweep, full on the left and half on the right; the
// microphone a falling one, likewise.
const std::vector<double>& SystemSweep() {
  static const std::vector<double> sweep = Sweep(200, 2000, 12000);
  return sweep;
}
const std::vector<double>& MicrophoneSweep() {
  static const std::vector<double> sweep = Sweep(2600, 700, 12000);
  return sweep;
}

// What is played: 100 ms of silence, then the sweep. A stream that joins a running sink loses
// its first milliseconds to what the sink rendered already; the silence takes that loss.
std::vector<int16_t> StereoOf(const std::vector<double>& sweep) {
  std::vector<int16_t> out(kBufferFrames * 2, 0);
  for (const double v : sweep) {
    out.push_back(static_cast<int16_t>(std::lround(v)));
    out.push_back(static_cast<int16_t>(std::lround(v * 0.5)));
  }
  return out;
}

// Plays the samples into a sink with paplay and waits until they have been played. Another
// process: libpulse's playback threads stay out of the sanitizers' view.
bool Play(const std::string& sink, const std::vector<int16_t>& samples, const std::string& path) {
  pelmora_test::WriteWav(path, Pcm{kRate, 2, samples});
  const std::string command = "paplay --device='" + sink + "' '" + path + "'";
  const int nStatus = std::system(command.c_str());
  EXPECT_EQ(nStatus, 0) << command;
  return nStatus == 0;
}

std::atomic<int64_t> g_nTimeMs{-1};
void OnNotify(int64_t nTimeMs, const QuanPoint*) {
  if (nTimeMs >= 0) g_nTimeMs.store(nTimeMs);
}

// Channel c of the recording.
std::vector<double> Channel(const Pcm& pcm, int c) {
  std::vector<double> out;
  for (size_t i = 0; i < pcm.Frames(); ++i) out.push_back(pcm.samples[i * pcm.nChannels + c]);
  return out;
}

// Where in the recording the reference begins: the onset of sound, refined by correlating the
// reference's first 100 ms around it. -1 when no sound is there.
long FindStart(const std::vector<double>& recording, const std::vector<double>& reference) {
  size_t onset = 0;
  while (onset < recording.size() && std::abs(recording[onset]) < 1500) ++onset;
  if (onset == recording.size()) return -1;
  long best = -1;
  double bestScore = -1e300;
  const size_t nProbe = kBufferFrames;
  const long from = std::max<long>(0, static_cast<long>(onset) - 600);
  const long to = static_cast<long>(onset) + 200;
  for (long at = from; at <= to; ++at) {
    if (static_cast<size_t>(at) + nProbe > recording.size()) break;
    double score = 0;
    for (size_t i = 0; i < nProbe; ++i) score += recording[at + i] * reference[i];
    if (score > bestScore) {
      bestScore = score;
      best = at;
    }
  }
  return best;
}

struct Match {
  long nStart = -1;
  double worstError = 1e9;  // largest relative error energy of a 20 ms window of the sweep
  double loudOutside = 0;   // largest sample outside the sweep, away from its edges
};

// Compares a channel with the reference placed where it begins.
Match Compare(const std::vector<double>& recording, const std::vector<double>& reference) {
  Match match;
  match.nStart = FindStart(recording, reference);
  if (match.nStart < 0 || match.nStart + reference.size() > recording.size()) return match;
  const size_t start = static_cast<size_t>(match.nStart);
  const size_t nWindow = kRate / 50;
  match.worstError = 0;
  for (size_t w = 0; w + nWindow <= reference.size(); w += nWindow) {
    double error = 0, energy = 0;
    for (size_t i = w; i < w + nWindow; ++i) {
      const double d = recording[start + i] - reference[i];
      error += d * d;
      energy += reference[i] * reference[i];
    }
    match.worstError = std::max(match.worstError, error / energy);
  }
  const size_t margin = kRate / 50;
  for (size_t i = 0; i < recording.size(); ++i) {
    if ((i + margin >= start && i < start + reference.size() + margin)) continue;
    match.loudOutside = std::max(match.loudOutside, std::abs(recording[i]));
  }
  return match;
}

std::vector<double> Scaled(const std::vector<double>& v, double factor) {
  std::vector<double> out(v);
  for (double& x : out) x *= factor;
  return out;
}

struct StackCase {
  int nOption;
  const char* szExtension;
};
void PrintTo(const StackCase& c, std::ostream* os) {
  *os << "option " << c.nOption << " into " << c.szExtension;
}

class RealStackTest : public ::testing::TestWithParam<StackCase> {};

TEST_P(RealStackTest, RecordsTheRightSignalInTheRightChannel) {
  REQUIRE_SOUND_SERVER();
  const StackCase c = GetParam();
  const std::string folder = pelmora_test::MakeTempFolder();
  ASSERT_FALSE(folder.empty());
  const std::string output = folder + "/recording." + c.szExtension;
  setenv("PELMORA_BACKEND", "pulse", 1);
  setenv("PELMORA_OPTION", std::to_string(c.nOption).c_str(), 1);
  setenv("PELMORA_SINK", pelmora_test::SystemSink().c_str(), 1);
  setenv("PELMORA_SOURCE", (pelmora_test::MicrophoneSink() + ".monitor").c_str(), 1);

  HRECORDER hRecorder = apiCreateAudioReocrder(&OnNotify);
  ASSERT_NE(hRecorder, nullptr);
  apiAudioRecorderSetRecordingOpt(hRecorder, 3);
  AudioRecordParam param{};
  param.nBitrate = 128000;
  param.nSamples = kRate;
  param.nChannels = 2;
  param.fVolGain = 1.0;
  ASSERT_EQ(apiAudioRecorderStart(hRecorder, output.c_str(), &param), 1);
  // Capture runs: play once a little silence has been recorded.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (g_nTimeMs.load() < 300 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(g_nTimeMs.load(), 300) << "no buffers from the capture";
  bool bSystemPlayed = false, bMicrophonePlayed = false;
  std::thread system([&] {
    bSystemPlayed =
        Play(pelmora_test::SystemSink(), StereoOf(SystemSweep()), folder + "/system.wav");
  });
  std::thread microphone([&] {
    bMicrophonePlayed = Play(pelmora_test::MicrophoneSink(), StereoOf(MicrophoneSweep()),
                             folder + "/microphone.wav");
  });
  system.join();
  microphone.join();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(apiAudioRecorderStop(hRecorder), 1);
  const int64_t nRecordedMs = g_nTimeMs.load();
  apiCloseAudioReocrder(hRecorder);
  ASSERT_TRUE(bSystemPlayed && bMicrophonePlayed);

  const Pcm pcm = pelmora_test::DecodeFile(output);
  ASSERT_EQ(pcm.nChannels, 2);
  ASSERT_EQ(pcm.nRate, kRate);
  // The file holds what the recorder counted, within one buffer (and an MP3 frame of padding).
  const double fileMs = 1000.0 * static_cast<double>(pcm.Frames()) / kRate;
  EXPECT_NEAR(fileMs, static_cast<double>(nRecordedMs), 100.0 + (c.szExtension[1] == 'p' ? 50 : 0));

  // What each channel must carry.
  std::vector<double> left, right;
  switch (c.nOption) {
    case 1:
      left = SystemSweep();
      right = Scaled(SystemSweep(), 0.5);
      break;
    case 2:
      left = MicrophoneSweep();
      right = Scaled(MicrophoneSweep(), 0.5);
      break;
    default:  // each source folded to mono: (full + half) / 2
      left = Scaled(SystemSweep(), 0.75);
      right = Scaled(MicrophoneSweep(), 0.75);
      break;
  }
  // At 44100 Hz the server resamples to and from its sinks' 48000 Hz.
  const bool bLossy = std::string(c.szExtension) == "mp3" || kRate != 48000;
  // WAV holds the samples themselves (fold and rounding aside); MP3 stays close.
  const double maxError = bLossy ? 0.05 : 1e-4;
  const double maxOutside = bLossy ? 400 : 2;
  const Match l = Compare(Channel(pcm, 0), left);
  const Match r = Compare(Channel(pcm, 1), right);
  for (const auto& [szName, match] : {std::pair{"left", l}, std::pair{"right", r}}) {
    SCOPED_TRACE(szName);
    ASSERT_GE(match.nStart, 0) << "the played signal is not in the channel";
    EXPECT_LT(match.worstError, maxError) << "a stretch differs: repeated, missing or foreign";
    EXPECT_LT(match.loudOutside, maxOutside) << "sound where none was played";
  }
  if (c.nOption != 3) {
    // One stream carries both channels: they start together.
    EXPECT_LE(std::abs(l.nStart - r.nStart), bLossy ? 2 : 0);
  }
  std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Options, RealStackTest,
                         ::testing::Values(StackCase{1, "wav"}, StackCase{2, "wav"},
                                           StackCase{3, "wav"}, StackCase{1, "mp3"},
                                           StackCase{2, "mp3"}, StackCase{3, "mp3"}),
                         [](const auto& param) {
                           return "Option" + std::to_string(param.param.nOption) + "_" +
                                  param.param.szExtension;
                         });

}  // namespace
