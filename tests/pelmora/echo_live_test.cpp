// Echo cancellation live, through the sound server: paplay plays the far end into the system
// sink and the microphone signal (near talker, the far end's echo through a synthetic room,
// noise) into the microphone sink; option 3 with echo_cancel = on records the microphone
// without the echo in the right channel, and the system sound unchanged in the left.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "counter_signal.h"
#include "echo_signal.h"
#include "pelmora.h"
#include "sound_server.h"
#include "test_audio.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr size_t kBufferFrames = kRate / 10;
constexpr size_t kEnvelopeFrames = kRate / 100;  // 10 ms

std::vector<double> Envelope(const std::vector<int16_t>& x) {
  std::vector<double> out(x.size() / kEnvelopeFrames, 0.0);
  for (size_t i = 0; i < out.size() * kEnvelopeFrames; ++i) {
    out[i / kEnvelopeFrames] += static_cast<double>(x[i]) * x[i];
  }
  for (double& v : out) v = std::sqrt(v);
  return out;
}

// Where in recorded the reference begins, to 10 ms, by the correlation of their envelopes.
size_t FindOffset(const std::vector<int16_t>& recorded, const std::vector<int16_t>& reference) {
  const std::vector<double> a = Envelope(recorded), b = Envelope(reference);
  size_t best = 0;
  double bestScore = -1;
  for (size_t at = 0; at + b.size() <= a.size(); ++at) {
    double score = 0;
    for (size_t i = 0; i < b.size(); ++i) score += a[at + i] * b[i];
    if (score > bestScore) {
      bestScore = score;
      best = at;
    }
  }
  return best * kEnvelopeFrames;
}

// The coarse offset refined to the sample by correlating the first second around it.
size_t RefineOffset(const std::vector<int16_t>& recorded, const std::vector<int16_t>& reference,
                    size_t nCoarse) {
  size_t best = nCoarse;
  double bestScore = -1e300;
  const size_t nFrom = nCoarse > 2 * kEnvelopeFrames ? nCoarse - 2 * kEnvelopeFrames : 0;
  for (size_t at = nFrom; at <= nCoarse + 2 * kEnvelopeFrames; ++at) {
    double score = 0;
    for (size_t i = 0; i < static_cast<size_t>(kRate) && at + i < recorded.size(); ++i) {
      score += static_cast<double>(recorded[at + i]) * reference[i];
    }
    if (score > bestScore) {
      bestScore = score;
      best = at;
    }
  }
  return best;
}

std::vector<int16_t> Channel(const std::vector<int16_t>& samples, int c) {
  std::vector<int16_t> out(samples.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = samples[2 * i + c];
  return out;
}

TEST(EchoLiveTest, TheMicrophoneIsRecordedWithoutTheEchoOfTheSystemSound) {
  REQUIRE_SOUND_SERVER();
  const std::string folder = pelmora_test::MakeTempFolder();
  ASSERT_FALSE(folder.empty());
  const pelmora_test::EchoSignal sig = pelmora_test::MakeEchoSignal(folder, kRate, 80, 300, 7);
  ASSERT_TRUE(sig.error.empty()) << sig.error;
  const auto write = [&](const std::vector<int16_t>& mono, const std::string& name) {
    pelmora_test::Pcm pcm{kRate, 2, {}};
    for (const int16_t v : mono) pcm.samples.insert(pcm.samples.end(), {v, v});
    const std::string path = folder + "/" + name + ".wav";
    pelmora_test::WriteWav(path, pcm);
    return path;
  };
  const std::string far = write(sig.far, "far"), mic = write(sig.mic, "mic");

  for (const char* szName : {"PELMORA_APP", "PELMORA_FILE", "PELMORA_PACE"}) unsetenv(szName);
  setenv("PELMORA_BACKEND", "pulse", 1);
  setenv("PELMORA_OPTION", "3", 1);
  setenv("PELMORA_SINK", pelmora_test::SystemSink().c_str(), 1);
  setenv("PELMORA_SOURCE", (pelmora_test::MicrophoneSink() + ".monitor").c_str(), 1);
  setenv("PELMORA_ECHO_CANCEL", "on", 1);
  ASSERT_EQ(pmcInitSetting(L"/nonexistent/Pelmora.ini"), 1);
  unsetenv("PELMORA_ECHO_CANCEL");
  ASSERT_EQ(pmcSetFormat(2, kRate, 16), 1);
  pelmora_test::Recording recording(400 * kBufferFrames);
  ASSERT_EQ(pmcBeginRecord(100, &pelmora_test::Record, &recording), 1);
  const auto awaitBuffers = [&](size_t n) {
    const size_t nTarget = recording.Frames() + n * kBufferFrames;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (recording.Frames() < nTarget && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
  };
  awaitBuffers(3);
  const std::string play = "paplay --device='" + pelmora_test::SystemSink() + "' '" + far +
                           "' & paplay --device='" + pelmora_test::MicrophoneSink() + "' '" + mic +
                           "' & wait";
  EXPECT_EQ(std::system(play.c_str()), 0);
  awaitBuffers(3);
  pmcEndRecord();
  std::filesystem::remove_all(folder);

  const std::vector<int16_t> samples = recording.Copy();
  const size_t nFrames = samples.size() / 2;
  ASSERT_GT(nFrames, sig.mic.size()) << "the recording is shorter than what was played";
  // Each channel is put beside the signal it carries: the far end's in the left, and the near
  // talker's, which the canceller keeps, in the right.
  const std::vector<int16_t> left = Channel(samples, 0);
  const std::vector<int16_t> right = Channel(samples, 1);
  const size_t nLeft = RefineOffset(left, sig.far, FindOffset(left, sig.far));
  const size_t nRight = FindOffset(right, sig.near);
  ASSERT_LE(nRight + sig.mic.size(), nFrames);
  const std::vector<int16_t> out(
      right.begin() + static_cast<std::ptrdiff_t>(nRight),
      right.begin() + static_cast<std::ptrdiff_t>(nRight + sig.mic.size()));
  const pelmora_test::EchoFigures figures = pelmora_test::MeasureEcho(sig, out, 2.0, 0.1);
  std::printf("live: ERLE %.1f dB, near end %+.2f dB, streams %+.0f ms apart\n", figures.erleDb,
              figures.nearLevelDb,
              (static_cast<double>(nRight) - static_cast<double>(nLeft)) * 1000.0 / kRate);
  EXPECT_GE(figures.erleDb, 15.0);
  EXPECT_NEAR(figures.nearLevelDb, 0.0, 3.0);
  // The system sound is left as it was played.
  double error = 0, energy = 0;
  for (size_t i = 0; i < sig.far.size() && nLeft + i < nFrames; ++i) {
    const double d = left[nLeft + i] - sig.far[i];
    error += d * d;
    energy += static_cast<double>(sig.far[i]) * sig.far[i];
  }
  EXPECT_LT(error, 1e-3 * energy) << "the system sound was changed";
}

}  // namespace
