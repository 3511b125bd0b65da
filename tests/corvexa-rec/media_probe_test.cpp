// corvexa-rec's look into an input before the recording starts: every wait on it ends within the
// time-out, as the file source's own do. Servers on the loopback address play the inputs.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "doubles/stalling_server.h"
#include "media_probe.h"

namespace {

using Clock = std::chrono::steady_clock;

// The 44-byte header of a WAV of one second of stereo 16-bit PCM at 48000 Hz, and its audio.
std::string WavBytes() {
  const uint32_t nData = 48000 * 4;
  std::string wav = "RIFF";
  auto le = [&wav](uint32_t nValue, int nBytes) {
    for (int i = 0; i < nBytes; ++i) wav += static_cast<char>((nValue >> (8 * i)) & 0xff);
  };
  le(36 + nData, 4);
  wav += "WAVEfmt ";
  le(16, 4);
  le(1, 2);
  le(2, 2);
  le(48000, 4);
  le(48000 * 4, 4);
  le(4, 2);
  le(16, 2);
  wav += "data";
  le(nData, 4);
  return wav + std::string(nData, '\0');
}

// The probe of path with the time-out, run in a child so that a probe that never returns is
// ended after 20 s: its error, or "still waiting" for one that was ended.
std::string ProbeWithin(const std::string& path, int64_t nTimeoutUs) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string error = corvexa_rec::ProbeAudioFile(path, nTimeoutUs).error;
    [[maybe_unused]] const ssize_t nWritten = write(fds[1], error.data(), error.size());
    _exit(0);
  }
  close(fds[1]);
  const auto end = Clock::now() + std::chrono::seconds(20);
  int nStatus = 0;
  while (waitpid(pid, &nStatus, WNOHANG) == 0) {
    if (Clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, &nStatus, 0);
      close(fds[0]);
      return "still waiting";
    }
    usleep(10000);
  }
  std::string error;
  char buffer[512];
  for (ssize_t nRead; (nRead = read(fds[0], buffer, sizeof(buffer))) > 0;)
    error.append(buffer, static_cast<size_t>(nRead));
  close(fds[0]);
  return error;
}

TEST(MediaProbe, AnInputThatDoesNotAnswerIsGivenUpOnWithinTheTimeout) {
  const std::string wav = WavBytes();
  for (const doubles::UnansweredOpen& unanswered : doubles::kUnansweredOpens) {
    SCOPED_TRACE(unanswered.szName);
    doubles::StallingServer server(unanswered.kind, wav);
    ASSERT_TRUE(server.Listening());
    const auto start = Clock::now();
    EXPECT_EQ(ProbeWithin(server.Url("talk.wav"), 500'000), "no answer within 0.5 s");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
  // A server that answers with the whole file is read as a file is.
  doubles::StallingServer server(true, wav);
  ASSERT_TRUE(server.Listening());
  const corvexa_rec::MediaProbe probe =
      corvexa_rec::ProbeAudioFile(server.Url("talk.wav"), 500'000);
  EXPECT_TRUE(probe.bDecodable) << probe.error;
  EXPECT_FALSE(probe.bNoAnswer);
}

TEST(MediaProbe, TheFileSourcesTimeoutIsPelmoraTimeoutWhenGood) {
  struct Case {
    const char* szValue;  // null: unset
    bool bFileSource;
    int64_t nTimeoutUs;
  };
  const Case cases[] = {{nullptr, true, 10'000'000},   {"0.5", true, 500'000},
                        {"3600", true, 3'600'000'000}, {"0.05", true, 10'000'000},
                        {"ten", true, 10'000'000},     {"nan", true, 10'000'000},
                        {"0.5", false, 10'000'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szValue != nullptr ? c.szValue : "unset");
    if (c.szValue != nullptr) {
      setenv("PELMORA_TIMEOUT", c.szValue, 1);
    } else {
      unsetenv("PELMORA_TIMEOUT");
    }
    EXPECT_EQ(corvexa_rec::InputTimeoutUs(c.bFileSource), c.nTimeoutUs);
  }
  unsetenv("PELMORA_TIMEOUT");
}

}  // namespace
