// The capture's timeline on a real server: a counter signal played into the recorded sink shows
// every frame that was inserted, replaced, skipped or repeated.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "counter_signal.h"
#include "pelmora.h"
#include "sound_server.h"
#include "test_audio.h"

namespace {

using namespace std::chrono_literals;
using pelmora_test::Continuity;
using pelmora_test::Recording;
using pelmora_test::Shell;

constexpr int kRate = 48000;

// How long a capture ran: from the call of pmcBeginRecord, and from its return.
struct Ran {
  std::chrono::milliseconds all{}, begun{};
};

class ContinuityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SOUND_SERVER();
    for (const char* szName :
         {"PELMORA_BACKEND", "PELMORA_OPTION", "PELMORA_SINK", "PELMORA_SOURCE", "PELMORA_FILE",
          "PELMORA_PACE", "PELMORA_APP", "PELMORA_ECHO_CANCEL"}) {
      unsetenv(szName);
    }
    setenv("PELMORA_BACKEND", "pulse", 1);
    setenv("PELMORA_OPTION", "1", 1);
    setenv("PELMORA_SINK", pelmora_test::SystemSink().c_str(), 1);
    ASSERT_EQ(pmcInitSetting(L"/nonexistent/Pelmora.ini"), 1);
    ASSERT_EQ(pmcSetFormat(2, kRate, 16), 1);
    m_folder = pelmora_test::MakeTempFolder();
    ASSERT_FALSE(m_folder.empty());
  }
  void TearDown() override {
    pmcEndRecord();
    pelmora_test::EndPlayer(m_player, true);
    if (!m_folder.empty()) std::filesystem::remove_all(m_folder);
  }

  // Records for the given time while the counter plays from the start, the capture begun by
  // begin(); answers what standard error said, and sets *pRan to how long the capture ran.
  template <typename Begin>
  std::string RecordWhilePlaying(std::chrono::milliseconds duration, size_t nCounterFrames,
                                 Ran* pRan, Begin begin) {
    testing::internal::CaptureStderr();
    const auto called = std::chrono::steady_clock::now();
    const int32_t nBegun = begin();
    // pmcBeginRecord may take a while on a starved processor.
    const auto start = std::chrono::steady_clock::now();
    if (nBegun == 1) {
      // Right after the capture began, as a player that starts with the recording.
      m_player = pelmora_test::PlayCounter(m_folder, pelmora_test::SystemSink(), nCounterFrames);
      std::this_thread::sleep_for(duration);
      pmcEndRecord();
    }
    const auto end = std::chrono::steady_clock::now();
    pRan->all = std::chrono::duration_cast<std::chrono::milliseconds>(end - called);
    pRan->begun = std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nBegun, 1) << errors;
    EXPECT_GT(m_player, 0) << "pacat did not start";
    return errors;
  }
  std::string RecordWhilePlaying(Recording& recording, std::chrono::milliseconds duration,
                                 size_t nCounterFrames, Ran* pRan) {
    return RecordWhilePlaying(duration, nCounterFrames, pRan, [&] {
      return pmcBeginRecord(100, &pelmora_test::Record, &recording);
    });
  }

  std::string m_folder;
  pid_t m_player = 0;
};

// The frames a capture that ran this long should have delivered: all of its time since
// pmcBeginRecord returned but the last buffers, still on their way when it ended; at most its
// time since pmcBeginRecord was called and one buffer more.
void ExpectFullLength(size_t nFrames, const Ran& ran) {
  const double fBegun = static_cast<double>(ran.begun.count()) * kRate / 1000;
  const double fAll = static_cast<double>(ran.all.count()) * kRate / 1000;
  EXPECT_LE(static_cast<double>(nFrames), fAll + 0.1 * kRate)
      << "the capture delivered " << nFrames << " frames in " << ran.all.count() << " ms";
  EXPECT_GE(static_cast<double>(nFrames), fBegun - 0.4 * kRate)
      << "the capture delivered " << nFrames << " frames in " << ran.begun.count() << " ms";
}

