// The engine records through this encoder library: the capture double delivers buffers to the
// recorder's callback on its own thread, the recorder pushes them into real encoding contexts,
// and the files are decoded back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "audio_file.h"
#include "corvexa.h"
#include "corvexa_ext.h"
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

  // Starts an mp3 recording at 128 kbit/s, delivers nBuffers buffers of the two tones and stops;
  // fnEachBuffer runs after each delivery.
  std::vector<int16_t> Record(const std::string& path, size_t nBuffers,
                              const std::function<void()>& fnEachBuffer = {}) {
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
      if (fnEachBuffer) fnEachBuffer();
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

std::string RecorderPath(HRECORDER hRecorder, int32_t nKind) {
  char szPath[512];
  const int32_t nLength = apiAudioRecorderGetPath(hRecorder, nKind, szPath, sizeof(szPath));
  EXPECT_EQ(static_cast<size_t>(nLength), std::string(szPath).size());
  return szPath;
}

TEST_F(EndToEndTest, TheRecorderReportsTheFileItWritesAndEveryFileItFinished) {
  // A leftover of a killed run beside the first file: that one is written as ".1.part".
  const std::string first = PathOf("talk.mp3");
  std::ofstream(first + ".part") << "leftover";
  ASSERT_EQ(apiAudioRecorderSetLimitTime(m_hRecorder, 1000, 1), 1);
  std::set<std::pair<std::string, std::string>> written;  // temporary, final
  int nBuffer = 0;
  Record(first, 25, [&] {
    const std::string writing = RecorderPath(m_hRecorder, CVX_PATH_WRITING);
    const std::string final = RecorderPath(m_hRecorder, CVX_PATH_FINAL);
    // The tenth buffer of each second rolls over: the next file is open already.
    if (++nBuffer <= 9) {
      EXPECT_EQ(writing, first + ".1.part");
      EXPECT_EQ(final, first);
    }
    EXPECT_TRUE(std::filesystem::exists(writing)) << writing;
    written.emplace(writing, final);
  });
  EXPECT_EQ(RecorderPath(m_hRecorder, CVX_PATH_WRITING), "");
  EXPECT_EQ(RecorderPath(m_hRecorder, CVX_PATH_FINAL), "");
  EXPECT_EQ(apiAudioRecorderGetPath(m_hRecorder, 2, nullptr, 0), -1);

  // 2.5 s in files of a second: three files, their times adding up, each where it is said.
  ASSERT_EQ(apiAudioRecorderGetFileCount(m_hRecorder), 3);
  EXPECT_EQ(written.size(), 3u);
  int64_t nTotalMs = 0;
  for (int32_t i = 0; i < 3; ++i) {
    CorvexaFileInfo info{};
    char szPath[512];
    ASSERT_GT(apiAudioRecorderGetFile(m_hRecorder, i, &info, szPath, sizeof(szPath)), 0);
    EXPECT_EQ(info.nPlace, CVX_FILE_AT_PATH);
    EXPECT_EQ(info.nTimeMs, i < 2 ? 1000 : 500);
    EXPECT_EQ(static_cast<uintmax_t>(info.nBytes), std::filesystem::file_size(szPath));
    EXPECT_NEAR(static_cast<double>(Decode(szPath).Frames()),
                static_cast<double>(info.nTimeMs) * 44.1, 1.0);
    if (i == 0) {
      EXPECT_EQ(std::string(szPath), first);
    }
    nTotalMs += info.nTimeMs;
  }
  EXPECT_EQ(nTotalMs, 2500);
  EXPECT_EQ(apiAudioRecorderGetFile(m_hRecorder, 3, nullptr, nullptr, 0), -1);
  EXPECT_EQ(apiAudioRecorderGetFileCount(nullptr), -1);

  // A new recording starts a new list.
  ASSERT_EQ(apiAudioRecorderSetLimitTime(m_hRecorder, 0, 0), 1);
  Record(PathOf("again.mp3"), 3);
  ASSERT_EQ(apiAudioRecorderGetFileCount(m_hRecorder), 1);
  char szPath[512];
  EXPECT_EQ(apiAudioRecorderGetFile(m_hRecorder, 0, nullptr, szPath, sizeof(szPath)),
            static_cast<int32_t>(PathOf("again.mp3").size()));
  EXPECT_EQ(std::string(szPath), PathOf("again.mp3"));
}

}  // namespace
}  // namespace tessaline_test
