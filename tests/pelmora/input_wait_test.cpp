// Waits of the file source through the exported interfaces: on its callback, which a host holds
// as long as it needs, and on its input, a URL that does not answer or stalls, which a time-out
// and the end of the capture cut short. Servers on the loopback address play the URLs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "corvexa.h"
#include "doubles/stalling_server.h"
#include "pelmora.h"
#include "test_audio.h"

namespace {

using namespace std::chrono_literals;
using pelmora_test::Pcm;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr size_t kWavHeaderBytes = 44;
// What a stream sends before it stalls: more than the open reads to learn the stream (about a
// second), so that a begin returns, and 15 whole buffers of 100 ms with 50 ms besides (the last
// packet the demuxer waits for holds less than that).
constexpr size_t kStalledFrames = static_cast<size_t>(kRate) * 155 / 100;
constexpr int kStalledBuffers = 15;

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
    for (const char* szName : {"PELMORA_BACKEND", "PELMORA_FILE", "PELMORA_PACE", "PELMORA_OPTION",
                               "PELMORA_SINK", "PELMORA_SOURCE", "PELMORA_TIMEOUT"}) {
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
  // The first bytes of a WAV file of 10 s as a server sends them: its header and nFrames.
  std::string WavBytes(size_t nFrames) {
    std::ifstream file(WriteInput(static_cast<size_t>(kRate) * 10), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    return bytes.substr(0, kWavHeaderBytes + nFrames * 4);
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

TEST_F(FileInputTest, AnInputThatDoesNotAnswerFailsTheBeginWithinItsTimeout) {
  const std::string wav = WavBytes(0);
  for (const doubles::UnansweredOpen& unanswered : doubles::kUnansweredOpens) {
    SCOPED_TRACE(unanswered.szName);
    doubles::StallingServer server(unanswered.kind, wav);
    ASSERT_TRUE(server.Listening());
    // The time-out from the settings file, beside the URL it reads.
    const std::string settings = m_folder + "/Pelmora.ini";
    std::ofstream(settings) << "[capture]\nbackend = file\nfile = " << server.Url("talk.wav")
                            << "\npace = fast\ntimeout = 0.5\n";
    ASSERT_EQ(pmcInitSetting(std::filesystem::path(settings).wstring().c_str()), 1);
    ASSERT_EQ(pmcSetFormat(2, kRate, 16), 1);
    Holder holder;
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    EXPECT_EQ(pmcBeginRecord(100, &Hold, &holder), 0);
    const auto waited = Clock::now() - start;
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        errors.find(server.Url("talk.wav") + ": no answer within 0.5 s (the timeout setting)"),
        std::string::npos)
        << errors;
    EXPECT_EQ(server.Accepted(), 1);
    EXPECT_GE(waited, 450ms);
    EXPECT_LT(waited, 5s) << "the open waited on past its time-out";
    EXPECT_EQ(holder.nCalls.load(), 0);
  }
}

TEST_F(FileInputTest, AnInputThatStallsMidStreamEndsDeliveriesWithoutFinishing) {
  // 15 whole buffers, then the rest padded once the read gave up.
  doubles::StallingServer server(true, WavBytes(kStalledFrames));
  ASSERT_TRUE(server.Listening());
  setenv("PELMORA_TIMEOUT", "0.5", 1);
  UseFile(server.Url("talk.wav"));
  Holder holder;
  testing::internal::CaptureStderr();
  ASSERT_EQ(pmcBeginRecord(100, &Hold, &holder), 1);
  ASSERT_TRUE(WaitFor([&] { return holder.nReturned.load() == kStalledBuffers; }, 5s));
  // The source waits for its input, not for the host.
  EXPECT_EQ(pmcIsWaitingForCallback(), 0);
  ASSERT_TRUE(WaitFor([&] { return holder.nReturned.load() == kStalledBuffers + 1; }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(holder.nCalls.load(), kStalledBuffers + 1);
  EXPECT_EQ(pmcIsFinished(), 0) << "an input cut short was not read whole";
  pmcEndRecord();
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("cannot read on in " + server.Url("talk.wav") +
                        ": no answer within 0.5 s (the timeout setting)"),
            std::string::npos)
      << errors;
}

TEST_F(FileInputTest, EndingTheCaptureEndsEveryWaitOnTheInput) {
  // The default time-out, 10 s, is never reached: pmcEndRecord from another thread ends the wait
  // of a begin that opens the input, and of a capture that reads it.
  struct Case {
    const char* szName;
    bool bAnswer;
  };
  const Case cases[] = {
      {"begin waits for an answer", false},
      {"capture waits for more of the stream", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    doubles::StallingServer server(c.bAnswer, c.bAnswer ? WavBytes(kStalledFrames) : std::string());
    ASSERT_TRUE(server.Listening());
    UseFile(server.Url("talk.wav"));
    Holder holder;
    std::atomic<int32_t> nBegun{-1};
    const auto start = Clock::now();
    std::thread host([&] { nBegun.store(pmcBeginRecord(100, &Hold, &holder)); });
    ASSERT_TRUE(WaitFor([&] {
      return c.bAnswer ? holder.nReturned.load() == kStalledBuffers : server.Accepted() == 1;
    }));
    std::this_thread::sleep_for(100ms);  // well into the wait
    EXPECT_EQ(pmcEndRecord(), 1);
    host.join();
    EXPECT_LT(Clock::now() - start, 5s) << "the wait went on past the end of the capture";
    EXPECT_EQ(nBegun.load(), c.bAnswer ? 1 : 0);
    EXPECT_EQ(pmcIsFinished(), 0);
  }
}

TEST_F(FileInputTest, TheTimeoutIsSecondsFromATenthToAnHour) {
  const std::string input = WriteInput(kRate / 10);
  setenv("PELMORA_BACKEND", "file", 1);
  setenv("PELMORA_FILE", input.c_str(), 1);
  const std::wstring settings = std::filesystem::path(m_folder + "/none/Pelmora.ini").wstring();
  struct Case {
    const char* szValue;
    int32_t nResult;
  };
  const Case cases[] = {{"0.1", 1},  {"2.5", 1}, {"3600", 1}, {"0", 0},   {"0.05", 0}, {"-1", 0},
                        {"3601", 0}, {"nan", 0}, {"inf", 0},  {"10s", 0}, {"", 0},     {"ten", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szValue);
    setenv("PELMORA_TIMEOUT", c.szValue, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pmcInitSetting(settings.c_str()), c.nResult);
    const std::string errors = testing::internal::GetCapturedStderr();
    if (c.nResult == 0) {
      EXPECT_NE(errors.find("PELMORA_TIMEOUT: timeout \"" + std::string(c.szValue) +
                            "\" is not a number of seconds from 0.1 to 3600"),
                std::string::npos)
          << errors;
    }
  }
}

// The engine's Start waits in the capture's begin while the file source opens its input: the
// host's Stop from another thread ends it.
TEST_F(FileInputTest, AStopFromAnotherThreadEndsAnEngineStartThatWaitsForTheInput) {
  doubles::StallingServer server;
  ASSERT_TRUE(server.Listening());
  setenv("PELMORA_BACKEND", "file", 1);
  setenv("PELMORA_FILE", server.Url("talk.wav").c_str(), 1);
  setenv("PELMORA_PACE", "fast", 1);
  HRECORDER hRecorder = apiCreateAudioReocrder2();
  ASSERT_NE(hRecorder, nullptr);
  AudioRecordParam param{};
  param.nSamples = pelmora_test::EngineSampleRate();
  param.nChannels = 2;
  param.fVolGain = 1.0;
  const std::string output = m_folder + "/stopped.wav";
  std::atomic<int32_t> nStarted{-1};
  const auto start = Clock::now();
  std::thread host(
      [&] { nStarted.store(apiAudioRecorderStart(hRecorder, output.c_str(), &param)); });
  ASSERT_TRUE(WaitFor([&] { return server.Accepted() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(apiAudioRecorderStop(hRecorder), 1);
  host.join();
  EXPECT_LT(Clock::now() - start, 5s) << "Stop waited out the time-out";
  EXPECT_EQ(nStarted.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(output));
  EXPECT_EQ(apiCloseAudioReocrder(hRecorder), 1);
}

}  // namespace