// The milliseconds of the line "pelmora: N ms of system sound were lost while the host held ...",
// or -1 without one.
double ReportedLossMs(const std::string& errors) {
  const std::string tail = " ms of system sound were lost while the host held";
  const size_t nAt = errors.find(tail);
  if (nAt == std::string::npos) return -1;
  const size_t nStart = errors.rfind("pelmora: ", nAt);
  if (nStart == std::string::npos) return -1;
  return std::stod(errors.substr(nStart + 9, nAt - nStart - 9));
}

// parec on the recorded sink's monitor beside the capture: a peer's recording of what the server
// delivered, into path.
pid_t StartWitness(const std::string& path) {
  const std::string monitor = pelmora_test::SystemSink() + ".monitor";
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("parec", "parec", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
           "--latency-msec=10", "-d", monitor.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid > 0 ? pid : 0;
}

// The milliseconds of silence, none longer than a buffer, in the midst of the counter that a
// witness recorded: frames the server itself did not deliver.
double ServerSilenceMs(pid_t witness, const std::string& path) {
  pelmora_test::EndPlayer(witness, true);
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 4 * 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(int16_t));
  double fMs = 0;
  for (const Continuity::Silence& silence : pelmora_test::ReadCounter(samples, 0).silences) {
    if (silence.nFrames <= kRate / 10) fMs += static_cast<double>(silence.nFrames) * 1000 / kRate;
  }
  return fMs;
}

// The counter was recorded from near its start to its end, every frame in order.
void ExpectWholeCounter(const Continuity& c, size_t nPlayed, const std::string& errors) {
  EXPECT_TRUE(c.Clean()) << c.Describe() << "\n" << errors;
  // A player's first frames may be mixed into a block the sink has already rendered; parec
  // misses them too.
  EXPECT_LE(c.nFirstValue, kRate / 50) << c.Describe();
  EXPECT_EQ(c.nLastValue, static_cast<uint16_t>(nPlayed)) << c.Describe();
  EXPECT_EQ(c.nCounted, nPlayed - c.nFirstValue + 1) << c.Describe();
}

TEST_F(ContinuityTest, APlaybackThatStartsWithTheCaptureIsRecordedWhole) {
  Recording recording(4 * kRate);
  Ran elapsed;
  const std::string errors = RecordWhilePlaying(recording, 2500ms, 2 * kRate, &elapsed);
  ExpectWholeCounter(pelmora_test::ReadCounter(recording.Copy(), 0), 2 * kRate, errors);
  ExpectFullLength(recording.Frames(), elapsed);
}

