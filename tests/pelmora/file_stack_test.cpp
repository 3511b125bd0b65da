// The whole stack on the built-in file source, which needs no sound server: capture library,
// engine and encoder library through the exported interface.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "corvexa.h"
#include "pelmora.h"
#include "test_audio.h"

namespace {

using namespace std::chrono_literals;
using pelmora_test::Pcm;

const int kRate = pelmora_test::EngineSampleRate();
const size_t kBufferFrames = static_cast<size_t>(kRate) / 10;

Pcm Pattern(size_t nFrames) {
  Pcm pcm{kRate, 2, {}};
  for (size_t i = 0; i < nFrames; ++i) {
    pcm.samples.push_back(static_cast<int16_t>(static_cast<int>(i % 24001) - 12000));
    pcm.samples.push_back(static_cast<int16_t>(static_cast<int>((i * 13) % 20011) - 10000));
  }
  return pcm;
}

class FileStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = pelmora_test::MakeTempFolder();
    ASSERT_FALSE(m_folder.empty());
    m_input = m_folder + "/input.wav";
    setenv("PELMORA_BACKEND", "file", 1);
    setenv("PELMORA_FILE", m_input.c_str(), 1);
    setenv("PELMORA_PACE", "fast", 1);
    unsetenv("PELMORA_OPTION");
  }
  void TearDown() override { std::filesystem::remove_all(m_folder); }
  // Starts a recorder into output with the encoded stream like the capture.
  HRECORDER Start(const std::string& output) {
    HRECORDER hRecorder = apiCreateAudioReocrder2();
    EXPECT_NE(hRecorder, nullptr);
    apiAudioRecorderSetRecordingOpt(hRecorder, 3);
    AudioRecordParam param{};
    param.nSamples = kRate;
    param.nChannels = 2;
    param.fVolGain = 1.0;
    EXPECT_EQ(apiAudioRecorderStart(hRecorder, output.c_str(), &param), 1);
    return hRecorder;
  }
  std::string m_folder;
  std::string m_input;
};

TEST_F(FileStackTest, AFileRecordedWholeIntoWavHoldsEverySampleOnce) {
  const size_t nFrames = kBufferFrames * 12 + 777;
  const Pcm input = Pattern(nFrames);
  pelmora_test::WriteWav(m_input, input);
  const std::string output = m_folder + "/output.wav";
  HRECORDER hRecorder = Start(output);
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (pmcIsFinished() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(pmcIsFinished(), 1);
  apiAudioRecorderStop(hRecorder);
  apiCloseAudioReocrder(hRecorder);

  // Unity gains and both sources kept: the engine passes the capture through unchanged, and
  // the last buffer is padded with silence to its full length.
  const Pcm recorded = pelmora_test::DecodeFile(output);
  ASSERT_EQ(recorded.nChannels, 2);
  ASSERT_EQ(recorded.nRate, kRate);
  ASSERT_EQ(recorded.Frames(), 13 * kBufferFrames);
  EXPECT_TRUE(std::equal(input.samples.begin(), input.samples.end(), recorded.samples.begin()))
      << "the recording differs from its input";
  EXPECT_TRUE(std::all_of(recorded.samples.begin() + static_cast<long>(input.samples.size()),
                          recorded.samples.end(), [](int16_t s) { return s == 0; }));
}

TEST_F(FileStackTest, StopRacingTheCaptureThreadLeavesAPlayablePrefix) {
  const Pcm input = Pattern(static_cast<size_t>(kRate) * 5);
  pelmora_test::WriteWav(m_input, input);
  const unsigned nSeed = 4242;
  std::mt19937 random(nSeed);
  SCOPED_TRACE("seed " + std::to_string(nSeed));
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string output = m_folder + "/race" + std::to_string(round) + ".wav";
    HRECORDER hRecorder = Start(output);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    EXPECT_EQ(apiAudioRecorderStop(hRecorder), 1);
    apiCloseAudioReocrder(hRecorder);
    // A Stop before the first buffer was captured records nothing, and nothing is left behind:
    // neither the file nor its temporary.
    EXPECT_FALSE(std::filesystem::exists(output + ".part"));
    if (!std::filesystem::exists(output)) continue;
    const Pcm recorded = pelmora_test::DecodeFile(output);
    ASSERT_EQ(recorded.nChannels, 2) << "the file is not playable";
    ASSERT_LE(recorded.samples.size(), input.samples.size() + kBufferFrames * 2);
    const size_t nCompared = std::min(recorded.samples.size(), input.samples.size());
    EXPECT_TRUE(std::equal(recorded.samples.begin(),
                           recorded.samples.begin() + static_cast<long>(nCompared),
                           input.samples.begin()))
        << "the recording is not the start of its input";
  }
}

}  // namespace
