// One application's sound: two paplay clients of different application names play different
// tones into one sink, and the capture follows only the chosen one, across its stopping and
// starting again, and mixes its streams when several play at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "pelmora.h"
#include "sound_server.h"
#include "test_audio.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr size_t kBufferFrames = kRate / 10;
constexpr double kAmplitude = 8000;

// The left channel of every buffer delivered, into storage allocated before the capture.
struct Recording {
  explicit Recording(size_t nMaxBuffers) : samples(nMaxBuffers * kBufferFrames) {}
  std::vector<int16_t> samples;
  std::atomic<size_t> nBuffers{0};
  std::atomic<int> nWrongSize{0};
};

int32_t Keep(void*, void*, void*, void* pPcm, uint32_t nSize, void* pContext) {
  auto& recording = *static_cast<Recording*>(pContext);
  if (nSize != kBufferFrames * 4) {
    recording.nWrongSize.fetch_add(1);
    return 1;
  }
  const size_t nAt = recording.nBuffers.load();
  if ((nAt + 1) * kBufferFrames > recording.samples.size()) return 1;
  const auto* pSamples = static_cast<const int16_t*>(pPcm);
  for (size_t i = 0; i < kBufferFrames; ++i) {
    recording.samples[nAt * kBufferFrames + i] = pSamples[2 * i];
  }
  recording.nBuffers.store(nAt + 1);
  return 1;
}

// The amplitude of the tone at f Hz in one buffer (Hann window, so that a strong tone nearby
// does not leak into the reading).
double ToneAmplitude(const int16_t* pSamples, double f) {
  double re = 0, im = 0, weights = 0;
  for (size_t i = 0; i < kBufferFrames; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                          static_cast<double>(kBufferFrames - 1));
    const double phase = 2 * std::numbers::pi * f * static_cast<double>(i) / kRate;
    re += w * pSamples[i] * std::cos(phase);
    im += w * pSamples[i] * std::sin(phase);
    weights += w;
  }
  return 2 * std::hypot(re, im) / weights;
}

bool AllZero(const int16_t* pSamples) {
  for (size_t i = 0; i < kBufferFrames; ++i) {
    if (pSamples[i] != 0) return false;
  }
  return true;
}

using pelmora_test::Shell;

class AppCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SOUND_SERVER();
    m_folder = pelmora_test::MakeTempFolder();
    ASSERT_FALSE(m_folder.empty());
    for (const char* szName : {"PELMORA_SINK", "PELMORA_SOURCE", "PELMORA_FILE", "PELMORA_PACE",
                               "PELMORA_ECHO_CANCEL"}) {
      unsetenv(szName);
    }
    setenv("PELMORA_BACKEND", "pulse", 1);
    setenv("PELMORA_OPTION", "1", 1);
    ASSERT_EQ(pmcSetFormat(2, kRate, 16), 1);
  }
  void TearDown() override {
    pmcEndRecord();
    if (m_nOtherPid > 0) {
      kill(m_nOtherPid, SIGTERM);
      Shell("while kill -0 " + std::to_string(m_nOtherPid) + " 2>/dev/null; do sleep 0.05; done");
    }
    unsetenv("PELMORA_APP");
    if (!m_folder.empty()) std::filesystem::remove_all(m_folder);
  }

  // A WAV of a tone at f Hz, both channels.
  std::string Tone(double f, double seconds) {
    pelmora_test::Pcm pcm{kRate, 2, {}};
    const auto nFrames = static_cast<size_t>(seconds * kRate);
    for (size_t i = 0; i < nFrames; ++i) {
      const auto v = static_cast<int16_t>(std::lround(
          kAmplitude * std::sin(2 * std::numbers::pi * f * static_cast<double>(i) / kRate)));
      pcm.samples.push_back(v);
      pcm.samples.push_back(v);
    }
    const std::string path = m_folder + "/tone" + std::to_string(static_cast<int>(f)) + "-" +
                             std::to_string(nFrames) + ".wav";
    pelmora_test::WriteWav(path, pcm);
    return path;
  }
  static std::string Paplay(const std::string& app, const std::string& path) {
    return "paplay --client-name='" + app + "' --device='" + pelmora_test::SystemSink() + "' '" +
           path + "'";
  }
  // Another application plays a long tone in the background until the test ends; it plays once
  // its stream is on the server (a busy machine may take a while to start it).
  void PlayOther(const std::string& app, const std::string& path) {
    m_nOtherPid = std::atoi(Shell(Paplay(app, path) + " >/dev/null 2>&1 & echo $!").c_str());
    ASSERT_GT(m_nOtherPid, 0);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (Shell("pactl list short sink-inputs").empty() &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
  }
  // Waits until n more buffers have come.
  static void AwaitBuffers(const Recording& recording, size_t n) {
    const size_t nTarget = recording.nBuffers.load() + n;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (recording.nBuffers.load() < nTarget && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(recording.nBuffers.load(), nTarget) << "the capture stopped delivering";
  }

  std::string m_folder;
  pid_t m_nOtherPid = 0;
};

TEST_F(AppCaptureTest, RecordsOnlyTheChosenApplicationAcrossItsStreamsComingAndGoing) {
  const std::string other = Tone(1000, 30);
  const std::string chosen = Tone(440, 1.0);
  // Long enough to play at once however far apart the machine starts the two players.
  const std::string chosenLong = Tone(440, 2.0);
  const std::string chosenToo = Tone(660, 2.0);
  PlayOther("pelmora-other", other);
  setenv("PELMORA_APP", "pelmora-chosen", 1);
  ASSERT_EQ(pmcInitSetting(L"/nonexistent/Pelmora.ini"), 1);
  Recording recording(400);
  ASSERT_EQ(pmcBeginRecord(100, &Keep, &recording), 1);

  // Nothing of the chosen plays yet; then one stream; a pause; then two streams at once.
  AwaitBuffers(recording, 5);
  const size_t nFirst = recording.nBuffers.load();
  ASSERT_EQ(std::system(Paplay("pelmora-chosen", chosen).c_str()), 0);
  const size_t nPause = recording.nBuffers.load();
  AwaitBuffers(recording, 10);
  const size_t nSecond = recording.nBuffers.load();
  const std::string both = Paplay("pelmora-chosen", chosenLong) + " & " +
                           Paplay("pelmora-chosen", chosenToo) + " & wait";
  ASSERT_EQ(std::system(both.c_str()), 0);
  AwaitBuffers(recording, 3);
  pmcEndRecord();
  const size_t nBuffers = recording.nBuffers.load();
  EXPECT_EQ(recording.nWrongSize.load(), 0);

  struct Reading {
    double a440, a660, a1000;
    bool bZero;
  };
  std::vector<Reading> readings;
  for (size_t b = 0; b < nBuffers; ++b) {
    const int16_t* pBuffer = recording.samples.data() + b * kBufferFrames;
    readings.push_back({ToneAmplitude(pBuffer, 440), ToneAmplitude(pBuffer, 660),
                        ToneAmplitude(pBuffer, 1000), AllZero(pBuffer)});
  }
  // The other application never: the whole sink would hold its tone at full amplitude. (A
  // buffer where a chosen tone begins reads a little of every frequency.)
  for (size_t b = 0; b < nBuffers; ++b) {
    EXPECT_LT(readings[b].a1000, 0.05 * kAmplitude) << "buffer " << b;
  }
  // Before the chosen one plays, and in the pause: silence, delivered on time.
  for (size_t b = 0; b + 1 < nFirst; ++b) EXPECT_TRUE(readings[b].bZero) << "buffer " << b;
  size_t nSilentInPause = 0;
  for (size_t b = nPause + 2; b < nSecond; ++b) nSilentInPause += readings[b].bZero ? 1 : 0;
  EXPECT_GE(nSilentInPause, 6u) << "the pause is not silent";
  // One stream, whole: its tone at its own level (a buffer with a gap reads lower).
  size_t nFirstTone = 0;
  for (size_t b = nFirst; b < nPause + 2 && b < nBuffers; ++b) {
    if (std::abs(readings[b].a440 - kAmplitude) < 0.02 * kAmplitude) ++nFirstTone;
  }
  EXPECT_GE(nFirstTone, 7u) << "the chosen application's first second is not there";
  // Two streams at once, mixed: each tone whole at its own level, both tones in the buffers
  // where the two played at once (their players start apart by as much as the machine delays
  // them).
  size_t n440 = 0, n660 = 0, nMixed = 0;
  for (size_t b = nSecond; b < nBuffers; ++b) {
    const bool b440 = std::abs(readings[b].a440 - kAmplitude) < 0.02 * kAmplitude;
    const bool b660 = std::abs(readings[b].a660 - kAmplitude) < 0.02 * kAmplitude;
    n440 += b440 ? 1 : 0;
    n660 += b660 ? 1 : 0;
    nMixed += b440 && b660 ? 1 : 0;
  }
  EXPECT_GE(n440, 17u) << "the first of the two streams is not whole";
  EXPECT_GE(n660, 17u) << "the second of the two streams is not whole";
  EXPECT_GE(nMixed, 1u) << "the two streams of the chosen application are not mixed";
}

TEST_F(AppCaptureTest, TheBinaryNameChoosesEveryStreamOfThatProgram) {
  // paplay plays through its binary pacat, whatever its application name.
  PlayOther("pelmora-other", Tone(1000, 30));
  setenv("PELMORA_APP", "pacat", 1);
  ASSERT_EQ(pmcInitSetting(L"/nonexistent/Pelmora.ini"), 1);
  Recording recording(100);
  ASSERT_EQ(pmcBeginRecord(100, &Keep, &recording), 1);
  AwaitBuffers(recording, 10);
  pmcEndRecord();
  const size_t nBuffers = recording.nBuffers.load();
  size_t nTone = 0;
  for (size_t b = 0; b < nBuffers; ++b) {
    const double a = ToneAmplitude(recording.samples.data() + b * kBufferFrames, 1000);
    if (std::abs(a - kAmplitude) < 0.02 * kAmplitude) ++nTone;
  }
  EXPECT_GE(nTone, 7u);
}

}  // namespace
