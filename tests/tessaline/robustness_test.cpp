// What must hold when things go wrong: a full queue, a failing disk, a killed process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
    const pid_t tid = ThreadNamed("tessaline");
    // The worker sleeps (state S) before it is interrupted, so it holds no lock of the process.
    if (tid <= 0 || !WaitForState(tid, 'S')) return false;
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

TEST_F(FolderTest, AWriteFailureStopsThePushesWithItsReason) {
  // The file may not grow past 64 KiB: the worker's writes fail there (EFBIG).
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  limited.rlim_cur = 64 * 1024;
  signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

  EncoderSession session;
  ASSERT_EQ(session.Open({}, PathOf("limited.wav")), 1);
  const std::vector<int16_t> block = CountingBlock(0);
  const PushAudioRecord record{block.data(), static_cast<uint32_t>(block.size() * 2), 0};
  int32_t nStatus = 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A busy machine may fill the queue before the worker reaches the limit: go on pushing.
  while ((nStatus == 1 || nStatus == TESSALINE_E_QUEUE_FULL) &&
         std::chrono::steady_clock::now() < deadline) {
    nStatus = apiEncoderPushAudio(session.Handle(), &record);
    std::this_thread::sleep_for(milliseconds(2));
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(nStatus, TESSALINE_E_IO);
  // The reason is the worker's, not the refused push's.
  char szReason[256];
  EXPECT_EQ(apiEncoderGetLastError(session.Handle(), szReason, sizeof(szReason)), TESSALINE_E_IO);
  EXPECT_NE(std::string(szReason).find("encoding: writing"), std::string::npos) << szReason;
  while (apiEncodeIsDone(session.Handle()) == 0) std::this_thread::sleep_for(milliseconds(2));
  EXPECT_LE(apiEncoderGetFileSize(session.Handle()), 64 * 1024);
  EXPECT_EQ(apiEncoderStop(session.Handle()), 1);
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
    {"mp3", "mp3", 0.2},   {"aac_in_adts", "aac", 0.1}, {"vorbis", "ogg", 0.5},
    {"opus", "opus", 0.5}, {"flac", "flac", 0.2},
};

class KilledTest : public FolderTest, public ::testing::WithParamInterface<KilledCase> {};

TEST_P(KilledTest, TheFileStaysDecodableUpToItsLastFrame) {
  const KilledCase& c = GetParam();
  const std::string path = PathOf(std::string("killed.") + c.szExtension);
  const std::string helper = TESSALINE_KILL_HELPER;
  std::string seconds = "3";
  char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(path.c_str()),
                  seconds.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ), 0);
  int nStatus = 0;
  ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL) << "status " << nStatus;

  // The recording stays under its temporary name; the final name was never created.
  EXPECT_FALSE(std::filesystem::exists(path));
  DecodedAudio audio;
  std::string error;
  ASSERT_TRUE(DecodeFile(path + ".part", &audio, &error)) << error;
  EXPECT_EQ(audio.nChannels, 2);
  EXPECT_GE(static_cast<double>(audio.Frames()), 44100 * (3.0 - c.fLostSeconds));
  EXPECT_LE(audio.Frames(), 44100u * 3 + 4096);
}

INSTANTIATE_TEST_SUITE_P(Formats, KilledTest, ::testing::ValuesIn(kKilledCases),
                         [](const ::testing::TestParamInfo<KilledCase>& param) {
                           return std::string(param.param.szName);
                         });

}  // namespace
}  // namespace tessaline_test
