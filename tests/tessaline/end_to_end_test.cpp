// The engine records through this encoder library: the capture double delivers buffers to the
// recorder's callback on its own thread, the recorder pushes them into real encoding contexts,
// and the files are decoded back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "audio_file.h"
#include "corvexa.h"
#include "doubles/fake_capture.h"
#include "doubles/journal.h"
#include "system/platform.h"
#include "tessaline_fixture.h"

namespace tessaline_test {
namespace {

constexpr int kRate = 44100;            // the capture rate on an old system
constexpr size_t kBufferFrames = 4410;  // 100 ms
constexpr double kLeftHz = 440.0;
constexpr double kRightHz = 1250.0;

// Names the files of a roll-over part2.mp3, part3.mp3, ... in the test's folder.
std::string g_folder;
int g_nPart = 1;
void NamePart(char* szPath) {
  std::snprintf(szPath, 260, "%s/part%d.mp3", g_folder.c_str(), ++g_nPart);
}

class EndToEndTest : public FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    std::filesystem::create_directories(m_folder / "registry");
    setenv("CORVEXA_REGISTRY_ROOT", (m_folder / "registry").c_str(), 1);
    corvexa::platform::SetOsMajorVersionForTesting(5);
    doubles::FakeCapture::Reset();
    doubles::JournalReset();
    m_hRecorder = apiCreateAudioReocrder2();
    ASSERT_NE(m_hRecorder, nullptr);
  }
  void TearDown() override {
    apiCloseAudioReocrder(m_hRecorder);
    doubles::FakeCapture::Reset();
    corvexa::platform::SetOsMajorVersionForTesting(-1);
    FolderTest::TearDown();
  }

  // Starts an mp3 recording at 128 kbit/s, delivers nBuffers buffers of the two tones and stops.
  std::vector<int16_t> Record(const std::string& path, size_t nBuffers) {
    AudioRecordParam param{};
    std::snprintf(param.szEncoder, sizeof(param.szEncoder), "mp3");
    param.nBitrate = 128000;
    param.nSamples = kRate;
    param.nChannels = 2;
    param.fVolGain = 1.0;
    EXPECT_EQ(apiAudioRecorderStart(m_hRecorder, path.c_str(), &param), 1);
    std::vector<int16_t> pushed;
    for (size_t i = 0; i < nBuffers; ++i) {
      std::vector<int16_t> buffer =
          StereoTone(kBufferFrames, kRate, kLeftHz, kRightHz, 0.5, i * kBufferFrames);
      pushed.insert(pushed.end(), buffer.begin(), buffer.end());
      EXPECT_TRUE(doubles::FakeCapture::Deliver(std::move(buffer)));
    }
    EXPECT_EQ(apiAudioRecorderStop(m_hRecorder), 1);
    return pushed;
  }

  HRECORDER m_hRecorder = nullptr;
};

DecodedAudio Decode(const std::string& path) {
  DecodedAudio audio;
  std::string error;
  EXPECT_TRUE(DecodeFile(path, &audio, &error)) << path << ": " << error;
  return audio;
}

// Decoded against pushed, sample by sample: the residual in dB below the signal.
double ResidualDb(const std::vector<int16_t>& decoded, const std::vector<int16_t>& pushed,
                  size_t nFirst, size_t nCount) {
  double fError = 0.0;
  double fSignal = 0.0;
  for (size_t i = nFirst * 2; i < (nFirst + nCount) * 2; ++i) {
    const double fDiff = static_cast<double>(decoded[i]) - pushed[i];
    fError += fDiff * fDiff;
    fSignal += static_cast<double>(pushed[i]) * pushed[i];
  }
  return 10.0 * std::log10(fError / fSignal);
}

TEST_F(EndToEndTest, ARecordingDecodesToWhatWasCaptured) {
  const std::string path = PathOf("recording.mp3");
  const std::vector<int16_t> pushed = Record(path, 25);
  const DecodedAudio audio = Decode(path);
  EXPECT_EQ(audio.codec, "mp3");
  EXPECT_EQ(audio.nChannels, 2);
  EXPECT_EQ(audio.nSampleRate, kRate);
  ASSERT_EQ(audio.Frames(), pushed.size() / 2);
  EXPECT_NEAR(DominantFrequency(audio.samples, 2, 0, kRate, kRate, 8192), kLeftHz, 10.0);
  EXPECT_NEAR(DominantFrequency(audio.samples, 2, 1, kRate, kRate, 8192), kRightHz, 10.0);
  EXPECT_LT(ResidualDb(audio.samples, pushed, kRate / 2, kRate), -20.0);
}

TEST_F(EndToEndTest, RolledOverFilesJoinWithoutAGapOrAnOverlap) {
  g_folder = m_folder.string();
  g_nPart = 1;
  ASSERT_EQ(apiAudioRecorderSetCBFilePath(m_hRecorder, &NamePart), 1);
  ASSERT_EQ(apiAudioRecorderSetLimitTime(m_hRecorder, 1000, 1), 1);
  const std::vector<int16_t> pushed = Record(PathOf("part1.mp3"), 35);

  std::vector<int16_t> joined;
  int nFiles = 0;
  for (int nPart = 1; std::filesystem::exists(PathOf("part" + std::to_string(nPart) + ".mp3"));
       ++nPart) {
    const DecodedAudio audio = Decode(PathOf("part" + std::to_string(nPart) + ".mp3"));
    joined.insert(joined.end(), audio.samples.begin(), audio.samples.end());
    ++nFiles;
  }
  EXPECT_GE(nFiles, 3);
  ASSERT_EQ(joined.size(), pushed.size());
  // Every second of the joined files lines up with what was captured, the joins included.
  for (size_t nSecond = 0; nSecond + 1 < pushed.size() / 2 / kRate; ++nSecond) {
    EXPECT_LT(ResidualDb(joined, pushed, nSecond * kRate + kRate / 2, kRate), -20.0) << nSecond;
  }
}

}  // namespace
}  // namespace tessaline_test