// The host's callback holds the capture thread (a roll-over drains the encoder): the server and
// the rings keep what arrives meanwhile and the backlog comes at once afterwards. A hold past
// the rings loses what did not fit, as silence in its place (a stretch, or a few as the backlog
// comes in bursts, each exactly where it was), and the line says how much, to the millisecond.
TEST_F(ContinuityTest, AHostThatHoldsTheCaptureLosesOnlyWhatOutlastsTheRings) {
  struct Case {
    int nHoldMs;
    bool bLoss;
  };
  for (const Case& hold : {Case{2000, false}, Case{7000, true}}) {
    SCOPED_TRACE("a hold of " + std::to_string(hold.nHoldMs) + " ms");
    const auto duration = std::chrono::milliseconds(hold.nHoldMs + 2000);
    Recording recording(static_cast<size_t>(duration.count() + 2000) * kRate / 1000);
    recording.nHoldAt = 3;
    recording.nHoldMs = hold.nHoldMs;
    const size_t nCounter = static_cast<size_t>(duration.count() - 800) * kRate / 1000;
    Ran elapsed;
    const std::string witnessed = m_folder + "/witness.raw";
    const pid_t witness = StartWitness(witnessed);
    ASSERT_GT(witness, 0);
    const std::string errors = RecordWhilePlaying(recording, duration, nCounter, &elapsed);
    pelmora_test::EndPlayer(m_player, true);
    m_player = 0;
    const double fServerMs = ServerSilenceMs(witness, witnessed);
    const Continuity c = pelmora_test::ReadCounter(recording.Copy(), 0);
    ExpectFullLength(recording.Frames(), elapsed);
    EXPECT_EQ(c.nSkips + c.nRepeats, 0u) << c.Describe();
    const double fReportedMs = ReportedLossMs(errors);
    PelmoraStatus status{};
    ASSERT_EQ(pmcGetStatus(&status), 1);
    // PipeWire on a busy machine may lose a quantum itself: it reports a hole, which the capture
    // counts as the device's silence, or it delivers the quantum as silence, which parec records
    // too, at the same frames. Every other frame is there.
    std::vector<Continuity::Silence> lost;
    double fHoleMs = 0;
    for (const Continuity::Silence& silence : c.silences) {
      if (silence.nFrames > kRate / 10) {
        lost.push_back(silence);
      } else {
        fHoleMs += static_cast<double>(silence.nFrames) * 1000 / kRate;
      }
    }
    const auto fCountedMs = static_cast<double>(status.nSilenceMs[PMC_SOURCE_SYSTEM_SOUND]);
    const double fTolerance = 1.0 + static_cast<double>(c.silences.size());
    EXPECT_LE(fCountedMs, fHoleMs + fTolerance) << c.Describe();
    EXPECT_LE(fHoleMs - fCountedMs, fServerMs + fTolerance)
        << c.Describe() << "\nthe server left " << fServerMs << " ms silent";
    if (!hold.bLoss) {
      EXPECT_TRUE(lost.empty()) << c.Describe() << "\n" << errors;
      EXPECT_EQ(fReportedMs, -1) << errors;
      continue;
    }
    // Each stretch lost in its place: the counter goes on as far after it as it lasted.
    ASSERT_GE(lost.size(), 1u) << c.Describe() << "\n" << errors;
    EXPECT_LE(lost.size(), 3u) << c.Describe() << "\n" << errors;
    uint64_t nLost = 0;
    for (const Continuity::Silence& stretch : lost) {
      EXPECT_EQ(stretch.nReplaced, static_cast<int64_t>(stretch.nFrames % 65536)) << c.Describe();
      nLost += stretch.nFrames;
    }
    ASSERT_GE(fReportedMs, 0) << errors;
    EXPECT_NEAR(fReportedMs, static_cast<double>(nLost) * 1000 / kRate,
                static_cast<double>(lost.size()))
        << errors;
    EXPECT_GT(fReportedMs, 1000.0) << errors;
    EXPECT_EQ(static_cast<double>(status.nLostMs[PMC_SOURCE_SYSTEM_SOUND]), fReportedMs);
  }
}

