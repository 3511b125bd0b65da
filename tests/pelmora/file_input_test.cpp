// The file source's inputs through the exported interface: whether a capture waits for its
// callback or for its input.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "pelmora.h"
#include "test_audio.h"

namespace {

using namespace std::chrono_literals;
using pelmora_test::Pcm;

constexpr int kRate = 48000;

Pcm Tone(size_t nFrames) {
  Pcm pcm{kRate, 2, {}};
  for (size_t i = 0; i < nFrames; ++i) {
    pcm.samples.push_back(static_cast<int16_t>((i % 100) * 300 - 15000));
    pcm.samples.push_back(static_cast<int16_t>(15000 - (i % 80) * 300));
  }
  return pcm;
}

// Polls until cond() holds or the time is up.
template <typename Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A callback that holds one buffer until the test lets it go, as a host whose encoder is behind.
struct Holder {
  int nHoldAt = -1;  // the call that waits for bRelease
  std::atomic<int> nCalls{0};
  std::atomic<int> nReturned{0};
  std::atomic<bool> bHolding{false};
  std::atomic<bool> bRelease{false};
  std::atomic<int32_t> nWaitingInside{-1};  // what the query answered inside the callback
};

int32_t Hold(void*, void*, void*, void*, uint32_t, void* pContext) {
  auto& holder = *static_cast<Holder*>(pContext);
  holder.nWaitingInside.store(pmcIsWaitingForCallback());
  if (holder.nCalls.fetch_add(1) + 1 == holder.nHoldAt) {
    holder.bHolding.store(true);
    while (!holder.bRelease.load()) std::this_thread::sleep_for(1ms);
  }
  holder.nReturned.fetch_add(1);
  return 1;
}

class FileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = pelmora_test::MakeTempFolder();
    ASSERT_FALSE(m_folder.empty());
    for (const char* szName : {"PELMORA_OPTION", "PELMORA_SINK", "PELMORA_SOURCE"}) {
      unsetenv(szName);
    }
  }
  void TearDown() override {
    pmcEndRecord();
    std::filesystem::remove_all(m_folder);
  }
  // The file backend on input, read at szPace.
  void UseFile(const std::string& input, const char* szPace = "fast") {
    setenv("PELMORA_BACKEND", "file", 1);
    setenv("PELMORA_FILE", input.c_str(), 1);
    setenv("PELMORA_PACE", szPace, 1);
    const std::wstring settings = std::filesystem::path(m_folder + "/none/Pelmora.ini").wstring();
    ASSERT_EQ(pmcInitSetting(settings.c_str()), 1);
    ASSERT_EQ(pmcSetFormat(2, kRate, 16), 1);
  }
  std::string WriteInput(size_t nFrames) {
    const std::string path = m_folder + "/input.wav";
    pelmora_test::WriteWav(path, Tone(nFrames));
    return path;
  }
  std::string m_folder;
};

TEST_F(FileInputTest, SaysWhileTheCallbackHoldsABuffer) {
  UseFile(WriteInput(kRate));
  EXPECT_EQ(pmcIsWaitingForCallback(), 0) << "before the capture";
  Holder holder;
  holder.nHoldAt = 3;
  ASSERT_EQ(pmcBeginRecord(100, &Hold, &holder), 1);
  ASSERT_TRUE(WaitFor([&] { return holder.bHolding.load(); }));
  // However long the host takes, the source waits for it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pmcIsWaitingForCallback(), 1);
  EXPECT_EQ(holder.nCalls.load(), 3) << "no buffer comes while one is held";
  holder.bRelease.store(true);
  ASSERT_TRUE(WaitFor([] { return pmcIsFinished() == 1; }));
  EXPECT_EQ(holder.nWaitingInside.load(), 1);
  EXPECT_EQ(pmcIsWaitingForCallback(), 0) << "after the last buffer";
  pmcEndRecord();
  EXPECT_EQ(pmcIsWaitingForCallback(), 0);
}

TEST_F(FileInputTest, WaitingForTheClockIsNotWaitingForTheCallback) {
  // At real time the source sleeps between buffers: its own wait, not the host's.
  UseFile(WriteInput(kRate), "realtime");
  Holder holder;
  ASSERT_EQ(pmcBeginRecord(500, &Hold, &holder), 1);
  ASSERT_TRUE(WaitFor([&] { return holder.nReturned.load() == 1; }));
  std::this_thread::sleep_for(100ms);  // the next buffer is due 500 ms after the first
  EXPECT_EQ(holder.nCalls.load(), 1);
  EXPECT_EQ(pmcIsWaitingForCallback(), 0);
  pmcEndRecord();
}

}  // namespace
