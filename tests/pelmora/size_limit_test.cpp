// The engine's size limit on real encodes from the file source, at every pace it is read: the
// file ends at the limit within one buffer's worth, whatever waits in the encoder's queue.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>

#include "corvexa.h"
#include "corvexa_ext.h"
#include "pelmora.h"
#include "test_audio.h"

namespace {

using namespace std::chrono_literals;
using pelmora_test::Pcm;

const int kRate = pelmora_test::EngineSampleRate();

// Noise-like, so that a codec makes of it what it makes of sound.
Pcm Input(double fSeconds) {
  Pcm pcm{kRate, 2, {}};
  uint32_t nState = 12345;
  const auto nFrames = static_cast<size_t>(fSeconds * kRate);
  for (size_t i = 0; i < nFrames * 2; ++i) {
    nState = nState * 1103515245 + 12345;
    const double fTone = 6000 * std::sin(2 * M_PI * 440 * static_cast<double>(i / 2) / kRate);
    pcm.samples.push_back(
        static_cast<int16_t>(fTone + static_cast<int>((nState >> 16) % 4001) - 2000));
  }
  return pcm;
}

TEST(SizeLimitTest, AFileEndsWithinOneBufferOfTheLimitAtAnyPace) {
  const std::string folder = pelmora_test::MakeTempFolder();
  ASSERT_FALSE(folder.empty());
  const std::string input = folder + "/input.wav";
  pelmora_test::WriteWav(input, Input(12));
  setenv("PELMORA_BACKEND", "file", 1);
  setenv("PELMORA_FILE", input.c_str(), 1);
  unsetenv("PELMORA_OPTION");

  struct Case {
    const char* szPace;
    const char* szExtension;
    int64_t nLimit;
    int64_t nBufferBytes;  // what one 100 ms buffer becomes in the file
  };
  const int64_t nWavBuffer = kRate / 10 * 4;
  const int64_t nMp3Buffer = 128000 / 8 / 10;
  const Case cases[] = {
      {"realtime", "mp3", 20000, nMp3Buffer},  {"20x", "mp3", 20000, nMp3Buffer},
      {"fast", "mp3", 20000, nMp3Buffer},      {"fast", "mp3", 100000, nMp3Buffer},
      {"realtime", "wav", 100000, nWavBuffer}, {"20x", "wav", 100000, nWavBuffer},
      {"fast", "wav", 100000, nWavBuffer},     {"fast", "wav", 1000000, nWavBuffer},
  };
  for (const Case& c : cases) {
    const std::string name =
        std::string(c.szPace) + "-" + std::to_string(c.nLimit) + "." + c.szExtension;
    SCOPED_TRACE(name);
    setenv("PELMORA_PACE", c.szPace, 1);
    // Without a notification callback the limit stops the recording in the engine.
    HRECORDER hRecorder = apiCreateAudioReocrder2();
    ASSERT_NE(hRecorder, nullptr);
    apiAudioRecorderSetLimitSize(hRecorder, c.nLimit, 0);
    AudioRecordParam param{};
    param.nBitrate = 128000;
    param.nSamples = kRate;
    param.nChannels = 2;
    param.fVolGain = 1.0;
    const std::string output = folder + "/" + name;
    ASSERT_EQ(apiAudioRecorderStart(hRecorder, output.c_str(), &param), 1);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (apiAudioRecorderGetStopReason(hRecorder, nullptr, 0) == CVX_STOP_NONE &&
           pmcIsFinished() == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(apiAudioRecorderGetStopReason(hRecorder, nullptr, 0), CVX_STOP_SIZE_LIMIT);
    apiAudioRecorderStop(hRecorder);
    apiCloseAudioReocrder(hRecorder);
    const auto nSize = static_cast<int64_t>(std::filesystem::file_size(output));
    EXPECT_GE(nSize, c.nLimit - c.nBufferBytes);
    EXPECT_LE(nSize, c.nLimit + c.nBufferBytes);
    EXPECT_EQ(pelmora_test::DecodeFile(output).nChannels, 2) << "the file is not playable";
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
