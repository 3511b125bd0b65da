// The engine records through this encoder library: the capture double delivers buffers to the
// recorder's callback on its own thread, the recorder pushes them into real encoding contexts,
// and the files are decoded back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "audio_file.h"
#include "corvexa.h"
#include "corvexa_ext.h"
#include "doubles/fake_capture.h"
#include "doubles/journal.h"
#include "system/platform.h"
#include "tessaline_fixture.h"

extern char** environ;

namespace tessaline_test {
namespace {

using ::testing::Contains;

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

std::string StopReasonText(HRECORDER hRecorder, int32_t* pReason) {
  char szText[2048];
  *pReason = apiAudioRecorderGetStopReason(hRecorder, szText, sizeof(szText));
  return szText;
}

TEST_F(EndToEndTest, AFileThatCannotEndAtItsPathFailsTheRecordingAndSaysWhere) {
  // Its folder moved: the file is finished in it, where it is now.
  std::filesystem::create_directory(m_folder / "rec");
  Record((m_folder / "rec" / "moved.mp3").string(), 5, [&] {
    if (std::filesystem::exists(m_folder / "rec")) {
      std::filesystem::rename(m_folder / "rec", m_folder / "elsewhere");
    }
  });
  const std::string moved = (m_folder / "elsewhere" / "moved.mp3").string();
  int32_t nReason = 0;
  std::string text = StopReasonText(m_hRecorder, &nReason);
  EXPECT_EQ(nReason, CVX_STOP_FINISH_FAILED);
  EXPECT_NE(text.find("\"" + moved + "\""), std::string::npos) << text;
  ASSERT_EQ(apiAudioRecorderGetFileCount(m_hRecorder), 1);
  CorvexaFileInfo info{};
  char szPath[512];
  apiAudioRecorderGetFile(m_hRecorder, 0, &info, szPath, sizeof(szPath));
  EXPECT_EQ(info.nPlace, CVX_FILE_MOVED);
  EXPECT_EQ(std::string(szPath), moved);
  EXPECT_EQ(Decode(moved).Frames(), 5 * kBufferFrames);

  // Its folder removed: nothing is left, and the reason says so.
  std::filesystem::create_directory(m_folder / "gone");
  Record((m_folder / "gone" / "lost.mp3").string(), 5,
         [&] { std::filesystem::remove_all(m_folder / "gone"); });
  EXPECT_FALSE(std::filesystem::exists(m_folder / "gone"));
  text = StopReasonText(m_hRecorder, &nReason);
  EXPECT_EQ(nReason, CVX_STOP_FINISH_FAILED);
  EXPECT_NE(text.find("lost"), std::string::npos) << text;
  EXPECT_EQ(apiAudioRecorderGetFileCount(m_hRecorder), 0);
}

TEST_F(EndToEndTest, AFullDiskStopsTheRecordingWithAReasonThatSaysWhereTheAudioIs) {
  // A small file system of its own; mounting needs root, so elsewhere the test is skipped.
  const std::string mount = PathOf("disk");
  std::filesystem::create_directory(mount);
  if (::mount("corvexa-test", mount.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=128k") != 0) {
    GTEST_SKIP() << "cannot mount a small file system: " << std::strerror(errno);
  }
  // A source that waits for the encoder: the pushes fail only when the disk does.
  doubles::FakeCapture::Script().nLive = 0;
  // Up to a minute at 128 kbit/s, eight times what the disk holds: a push fails, and the
  // recorder stops itself.
  const std::string path = mount + "/full.mp3";
  AudioRecordParam param{};
  std::snprintf(param.szEncoder, sizeof(param.szEncoder), "mp3");
  param.nBitrate = 128000;
  param.nChannels = 2;
  param.fVolGain = 1.0;
  ASSERT_EQ(apiAudioRecorderStart(m_hRecorder, path.c_str(), &param), 1);
  int nDelivered = 0;
  while (nDelivered < 600 &&
         doubles::FakeCapture::Deliver(StereoTone(kBufferFrames, kRate, kLeftHz, kRightHz, 0.5,
                                                  nDelivered * kBufferFrames))) {
    ++nDelivered;
  }
  EXPECT_LT(nDelivered, 600) << "the recorder did not stop";
  EXPECT_EQ(apiAudioRecorderStop(m_hRecorder), 1);
  int32_t nReason = 0;
  const std::string text = StopReasonText(m_hRecorder, &nReason);
  EXPECT_EQ(nReason, CVX_STOP_ENCODER_FAILED);
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
  EXPECT_NE(text.find("what was recorded is in \"" + path + "\""), std::string::npos) << text;
  ASSERT_EQ(apiAudioRecorderGetFileCount(m_hRecorder), 1);
  CorvexaFileInfo info{};
  apiAudioRecorderGetFile(m_hRecorder, 0, &info, nullptr, 0);
  EXPECT_EQ(info.nPlace, CVX_FILE_AT_PATH);
  EXPECT_EQ(static_cast<uintmax_t>(info.nBytes), std::filesystem::file_size(path));
  EXPECT_GT(Decode(path).Frames(), 0u);
  umount2(mount.c_str(), MNT_DETACH);
}

TEST_F(EndToEndTest, AFileThatTookThePathMeanwhileStaysAndTheRecordingTakesTheNextName) {
  const std::string path = PathOf("z.mp3");
  // The third buffer reaches the limit; the recorder, without a callback, stops there.
  ASSERT_EQ(apiAudioRecorderSetLimitTime(m_hRecorder, 300, 0), 1);
  Record(path, 5, [&] {
    if (!std::filesystem::exists(path)) std::ofstream(path) << "a copy";
  });
  ASSERT_EQ(apiAudioRecorderGetFileCount(m_hRecorder), 1);
  CorvexaFileInfo info{};
  char szPath[512];
  apiAudioRecorderGetFile(m_hRecorder, 0, &info, szPath, sizeof(szPath));
  EXPECT_EQ(info.nPlace, CVX_FILE_RENAMED);
  EXPECT_EQ(std::string(szPath), PathOf("z_1.mp3"));
  EXPECT_EQ(Decode(PathOf("z_1.mp3")).Frames(), 3 * kBufferFrames);
  EXPECT_EQ(std::filesystem::file_size(path), 6u);
  EXPECT_THAT(doubles::Traces(), Contains("CCorvexaImp file " + path +
                                          " was taken meanwhile, kept as " + PathOf("z_1.mp3")));
  // The time limit stopped it; the reason's text says where the file went as well.
  int32_t nReason = 0;
  const std::string text = StopReasonText(m_hRecorder, &nReason);
  EXPECT_EQ(nReason, CVX_STOP_TIME_LIMIT);
  EXPECT_NE(text.find(PathOf("z_1.mp3")), std::string::npos) << text;

  // A host that asks Start to replace nothing keeps the file it found at the path.
  ASSERT_EQ(apiAudioRecorderSetReplaceExisting(m_hRecorder, 0), 1);
  Record(path, 1);
  apiAudioRecorderGetFile(m_hRecorder, 0, &info, szPath, sizeof(szPath));
  EXPECT_EQ(info.nPlace, CVX_FILE_RENAMED);
  EXPECT_EQ(std::string(szPath), PathOf("z_2.mp3"));
  EXPECT_EQ(std::filesystem::file_size(path), 6u);
  EXPECT_EQ(apiAudioRecorderSetReplaceExisting(nullptr, 0), 0);
}

// A helper started with its standard output on a pipe; Finish collects it.
class Helper {
 public:
  explicit Helper(std::vector<std::string> args) {
    args.insert(args.begin(), TESSALINE_ROLL_HELPER);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    m_fd = fds[0];
  }
  // Exit status and standard output.
  std::pair<int, std::string> Finish() {
    std::string output;
    char buffer[4096];
    for (ssize_t n; m_fd >= 0 && (n = read(m_fd, buffer, sizeof(buffer))) > 0;) {
      output.append(buffer, static_cast<size_t>(n));
    }
    if (m_fd >= 0) close(m_fd);
    int nStatus = -1;
    if (m_pid > 0) waitpid(m_pid, &nStatus, 0);
    return {nStatus, output};
  }

 private:
  pid_t m_pid = -1;
  int m_fd = -1;
};

TEST_F(EndToEndTest, TwoHostsRollingOverInOneFolderLoseNothing) {
  // Both roll over every second of audio, many times within one second of the clock: they
  // contend for the same time-stamped names all along.
  constexpr int kBuffers = 60;
  Helper one({PathOf("one.mp3"), std::to_string(kBuffers)});
  Helper two({PathOf("two.mp3"), std::to_string(kBuffers)});
  std::set<std::string> listed;
  for (auto [nStatus, output] : {one.Finish(), two.Finish()}) {
    ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus << ": " << output;
    std::istringstream lines(output);
    int64_t nTotalMs = 0;
    int nFiles = 0;
    for (int nPlace = 0; lines >> nPlace;) {
      int64_t nTimeMs = 0;
      std::string path;
      lines >> nTimeMs >> path;
      EXPECT_TRUE(nPlace == CVX_FILE_AT_PATH || nPlace == CVX_FILE_RENAMED) << nPlace << path;
      EXPECT_TRUE(listed.insert(path).second) << path << " claimed twice";
      EXPECT_NEAR(static_cast<double>(Decode(path).Frames()), static_cast<double>(nTimeMs) * 44.1,
                  1.0)
          << path;
      nTotalMs += nTimeMs;
      ++nFiles;
    }
    EXPECT_EQ(nFiles, kBuffers / 10);
    EXPECT_EQ(nTotalMs, kBuffers * 100);
  }
  // The folder holds exactly the files they listed: none replaced, none left temporary.
  std::set<std::string> present;
  for (const auto& entry : std::filesystem::directory_iterator(m_folder)) {
    if (entry.is_regular_file()) present.insert(entry.path().string());
  }
  EXPECT_EQ(present, listed);
}

}  // namespace
}  // namespace tessaline_test
