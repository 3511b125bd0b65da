// What must hold when things go wrong: a full queue, a failing disk, a killed process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio_file.h"
#include "encoder_session.h"
#include "tessaline.h"
#include "tessaline_fixture.h"

extern char** environ;

namespace tessaline_test {
namespace {

using std::chrono::milliseconds;

// 100 ms stereo blocks whose samples count up, so any loss or repeat shows.
std::vector<int16_t> CountingBlock(size_t nIndex) {
  std::vector<int16_t> block(4410 * 2);
  for (size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<int16_t>((nIndex * block.size() + i) % 65536 - 32768);
  }
  return block;
}

TEST_F(FolderTest, AFullQueueRefusesThePushAndKeepsEverythingAccepted) {
  EncoderSession session;
  EncodeSettings settings;
  settings.codec = "flac";
  ASSERT_EQ(session.Open(settings, PathOf("full.flac")), 1);
  // Made beforehand, so that pushing is nothing but copies: far faster than any encoder, the
  // 10 s queue fills within 600 blocks (60 s).
  std::vector<std::vector<int16_t>> blocks;
  for (size_t i = 0; i < 600; ++i) blocks.push_back(CountingBlock(i));
  size_t nBlocks = 0;
  int nRefused = 0;
  for (; nBlocks < blocks.size() && nRefused == 0; ++nBlocks) {
    const std::vector<int16_t>& block = blocks[nBlocks];
    const PushAudioRecord record{block.data(), static_cast<uint32_t>(block.size() * 2), 0};
    const int32_t nStatus = apiEncoderPushAudio(session.Handle(), &record);
    if (nStatus != 1) {
      EXPECT_EQ(nStatus, TESSALINE_E_QUEUE_FULL);
      ++nRefused;
    }
  }
  ASSERT_EQ(nRefused, 1) << "the queue never filled";
  std::vector<int16_t> accepted;
  for (size_t i = 0; i + 1 < nBlocks; ++i) {
    accepted.insert(accepted.end(), blocks[i].begin(), blocks[i].end());
  }
  // The bound is what the header says: at least 10 s were taken before the refusal.
  EXPECT_GE(accepted.size() / 2, static_cast<size_t>(TESSALINE_QUEUE_SECONDS) * 44100);
  // Once the worker catches up, pushes are taken again and go after the earlier ones.
  for (int nTries = 0; nTries < 10; ++nBlocks) {
    const std::vector<int16_t> block = CountingBlock(nBlocks);
    const PushAudioRecord record{block.data(), static_cast<uint32_t>(block.size() * 2), 0};
    if (apiEncoderPushAudio(session.Handle(), &record) == 1) {
      accepted.insert(accepted.end(), block.begin(), block.end());
      ++nTries;
    } else {
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  session.StopAndWait();
  DecodedAudio audio;
  std::string error;
  ASSERT_TRUE(DecodeFile(PathOf("full.flac"), &audio, &error)) << error;
  ASSERT_EQ(audio.samples.size(), accepted.size());
  EXPECT_TRUE(audio.samples == accepted);
}

TEST_F(FolderTest, WithAPushWaitEveryPushOfAFastSourceIsTakenInOrder) {
  EncoderSession session;
  EncodeSettings settings;
  settings.codec = "flac";
  ASSERT_EQ(session.Open(settings, PathOf("fast.flac")), 1);
  ASSERT_EQ(apiEncoderSetPushWait(session.Handle(), 60000), 1);
  // Two minutes pushed as fast as memory copies go, twelve times what the queue holds.
  std::vector<int16_t> pushed;
  for (size_t i = 0; i < 1200; ++i) {
    const std::vector<int16_t> block = CountingBlock(i);
    const PushAudioRecord record{block.data(), static_cast<uint32_t>(block.size() * 2), 0};
    ASSERT_EQ(apiEncoderPushAudio(session.Handle(), &record), 1) << "block " << i;
    pushed.insert(pushed.end(), block.begin(), block.end());
  }
  session.StopAndWait();
  DecodedAudio audio;
  std::string error;
  ASSERT_TRUE(DecodeFile(PathOf("fast.flac"), &audio, &error)) << error;
  ASSERT_EQ(audio.samples.size(), pushed.size());
  EXPECT_TRUE(audio.samples == pushed);
}

// Stalls the worker thread of the one open context where it is, as a stuck disk would: a signal
// whose handler blocks on a pipe until the test writes to it.
class StalledWorker {
 public:
  StalledWorker() {
    if (pipe(m_fds) != 0) return;
    s_nReadFd = m_fds[0];
    struct sigaction action {};
    action.sa_handler = &StalledWorker::Handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &m_saved);
  }
  ~StalledWorker() {
    Release();
    sigaction(SIGUSR1, &m_saved, nullptr);
    close(m_fds[0]);
    close(m_fds[1]);
  }
  // True once the worker sits in the handler.
  bool Stall() {
    // The worker names itself once it runs, which may be after Encode has returned.
    pid_t tid = -1;
    if (!WaitFor([&] { return (tid = ThreadNamed("tessaline")) > 0; })) return false;
    // The worker sleeps (state S) before it is interrupted, so it holds no lock of the process.
    if (!WaitForState(tid, 'S')) return false;
    syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
    return WaitFor([] { return s_bStalled.load(); });
  }
  void Release() {
    if (s_bStalled.exchange(false)) {
      const char c = 0;
      EXPECT_EQ(write(m_fds[1], &c, 1), 1);
    }
  }
  static bool WaitFor(const std::function<bool()>& fnCondition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fnCondition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  static bool WaitForState(pid_t tid, char cState) {
    return WaitFor([&] { return StateOf(tid) == cState; });
  }
  static pid_t ThreadNamed(const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(entry.path() / "comm");
      std::string text;
      std::getline(comm, text);
      if (text == name) return std::stoi(entry.path().filename().string());
    }
    return -1;
  }
  static char StateOf(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t nParen = text.rfind(')');
    return nParen != std::string::npos && nParen + 2 < text.size() ? text[nParen + 2] : '?';
  }

 private:
  static void Handler(int) {
    s_bStalled.store(true);
    char c;
    while (read(s_nReadFd, &c, 1) < 0 && errno == EINTR) {
    }
  }
  static inline std::atomic<bool> s_bStalled{false};
  static inline int s_nReadFd = -1;
  int m_fds[2] = {-1, -1};
  struct sigaction m_saved {};
};

TEST_F(FolderTest, AStalledWorkerFailsAWaitingPushAfterTheWaitAndAStopEndsTheWait) {
  EncoderSession session;
  EncodeSettings settings;
  settings.codec = "flac";
  ASSERT_EQ(session.Open(settings, PathOf("stalled.flac")), 1);
  StalledWorker stall;
  ASSERT_TRUE(stall.Stall()) << "the worker could not be stalled";
  constexpr int32_t kWaitMs = 300;
  ASSERT_EQ(apiEncoderSetPushWait(session.Handle(), kWaitMs), 1);
  std::vector<int16_t> accepted;
  int32_t nStatus = 1;
  auto elapsed = std::chrono::steady_clock::duration::zero();
  for (size_t i = 0; nStatus == 1 && i < 1000; ++i) {
    const std::vector<int16_t> block = CountingBlock(i);
    const PushAudioRecord record{block.data(), static_cast<uint32_t>(block.size() * 2), 0};
    const auto start = std::chrono::steady_clock::now();
    nStatus = apiEncoderPushAudio(session.Handle(), &record);
    elapsed = std::chrono::steady_clock::now() - start;
    if (nStatus == 1) accepted.insert(accepted.end(), block.begin(), block.end());
  }
  EXPECT_EQ(nStatus, TESSALINE_E_QUEUE_FULL);
  EXPECT_GE(elapsed, std::chrono::milliseconds(kWaitMs));
  EXPECT_GE(accepted.size() / 2, static_cast<size_t>(TESSALINE_QUEUE_SECONDS) * 44100);

  // A push that would wait for weeks: the stop ends its wait.
  ASSERT_EQ(apiEncoderSetPushWait(session.Handle(), INT32_MAX), 1);
  std::atomic<pid_t> pusherTid{0};
  std::atomic<int32_t> nWaitedStatus{1};
  std::thread pusher([&] {
    pusherTid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    const std::vector<int16_t> block = CountingBlock(0);
    const PushAudioRecord record{block.data(), static_cast<uint32_t>(block.size() * 2), 0};
    nWaitedStatus.store(apiEncoderPushAudio(session.Handle(), &record));
  });
  ASSERT_TRUE(StalledWorker::WaitFor([&] { return pusherTid.load() != 0; }));
  EXPECT_TRUE(StalledWorker::WaitForState(pusherTid.load(), 'S'));
  EXPECT_EQ(apiEncoderStop(session.Handle()), 1);
  pusher.join();
  EXPECT_EQ(nWaitedStatus.load(), TESSALINE_E_STATE);

  // Released, the worker writes everything that was accepted, once.
  stall.Release();
  session.StopAndWait();
  DecodedAudio audio;
  std::string error;
  ASSERT_TRUE(DecodeFile(PathOf("stalled.flac"), &audio, &error)) << error;
  ASSERT_EQ(audio.samples.size(), accepted.size());
  EXPECT_TRUE(audio.samples == accepted);
}

struct HelperRun {
  int nStatus = -1;  // as waitpid reports it
  std::string output;
};

// Runs the helper with these arguments and collects what it prints.
HelperRun RunHelper(std::vector<std::string> args) {
  const std::string helper = TESSALINE_KILL_HELPER;
  args.insert(args.begin(), helper);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  HelperRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  const int nSpawned = posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  char buffer[512];
  for (ssize_t n; nSpawned == 0 && (n = read(fds[0], buffer, sizeof(buffer))) > 0;) {
    run.output.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (nSpawned == 0) waitpid(pid, &run.nStatus, 0);
  return run;
}

std::vector<char> ReadBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
}

uint32_t Le32At(const std::vector<char>& bytes, size_t nAt) {
  uint32_t nValue = 0;
  if (nAt + 4 <= bytes.size()) std::memcpy(&nValue, bytes.data() + nAt, 4);
  return nValue;
}

// The RIFF and data sizes describe the file as it is, in whole frames.
void ExpectWavSizesMatch(const std::string& path) {
  const std::vector<char> bytes = ReadBytes(path);
  ASSERT_GT(bytes.size(), 44u);
  EXPECT_EQ(Le32At(bytes, 4), bytes.size() - 8) << path;
  const std::string text(bytes.begin(), bytes.begin() + 200);
  const size_t nData = text.find("data");
  ASSERT_NE(nData, std::string::npos);
  EXPECT_EQ(Le32At(bytes, nData + 4), bytes.size() - nData - 8) << path;
  EXPECT_EQ(Le32At(bytes, nData + 4) % 4, 0u);
}

struct WriteFailureCase {
  const char* szName;
  const char* szExtension;
  bool bEarlierFile;  // the final path holds a file from before
};

const WriteFailureCase kWriteFailureCases[] = {
    {"wav", "wav", false},    {"wav_over_earlier", "wav", true}, {"mp3", "mp3", false},
    {"m4a", "m4a", false},    {"m4a_over_earlier", "m4a", true}, {"flac", "flac", false},
    {"vorbis", "ogg", false}, {"aac_in_adts", "aac", false},
};

class WriteFailureTest : public FolderTest,
                         public ::testing::WithParamInterface<WriteFailureCase> {};

// A file that may not grow past 96 KiB, as under "ulimit -f": the write fails with EFBIG.
TEST_P(WriteFailureTest, WhatTheDiskTookStaysPlayableAndNeverReplacesAnEarlierFile) {
  const WriteFailureCase& c = GetParam();
  const std::string path = PathOf(std::string("limited.") + c.szExtension);
  if (c.bEarlierFile) std::ofstream(path) << "an earlier recording";
  const HelperRun run = RunHelper({"limit=98304", path, "120"});
  ASSERT_TRUE(WIFEXITED(run.nStatus) && WEXITSTATUS(run.nStatus) == 0)
      << "status " << run.nStatus << ": " << run.output;
  // The push fails with the worker's reason, which says where the recording is.
  EXPECT_EQ(run.output.rfind("-5 -5 encoding: writing", 0), 0u) << run.output;
  EXPECT_NE(run.output.find("File too large"), std::string::npos) << run.output;
  const std::string kept = c.bEarlierFile ? path + ".part" : path;
  EXPECT_NE(run.output.find("what was recorded is in \"" + kept + "\""), std::string::npos)
      << run.output;
  if (c.bEarlierFile) {
    EXPECT_EQ(std::string(ReadBytes(path).data(), ReadBytes(path).size()), "an earlier recording");
  } else {
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));
  }
  EXPECT_LE(std::filesystem::file_size(kept), 98304u);
  DecodedAudio audio;
  std::string error;
  ASSERT_TRUE(DecodeFile(kept, &audio, &error)) << error;
  EXPECT_GT(audio.Frames(), 4410u);
  if (std::string(c.szExtension) == "wav") {
    ExpectWavSizesMatch(kept);
    // Every frame on disk, exactly what was pushed first.
    const std::vector<int16_t> pcm = StereoTone(audio.Frames(), 44100, 440.0, 880.0, 0.5);
    EXPECT_TRUE(audio.samples == pcm);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, WriteFailureTest, ::testing::ValuesIn(kWriteFailureCases),
                         [](const ::testing::TestParamInfo<WriteFailureCase>& param) {
                           return std::string(param.param.szName);
                         });

// Noise, which no codec makes much smaller: one minute, stereo.
const std::vector<int16_t> kNoise = [] {
  std::vector<int16_t> noise(44100 * 60 * 2);
  uint32_t nState = 12345;
  for (int16_t& nSample : noise) {
    nState = nState * 1664525u + 1013904223u;
    nSample = static_cast<int16_t>(nState >> 17);
  }
  return noise;
}();

// A small file system that fills up; mounting needs root, so elsewhere the test is skipped.
class FullDiskTest : public FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    m_mount = PathOf("disk");
    std::filesystem::create_directory(m_mount);
    if (mount("tessaline-test", m_mount.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0) {
      GTEST_SKIP() << "cannot mount a small file system: " << std::strerror(errno);
    }
    m_bMounted = true;
  }
  void TearDown() override {
    if (m_bMounted) umount2(m_mount.c_str(), MNT_DETACH);
    FolderTest::TearDown();
  }
  std::string m_mount;
  bool m_bMounted = false;
};

TEST_F(FullDiskTest, AFullDiskEndsTheRecordingWithAPlayableFileAndTheReason) {
  // Each container ends on whole packets, and what its header or index says is what the disk
  // took.
  for (const char* szName :
       {"full.wav", "full.mp3", "full.m4a", "full.flac", "full.ogg", "full.opus", "full.aac"}) {
    SCOPED_TRACE(szName);
    const std::string path = m_mount + "/" + szName;
    EncoderSession session;
    ASSERT_EQ(session.Open({}, path), 1);
    ASSERT_EQ(apiEncoderSetPushWait(session.Handle(), 60000), 1);
    // Far more than the disk holds in any codec: 60 s of noise, 10 MB as wav, 700 KB as mp3.
    EXPECT_NE(session.Push(kNoise, 4410), 1) << "the disk never filled";
    session.StopAndWait();
    char szReason[512];
    EXPECT_EQ(apiEncoderGetLastError(session.Handle(), szReason, sizeof(szReason)), TESSALINE_E_IO);
    EXPECT_NE(std::string(szReason).find("No space left on device"), std::string::npos) << szReason;
    EXPECT_EQ(apiEncoderGetFilePlace(session.Handle(), nullptr), TESSALINE_FILE_AT_PATH);
    DecodedAudio audio;
    std::string error;
    ASSERT_TRUE(DecodeFile(path, &audio, &error)) << error;
    EXPECT_GT(audio.Frames(), 4410u);
    EXPECT_EQ(audio.nBadPackets, 0);
    const double fSeconds = static_cast<double>(audio.Frames()) / audio.nSampleRate;
    // ADTS declares no length; an mp3 is measured from its frames.
    if (std::string(szName) != "full.aac") {
      EXPECT_NEAR(audio.fDeclaredSeconds, fSeconds, 0.03);
    }
    if (std::string(szName) == "full.wav") ExpectWavSizesMatch(path);
    // Room for the next one.
    std::filesystem::remove(path);
  }
}

TEST_F(FolderTest, WavHeaderSizesAreFixedAtStop) {
  const size_t nFrames = 44100 + 123;
  ASSERT_EQ(EncodeToFile({}, PathOf("sizes.wav"), StereoTone(nFrames, 44100, 440, 880, 0.5), 4410),
            1);
  std::ifstream file(PathOf("sizes.wav"), std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
  auto le32 = [&](size_t nAt) {
    uint32_t nValue;
    std::memcpy(&nValue, bytes.data() + nAt, 4);
    return nValue;
  };
  ASSERT_GT(bytes.size(), 44u);
  EXPECT_EQ(std::string(bytes.data(), 4), "RIFF");
  EXPECT_EQ(le32(4), bytes.size() - 8);
  const std::string text(bytes.begin(), bytes.end());
  const size_t nData = text.find("data");
  ASSERT_NE(nData, std::string::npos);
  EXPECT_EQ(le32(nData + 4), nFrames * 4);
}

struct KilledCase {
  const char* szName;
  const char* szExtension;
  double fLostSeconds;  // what may stay in the encoder and the muxer
};

const KilledCase kKilledCases[] = {
    {"mp3", "mp3", 0.2},    {"aac_in_m4a", "m4a", 1.1}, {"aac_in_adts", "aac", 0.1},
    {"vorbis", "ogg", 0.5}, {"opus", "opus", 0.5},      {"flac", "flac", 0.2},
    {"wav", "wav", 0.05},
};

class KilledTest : public FolderTest, public ::testing::WithParamInterface<KilledCase> {};

TEST_P(KilledTest, TheFileStaysDecodableUpToItsLastFrame) {
  const KilledCase& c = GetParam();
  const std::string path = PathOf(std::string("killed.") + c.szExtension);
  const int nStatus = RunHelper({"kill", path, "3"}).nStatus;
  ASSERT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL) << "status " << nStatus;

  // The recording stays under its temporary name; the final name was never created.
  EXPECT_FALSE(std::filesystem::exists(path));
  DecodedAudio audio;
  std::string error;
  ASSERT_TRUE(DecodeFile(path + ".part", &audio, &error)) << error;
  EXPECT_EQ(audio.nChannels, 2);
  EXPECT_GE(static_cast<double>(audio.Frames()), 44100 * (3.0 - c.fLostSeconds));
  EXPECT_LE(audio.Frames(), 44100u * 3 + 4096);
  // A WAV's header sizes were brought up to date while it recorded.
  if (std::string(c.szExtension) == "wav") ExpectWavSizesMatch(path + ".part");
}

INSTANTIATE_TEST_SUITE_P(Formats, KilledTest, ::testing::ValuesIn(kKilledCases),
                         [](const ::testing::TestParamInfo<KilledCase>& param) {
                           return std::string(param.param.szName);
                         });

}  // namespace
}  // namespace tessaline_test
