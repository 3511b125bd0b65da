// The background decoder's waits on its input: a URL that does not answer, one that stalls in the
// middle of the stream, an owner that ends the wait, and paths that would wait for a writer.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "doubles/stalling_server.h"
#include "fixtures.h"

namespace mixtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr int kBlockFrames = 4410;  // one 100 ms buffer at 44100 Hz

MixAudioWait WaitOf(std::chrono::milliseconds timeout) {
  MixAudioWait wait;
  wait.nTimeoutUs = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  return wait;
}

TEST(AudioLoad2WaitTest, AnInputThatDoesNotAnswerFailsTheOpenWithinItsTimeout) {
  const std::string wav = WavBytes("stall-header.wav", kBlockFrames);
  for (const doubles::UnansweredOpen& unanswered : doubles::kUnansweredOpens) {
    SCOPED_TRACE(unanswered.szName);
    doubles::StallingServer server(unanswered.kind, wav);
    ASSERT_TRUE(server.Listening());
    std::string why;
    const auto start = Clock::now();
    DecoderPtr decoder(AudioLoad2(server.Url("bed.wav").c_str(), WaitOf(500ms), &why));
    const auto waited = Clock::now() - start;
    EXPECT_EQ(decoder, nullptr);
    EXPECT_EQ(why, "no answer within 0.5 s");
    EXPECT_EQ(server.Accepted(), 1);
    EXPECT_GE(waited, 450ms);
    EXPECT_LT(waited, 5s) << "the open waited on past its time-out";
  }
}

TEST(AudioLoad2WaitTest, ItsOwnerEndsTheWaitAtOnce) {
  doubles::StallingServer server;
  ASSERT_TRUE(server.Listening());
  std::atomic<bool> bStop{false};
  MixAudioWait wait;  // the default time-out, 10 s
  wait.pfnAborted = [](const void* p) { return static_cast<const std::atomic<bool>*>(p)->load(); };
  wait.pAbortContext = &bStop;
  std::thread stopper([&] {
    while (server.Accepted() == 0) std::this_thread::sleep_for(5ms);
    bStop.store(true);
  });
  std::string why;
  const auto start = Clock::now();
  DecoderPtr decoder(AudioLoad2(server.Url("bed.mp3").c_str(), wait, &why));
  const auto waited = Clock::now() - start;
  stopper.join();
  EXPECT_EQ(decoder, nullptr);
  EXPECT_EQ(why, "the wait for it was ended");
  EXPECT_LT(waited, 5s);
}

TEST(AudioLoad2WaitTest, WhatWouldWaitForAWriterOrIsNoSoundIsRefusedWithoutOpening) {
  LateWriterFifo fifo("bed.fifo");
  // The pipe protocol on a descriptor of it (open without a writer, so nothing waits here).
  const int nFifoFd = open(fifo.Path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(nFifoFd, 0);
  struct Case {
    std::string path;
    const char* szKind;
  };
  const Case cases[] = {
      {fifo.Path(), "a FIFO"},
      {"file:" + fifo.Path(), "a FIFO"},
      {"/dev/zero", "a device"},
      {FixtureDir(), "a folder"},
      {"pipe:" + std::to_string(nFifoFd), "a FIFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture log;
    std::string why;
    const auto start = Clock::now();
    DecoderPtr decoder(AudioLoad2(c.path.c_str(), MixAudioWait{}, &why));
    EXPECT_EQ(decoder, nullptr);
    EXPECT_LT(Clock::now() - start, 2s) << "the open waited for a writer";
    EXPECT_EQ(why, std::string("it is ") + c.szKind + ", not a file or a URL");
    EXPECT_THAT(log.Lines(), Contains("AudioLoad2 refused! " + c.path + " is " + c.szKind + "\n"));
  }
  close(nFifoFd);
}

TEST(AudioGetDataWaitTest, AStreamThatStallsGoesSilentAndIsNotAskedAgain) {
  // 1.5 s of the ramp, then nothing (the open reads about a second of it to learn the stream):
  // fifteen whole blocks come from the stream.
  doubles::StallingServer server(true, WavBytes("stall-stream.wav", 15 * kBlockFrames));
  ASSERT_TRUE(server.Listening());
  std::string why;
  DecoderPtr decoder(AudioLoad2(server.Url("bed.wav").c_str(), WaitOf(500ms), &why));
  ASSERT_NE(decoder, nullptr) << why;
  ASSERT_EQ(AudioSetOutFormat(decoder.get(), 2, 44100), 1);
  LogCapture log;

  std::vector<int16_t> block(2 * kBlockFrames);
  auto fill = [&] {
    int32_t nLength = static_cast<int32_t>(block.size() * 2);
    EXPECT_EQ(AudioGetData(decoder.get(), reinterpret_cast<uint8_t*>(block.data()), &nLength), 1);
    return nLength;
  };
  for (int n = 0; n < 15; ++n) {
    ASSERT_EQ(fill(), 4 * kBlockFrames) << "block " << n;
    EXPECT_EQ(block[0], RampLeft(n * kBlockFrames));
  }
  // The read that finds nothing gives up after the time-out, like the end of the input.
  EXPECT_EQ(fill(), 0);
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("AudioGetData input lost")));
  // The rewind does not go back to the server (a seek over HTTP would connect again), and every
  // later fill is silence of the full length.
  EXPECT_EQ(AudioSeek(decoder.get()), 1);
  for (int n = 0; n < 3; ++n) {
    block.assign(block.size(), 7);
    EXPECT_EQ(fill(), 4 * kBlockFrames);
    EXPECT_EQ(std::count(block.begin(), block.end(), 0), static_cast<long>(block.size()));
  }
  EXPECT_EQ(server.Accepted(), 1);
}

}  // namespace
}  // namespace mixtest