// A sink that is suspended produces nothing: the capture delivers silence on time, exactly as
// long as the suspension, and the counter goes on after it where it stopped, without a skip.
TEST_F(ContinuityTest, ASuspendedSinkBecomesSilenceAsLongAsTheSuspension) {
  if (pelmora_test::EnvOr("CORVEXA_SOUND_SERVER_KIND", "pulseaudio") == "pipewire") {
    // PipeWire keeps a sink that has streams running through suspend-sink, and what plays
    // meanwhile goes nowhere (parec records the same): there is no suspension to record.
    GTEST_SKIP() << "PipeWire does not suspend a sink that streams use";
  }
  const std::string sink = pelmora_test::SystemSink();
  Recording recording(8 * kRate);
  testing::internal::CaptureStderr();
  ASSERT_EQ(pmcBeginRecord(100, &pelmora_test::Record, &recording), 1);
  const auto start = std::chrono::steady_clock::now();
  m_player = pelmora_test::PlayCounter(m_folder, sink, 3 * kRate);
  std::this_thread::sleep_for(1000ms);
  Shell("pactl suspend-sink " + sink + " 1");
  const auto suspended = std::chrono::steady_clock::now();
  // Buffers go on coming while the sink is suspended.
  const size_t nBefore = recording.Frames();
  std::this_thread::sleep_for(2000ms);
  const size_t nDuring = recording.Frames() - nBefore;
  Shell("pactl suspend-sink " + sink + " 0");
  const auto resumed = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2500ms);
  pmcEndRecord();
  const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  const Ran elapsed{ran, ran};
  const std::string errors = testing::internal::GetCapturedStderr();
  const Continuity c = pelmora_test::ReadCounter(recording.Copy(), 0);
  const double fSuspendedFrames =
      std::chrono::duration<double>(resumed - suspended).count() * kRate;
  EXPECT_NEAR(static_cast<double>(nDuring), 2.0 * kRate, 0.4 * kRate) << "silence came late";
  ASSERT_EQ(c.silences.size(), 1u) << c.Describe() << "\n" << errors;
  EXPECT_NEAR(static_cast<double>(c.silences[0].nFrames), fSuspendedFrames, 0.1 * kRate)
      << c.Describe();
  // PulseAudio drops the block its sink was rendering when it suspends (10 ms here); parec
  // misses it too.
  EXPECT_LE(c.silences[0].nReplaced, kRate / 50) << c.Describe();
  EXPECT_EQ(c.nSkips + c.nRepeats, 0u) << c.Describe();
  EXPECT_EQ(c.nLastValue, static_cast<uint16_t>(3 * kRate)) << c.Describe();
  PelmoraStatus status{};
  ASSERT_EQ(pmcGetStatus(&status), 1);
  EXPECT_NEAR(static_cast<double>(status.nSilenceMs[PMC_SOURCE_SYSTEM_SOUND]),
              static_cast<double>(c.silences[0].nFrames) * 1000 / kRate, 110);
  ExpectFullLength(recording.Frames(), elapsed);
}

// Pins this thread, and the threads it starts, to one processor at the lowest priority, beside
// hogs that keep that processor busy; answers the hogs. Only the capture is starved: the player
// and the server run as before.
std::vector<pid_t> StarveOnOneProcessor(int nHogs) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  sched_getaffinity(0, sizeof(mine), &mine);
  int nCpu = 0;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &mine)) nCpu = i;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(nCpu, &one);
  std::vector<pid_t> hogs;
  for (int i = 0; i < nHogs; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      sched_setaffinity(0, sizeof(one), &one);
      std::atomic<unsigned> nSpin{0};
      for (;;) nSpin.fetch_add(1, std::memory_order_relaxed);
    }
    if (pid > 0) hogs.push_back(pid);
  }
  sched_setaffinity(0, sizeof(one), &one);
  setpriority(PRIO_PROCESS, 0, 19);
  return hogs;
}

// The recorder at nice 19 on a processor that CPU hogs keep busy: it runs late, often, and
// every frame is still there, in order.
TEST_F(ContinuityTest, ARecorderStarvedOfProcessorTimeLosesNothing) {
  Recording recording(8 * kRate);
  std::vector<pid_t> hogs;
  Ran elapsed;
  const std::string errors = RecordWhilePlaying(5000ms, 4 * kRate, &elapsed, [&] {
    // The capture's threads begin on the starved thread and keep its processor and priority.
    int32_t nBegun = 0;
    std::thread starved([&] {
      hogs = StarveOnOneProcessor(4);
      nBegun = pmcBeginRecord(100, &pelmora_test::Record, &recording);
    });
    starved.join();
    return nBegun;
  });
  for (const pid_t pid : hogs) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ExpectWholeCounter(pelmora_test::ReadCounter(recording.Copy(), 0), 4 * kRate, errors);
  EXPECT_EQ(errors.find("lost"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("left out"), std::string::npos) << errors;
  ExpectFullLength(recording.Frames(), elapsed);
}

}  // namespace
