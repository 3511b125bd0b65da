// The PulseAudio backend against the server of tools/with-sound-server.sh.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "counter_signal.h"
#include "pelmora.h"
#include "sound_server.h"
#include "test_audio.h"

namespace {

using namespace std::chrono_literals;

struct Counter {
  std::atomic<int> nCalls{0};
  std::atomic<int> nLoud{0};       // buffers with a sample that is not 0
  std::atomic<int> nWrongSize{0};  // buffers not of 100 ms
};

int32_t Count(void*, void*, void*, void* pPcm, uint32_t nSize, void* pContext) {
  auto& counter = *static_cast<Counter*>(pContext);
  const auto* pSamples = static_cast<const int16_t*>(pPcm);
  for (uint32_t i = 0; i < nSize / 2; ++i) {
    if (pSamples[i] != 0) {
      counter.nLoud.fetch_add(1);
      break;
    }
  }
  if (nSize != 19200) counter.nWrongSize.fetch_add(1);
  counter.nCalls.fetch_add(1);
  return 1;
}

using pelmora_test::Shell;

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SOUND_SERVER();
    for (const char* szName :
         {"PELMORA_BACKEND", "PELMORA_OPTION", "PELMORA_SINK", "PELMORA_SOURCE", "PELMORA_FILE",
          "PELMORA_PACE", "PELMORA_APP", "PELMORA_ECHO_CANCEL", "PELMORA_RECONNECT"}) {
      unsetenv(szName);
    }
    setenv("PELMORA_BACKEND", "pulse", 1);
    ASSERT_EQ(pmcInitSetting(L"/nonexistent/Pelmora.ini"), 1);
    ASSERT_EQ(pmcSetFormat(2, 48000, 16), 1);
  }
  void TearDown() override { pmcEndRecord(); }
  void Use(int nOption, const std::string& sink, const std::string& source) {
    setenv("PELMORA_OPTION", std::to_string(nOption).c_str(), 1);
    setenv("PELMORA_SINK", sink.c_str(), 1);
    setenv("PELMORA_SOURCE", source.c_str(), 1);
    ASSERT_EQ(pmcInitSetting(L"/nonexistent/Pelmora.ini"), 1);
  }
};

TEST_F(PulseTest, SystemSoundDeliversSilenceOnTimeWhileNothingPlays) {
  for (const int nOption : {1, 3}) {
    SCOPED_TRACE("option " + std::to_string(nOption));
    Use(nOption, pelmora_test::SystemSink(), pelmora_test::MicrophoneSink() + ".monitor");
    Counter counter;
    ASSERT_EQ(pmcBeginRecord(100, &Count, &counter), 1);
    std::this_thread::sleep_for(1200ms);
    pmcEndRecord();
    // About twelve buffers; a loaded machine may lose a few to scheduling, never most.
    EXPECT_GE(counter.nCalls.load(), 6);
    EXPECT_LE(counter.nCalls.load(), 13);
    EXPECT_EQ(counter.nLoud.load(), 0);
    EXPECT_EQ(counter.nWrongSize.load(), 0);
    EXPECT_EQ(pmcIsFinished(), 0);
  }
}

// The kinds of server: this run's (tools/with-sound-server.sh), and the tests' own.
enum class ServerKind { kPulseAudio, kPipeWire, kPipeWireWithoutSessionManager };

ServerKind KindOfThisRun() {
  return pelmora_test::EnvOr("CORVEXA_SOUND_SERVER_KIND", "pulseaudio") == "pipewire"
             ? ServerKind::kPipeWire
             : ServerKind::kPulseAudio;
}

// The voluntary context switches of a thread of this process so far: each is a wake-up after a
// wait. -1 when the thread is not there.
long WakeUps(long nTid) {
  std::ifstream status("/proc/self/task/" + std::to_string(nTid) + "/status");
  std::string key;
  long nValue = -1;
  while (status >> key) {
    if (key == "voluntary_ctxt_switches:") status >> nValue;
  }
  return nValue;
}

// The thread of this process with the given name, or -1.
long ThreadNamed(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return std::stol(entry.path().filename());
  }
  return -1;
}

// Counts the wake-ups of the capture thread over ten buffers, from inside the callback of the
// third and the thirteenth, and looks for a thread of libpulse's own.
struct WakeWatch {
  static constexpr int kFrom = 3, kTo = 13;
  std::atomic<int> nCalls{0};
  long nCaptureTid = -1, nLoopTid = -1;
  long nCapture[2] = {-1, -1};
  std::atomic<bool> bDone{false};
};

int32_t WatchWakeUps(void*, void*, void*, void*, uint32_t, void* pContext) {
  auto& watch = *static_cast<WakeWatch*>(pContext);
  const int nCall = ++watch.nCalls;
  if (nCall == WakeWatch::kFrom || nCall == WakeWatch::kTo) {
    const int i = nCall == WakeWatch::kFrom ? 0 : 1;
    if (i == 0) {
      watch.nCaptureTid = static_cast<long>(syscall(SYS_gettid));
      watch.nLoopTid = ThreadNamed("threaded-ml");
    }
    watch.nCapture[i] = WakeUps(watch.nCaptureTid);
    if (i == 1) watch.bDone.store(true);
  }
  return 1;
}

TEST_F(PulseTest, OnlyTheCaptureThreadWakesAndAboutOncePerBuffer) {
  for (const int nOption : {1, 3}) {
    SCOPED_TRACE("option " + std::to_string(nOption));
    Use(nOption, pelmora_test::SystemSink(), pelmora_test::MicrophoneSink() + ".monitor");
    WakeWatch watch;
    ASSERT_EQ(pmcBeginRecord(100, &WatchWakeUps, &watch), 1);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!watch.bDone.load() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    pmcEndRecord();
    ASSERT_TRUE(watch.bDone.load()) << "fewer than " << WakeWatch::kTo << " buffers came";
    // The capture thread runs the server connection itself.
    EXPECT_EQ(watch.nLoopTid, -1) << "libpulse runs a thread of its own";
    const int nBuffers = WakeWatch::kTo - WakeWatch::kFrom;
    // Once as the buffer should be there, then as the chunks that complete it come, one or two
    // per stream; the slack is not for a wake-up per chunk of the server's (PulseAudio sends
    // each block its sink renders as it comes, every 10 ms here).
    const long nWakeUps = watch.nCapture[1] - watch.nCapture[0];
    std::fprintf(stderr, "option %d: %ld wake-ups over %d buffers\n", nOption, nWakeUps, nBuffers);
    EXPECT_LE(nWakeUps, (1 + 2 * (nOption == 3 ? 2 : 1)) * nBuffers);
  }
}

TEST_F(PulseTest, TheStatusNamesWhatIsRecordedAndWhetherItRuns) {
  const std::string mic = pelmora_test::MicrophoneSink() + ".monitor";
  Use(3, pelmora_test::SystemSink(), mic);
  Counter counter;
  ASSERT_EQ(pmcBeginRecord(100, &Count, &counter), 1);
  PelmoraStatus status{};
  ASSERT_EQ(pmcGetStatus(&status), 1);
  EXPECT_EQ(status.nState, PMC_CAPTURE_RUNNING);
  EXPECT_EQ(std::string(status.szSystemSound), pelmora_test::SystemSink() + ".monitor");
  EXPECT_EQ(std::string(status.szMicrophone), mic);
  EXPECT_EQ(status.nEvents, 0u);
  EXPECT_EQ(status.nLastEvent, PMC_EVENT_NONE);
  pmcEndRecord();
  ASSERT_EQ(pmcGetStatus(&status), 1);
  EXPECT_EQ(status.nState, PMC_CAPTURE_ENDED);
  EXPECT_EQ(status.nSilenceMs[PMC_SOURCE_SYSTEM_SOUND], 0);
  EXPECT_EQ(status.nLostMs[PMC_SOURCE_MICROPHONE], 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(pmcGetStatus(nullptr), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("pmcGetStatus"), std::string::npos);
}

TEST_F(PulseTest, DevicesThatDoNotExistFailBegin) {
  struct Case {
    int nOption;
    std::string sink, source;
    const char* szMessage;
  };
  const std::string mic = pelmora_test::MicrophoneSink() + ".monitor";
  const Case cases[] = {
      {1, "no_such_sink", "", "no PulseAudio sink named \"no_such_sink\""},
      {3, "no_such_sink", mic, "no PulseAudio sink named"},
      {2, "", "no_such_source", "no PulseAudio source named \"no_such_source\""},
      {3, pelmora_test::SystemSink(), "no_such_source", "no PulseAudio source named"},
      // A source is not a sink: the system sound never comes from a microphone.
      {1, mic, "", "no PulseAudio sink named"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szMessage);
    Use(c.nOption, c.sink, c.source);
    Counter counter;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pmcBeginRecord(100, &Count, &counter), 0);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find(c.szMessage), std::string::npos) << errors;
    EXPECT_EQ(counter.nCalls.load(), 0);
  }
}

// Waits up to a limit for the status to satisfy pred; answers whether it did, and how long it
// took.
template <typename Pred>
bool AwaitStatus(Pred pred, std::chrono::milliseconds limit, std::chrono::milliseconds* pTook) {
  const auto start = std::chrono::steady_clock::now();
  PelmoraStatus status{};
  while (std::chrono::steady_clock::now() - start < limit) {
    pmcGetStatus(&status);
    if (pred(status)) {
      *pTook = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// What a recording that moved to another device holds: delivered on time throughout, and from
// the new device's counter every frame after the move.
void ExpectGoesOnFrom(pelmora_test::Recording& recording, std::chrono::milliseconds elapsed,
                      const std::string& errors) {
  const double fElapsed = static_cast<double>(elapsed.count()) * 48;
  EXPECT_GE(static_cast<double>(recording.Frames()), fElapsed - 0.4 * 48000) << errors;
  EXPECT_LE(static_cast<double>(recording.Frames()), fElapsed + 0.1 * 48000) << errors;
  const pelmora_test::Continuity c = pelmora_test::ReadCounter(recording.Copy(), 0);
  EXPECT_TRUE(c.Clean()) << c.Describe() << "\n" << errors;
  EXPECT_GT(c.nCounted, 40000u) << c.Describe();
}

// How a recording that moved ends: a counter played into the sink, then the status as it stands,
// the time since the start, and what the library said; the folder is removed.
struct Ending {
  PelmoraStatus status{};
  std::chrono::milliseconds elapsed{};
  std::string errors;
};
Ending PlayIntoThenEnd(const std::string& folder, const std::string& sink,
                       std::chrono::steady_clock::time_point start) {
  const pid_t player = pelmora_test::PlayCounter(folder, sink, 48000);
  pelmora_test::EndPlayer(player, false);
  std::this_thread::sleep_for(300ms);
  Ending ending;
  pmcGetStatus(&ending.status);
  pmcEndRecord();
  ending.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  ending.errors = testing::internal::GetCapturedStderr();
  std::filesystem::remove_all(folder);
  return ending;
}

// A named sink that goes away (headphones unplugged): the recording goes on from the server's
// default, with a line that says so.
TEST_F(PulseTest, ANamedSinkThatGoesAwayIsReplacedByTheDefault) {
  const std::string sink = "pelmora_vanishing_" + std::to_string(getpid());
  const std::string module =
      Shell("pactl load-module module-null-sink sink_name=" + sink + " rate=48000");
  ASSERT_FALSE(module.empty()) << "pactl could not load a null sink";
  Use(1, sink, "");
  const std::string folder = pelmora_test::MakeTempFolder();
  pelmora_test::Recording recording(10 * 48000);
  testing::internal::CaptureStderr();
  ASSERT_EQ(pmcBeginRecord(100, &pelmora_test::Record, &recording), 1);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(500ms);
  Shell("pactl unload-module " + module);
  std::chrono::milliseconds took{};
  const std::string fallback = pelmora_test::SystemSink() + ".monitor";
  const bool bMoved = AwaitStatus(
      [&](const PelmoraStatus& status) { return fallback == status.szSystemSound; }, 3000ms, &took);
  // What plays into the default from now on is recorded.
  const auto [status, elapsed, errors] = PlayIntoThenEnd(folder, pelmora_test::SystemSink(), start);
  ASSERT_TRUE(bMoved) << errors;
  EXPECT_EQ(status.nState, PMC_CAPTURE_RUNNING);
  EXPECT_EQ(status.nLastEvent, PMC_EVENT_DEVICE_REPLACED) << status.szLastEvent;
  EXPECT_NE(errors.find("the sink \"" + sink +
                        "\" of the system sound went away; recording the "
                        "default sink"),
            std::string::npos)
      << errors;
  ExpectGoesOnFrom(recording, elapsed, errors);
}

// A named device that went away and comes back (headphones plugged in again): once the default
// stood in, the named one is recorded again, with a line that says so.
TEST_F(PulseTest, ANamedDeviceThatComesBackIsRecordedAgain) {
  struct Case {
    int nOption;
    bool bSystem;
  };
  for (const Case& c : {Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(c.bSystem ? "a named sink" : "a named source");
    const std::string sink = "pelmora_returning_" + std::to_string(getpid());
    const std::string load = "pactl load-module module-null-sink sink_name=" + sink + " rate=48000";
    std::string module = Shell(load);
    ASSERT_FALSE(module.empty()) << "pactl could not load a null sink";
    const std::string monitor = sink + ".monitor";
    Use(c.nOption, c.bSystem ? sink : "", c.bSystem ? "" : monitor);
    auto recorded = [&](const PelmoraStatus& status) {
      return std::string(c.bSystem ? status.szSystemSound : status.szMicrophone);
    };
    const std::string folder = pelmora_test::MakeTempFolder();
    pelmora_test::Recording recording(12 * 48000);
    testing::internal::CaptureStderr();
    ASSERT_EQ(pmcBeginRecord(100, &pelmora_test::Record, &recording), 1);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(300ms);
    Shell("pactl unload-module " + module);
    std::chrono::milliseconds took{};
    const bool bReplaced = AwaitStatus(
        [&](const PelmoraStatus& status) {
          return status.nLastEvent == PMC_EVENT_DEVICE_REPLACED && !recorded(status).empty() &&
                 recorded(status) != monitor;
        },
        3000ms, &took);
    module = Shell(load);
    const bool bBack = AwaitStatus(
        [&](const PelmoraStatus& status) { return recorded(status) == monitor; }, 3000ms, &took);
    // What plays into the named sink from now on is recorded.
    const auto [status, elapsed, errors] = PlayIntoThenEnd(folder, sink, start);
    Shell("pactl unload-module " + module);
    ASSERT_TRUE(bReplaced) << errors;
    ASSERT_TRUE(bBack) << errors;
    EXPECT_LT(took.count(), 1000) << errors;
    EXPECT_EQ(status.nState, PMC_CAPTURE_RUNNING);
    EXPECT_EQ(status.nLastEvent, PMC_EVENT_DEVICE_REPLACED) << status.szLastEvent;
    const std::string line = c.bSystem ? "the sink \"" + sink + "\" of the system sound is back"
                                       : "the source \"" + monitor + "\" of the microphone is back";
    EXPECT_NE(errors.find(line + "; recording from it again"), std::string::npos) << errors;
    ExpectGoesOnFrom(recording, elapsed, errors);
  }
}

// Recording the default sink: when the default changes (headphones plugged in), the new one is
// recorded within a second.
TEST_F(PulseTest, TheDefaultSinkIsFollowedWhenItChanges) {
  Use(1, "", "");
  const std::string folder = pelmora_test::MakeTempFolder();
  pelmora_test::Recording recording(10 * 48000);
  testing::internal::CaptureStderr();
  ASSERT_EQ(pmcBeginRecord(100, &pelmora_test::Record, &recording), 1);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(500ms);
  const std::string next = pelmora_test::MicrophoneSink();
  Shell("pactl set-default-sink " + next);
  std::chrono::milliseconds took{};
  const bool bFollowed = AwaitStatus(
      [&](const PelmoraStatus& status) {
        return next + ".monitor" == status.szSystemSound &&
               status.nLastEvent == PMC_EVENT_DEFAULT_FOLLOWED;
      },
      3000ms, &took);
  const pid_t player = pelmora_test::PlayCounter(folder, next, 48000);
  pelmora_test::EndPlayer(player, false);
  std::this_thread::sleep_for(300ms);
  pmcEndRecord();
  Shell("pactl set-default-sink " + pelmora_test::SystemSink());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  const std::string errors = testing::internal::GetCapturedStderr();
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(bFollowed) << errors;
  EXPECT_LT(took.count(), 1000) << errors;
  EXPECT_NE(errors.find("the default sink is now \"" + next + "\""), std::string::npos) << errors;
  ExpectGoesOnFrom(recording, elapsed, errors);
}

// A server of the test's own, on a socket of its own, that the test can take away: PulseAudio,
// or PipeWire with pipewire-pulse (with its session manager, or without one to link streams).
// Its sink is "private_sink"; with bSinkAfterAnother, another null sink comes first, so that
// private_sink has another index than on a server without it.
class PrivateServer {
 public:
  PrivateServer(const std::string& folder, ServerKind kind, bool bSinkAfterAnother = false)
      : m_folder(folder) {
    const std::string first =
        bSinkAfterAnother ? "load-module module-null-sink sink_name=first_sink rate=48000\n" : "";
    const std::string environment = "HOME='" + folder + "/home' XDG_RUNTIME_DIR='" + folder +
                                    "/runtime' XDG_CONFIG_HOME='" + folder +
                                    "/home' XDG_STATE_HOME='" + folder + "/home' ";
    std::string command = "mkdir -p '" + folder + "/home' '" + folder + "/runtime'; chmod 700 '" +
                          folder + "/runtime'; ";
    if (kind == ServerKind::kPulseAudio) {
      const std::string config = folder + "/server.pa";
      if (FILE* file = std::fopen(config.c_str(), "w")) {
        std::fprintf(file,
                     "%sload-module module-null-sink sink_name=private_sink rate=48000\n"
                     "load-module module-native-protocol-unix socket=%s/native auth-anonymous=1\n",
                     first.c_str(), folder.c_str());
        std::fclose(file);
      }
      command += environment + "PULSE_RUNTIME_PATH='" + folder + "/runtime' PULSE_STATE_PATH='" +
                 folder +
                 "/home' pulseaudio --daemonize=no --exit-idle-time=-1 --use-pid-file=no "
                 "--system=false --log-target=file:'" +
                 folder + "/server.log' -n -F '" + config + "' >/dev/null 2>&1 & echo $!";
      m_address = "unix:" + folder + "/native";
    } else {
      // The stack leads a process group of its own, so that Kill takes all of it.
      const std::string manager = kind == ServerKind::kPipeWire ? "wireplumber & " : std::string();
      command += environment +
                 "setsid dbus-run-session -- sh -c 'pipewire & while [ ! -S \"$XDG_RUNTIME_DIR/"
                 "pipewire-0\" ]; do sleep 0.05; done; " +
                 manager + "pipewire-pulse & wait' >'" + folder + "/server.log' 2>&1 & echo $!";
      m_address = "unix:" + folder + "/runtime/pulse/native";
      m_bGroup = true;
    }
    m_pid = std::atoi(Shell(command).c_str());
    for (int i = 0; i < 100 && !Ready(); ++i) std::this_thread::sleep_for(50ms);
    if (kind != ServerKind::kPulseAudio && Ready()) {
      for (const char* szSink : {bSinkAfterAnother ? "first_sink" : nullptr, "private_sink"}) {
        if (szSink == nullptr) continue;
        Shell("PULSE_SERVER='" + m_address +
              "' pactl load-module module-null-sink sink_name=" + szSink + " rate=48000");
      }
    }
  }
  ~PrivateServer() { Kill(); }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  bool Ready() const {
    return Shell("PULSE_SERVER='" + m_address + "' pactl info >/dev/null 2>&1 && echo up") == "up";
  }
  void Kill() {
    if (m_pid > 0) {
      kill(m_bGroup ? -m_pid : m_pid, SIGKILL);
      Shell("while kill -0 " + std::to_string(m_pid) + " 2>/dev/null; do sleep 0.05; done");
      m_pid = 0;
    }
  }
  const std::string& Address() const { return m_address; }

 private:
  std::string m_folder;
  std::string m_address;
  pid_t m_pid = 0;
  bool m_bGroup = false;  // m_pid leads a process group
};

// A server that goes away for good: with reconnect = 0 delivery ends at once, otherwise silence
// is delivered on time until the limit passes; then delivery ends, with the line it always had.
TEST_F(PulseTest, AServerThatStaysAwayEndsDeliveryAndSaysSo) {
  struct Case {
    const char* szReconnect;
    int nSilenceMs;  // delivered after the server went
  };
  for (const Case& c : {Case{"0", 0}, Case{"1", 1000}}) {
    SCOPED_TRACE(std::string("reconnect = ") + c.szReconnect);
    const std::string folder = pelmora_test::MakeTempFolder();
    ASSERT_FALSE(folder.empty());
    const std::string shared = pelmora_test::EnvOr("PULSE_SERVER", "");
    setenv("PELMORA_RECONNECT", c.szReconnect, 1);
    {
      PrivateServer server(folder, KindOfThisRun());
      ASSERT_TRUE(server.Ready()) << "the private server did not start";
      setenv("PULSE_SERVER", server.Address().c_str(), 1);
      Use(1, "private_sink", "");
      Counter counter;
      testing::internal::CaptureStderr();
      const int32_t nBegun = pmcBeginRecord(100, &Count, &counter);
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (nBegun == 1 && counter.nCalls.load() < 2 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
      }
      // Counted as the signal goes: the wait for the process to be gone may take a while.
      const int nAtKill = counter.nCalls.load();
      server.Kill();
      int nBefore = -1;
      while (nBefore != counter.nCalls.load() && std::chrono::steady_clock::now() < end) {
        nBefore = counter.nCalls.load();
        std::this_thread::sleep_for(400ms);
      }
      PelmoraStatus status{};
      pmcGetStatus(&status);
      EXPECT_EQ(pmcEndRecord(), 1);
      const std::string errors = testing::internal::GetCapturedStderr();
      ASSERT_EQ(nBegun, 1) << errors;
      EXPECT_GE(counter.nCalls.load(), 2);
      EXPECT_EQ(nBefore, counter.nCalls.load()) << "deliveries went on without the server";
      EXPECT_NEAR((counter.nCalls.load() - nAtKill) * 100, c.nSilenceMs, 500) << errors;
      EXPECT_NE(errors.find("the PulseAudio server went away"), std::string::npos) << errors;
      EXPECT_NE(errors.find("capture ended"), std::string::npos) << errors;
      EXPECT_EQ(status.nState, PMC_CAPTURE_ENDED);
      EXPECT_EQ(status.nLastEvent, PMC_EVENT_ENDED) << status.szLastEvent;
    }
    unsetenv("PELMORA_RECONNECT");
    setenv("PULSE_SERVER", shared.c_str(), 1);
    std::filesystem::remove_all(folder);
  }
}

// A server that restarts within the limit: silence on time while it is away, then the same
// stream records again from the new server.
TEST_F(PulseTest, AServerThatRestartsIsReconnectedToAndTheOutageIsSilence) {
  const std::string folder = pelmora_test::MakeTempFolder();
  ASSERT_FALSE(folder.empty());
  const std::string shared = pelmora_test::EnvOr("PULSE_SERVER", "");
  {
    auto server = std::make_unique<PrivateServer>(folder, KindOfThisRun());
    ASSERT_TRUE(server->Ready()) << "the private server did not start";
    setenv("PULSE_SERVER", server->Address().c_str(), 1);
    Use(1, "private_sink", "");
    pelmora_test::Recording recording(20 * 48000);
    testing::internal::CaptureStderr();
    ASSERT_EQ(pmcBeginRecord(100, &pelmora_test::Record, &recording), 1);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(500ms);
    server->Kill();
    const auto killed = std::chrono::steady_clock::now();
    std::chrono::milliseconds took{};
    const bool bLost = AwaitStatus(
        [](const PelmoraStatus& status) { return status.nState == PMC_CAPTURE_RECONNECTING; },
        2000ms, &took);
    std::this_thread::sleep_for(700ms);
    server = std::make_unique<PrivateServer>(folder, KindOfThisRun());
    const bool bBack = AwaitStatus(
        [](const PelmoraStatus& status) {
          return status.nState == PMC_CAPTURE_RUNNING && status.szSystemSound[0] != '\0';
        },
        8000ms, &took);
    const auto back = std::chrono::steady_clock::now();
    const pid_t player = pelmora_test::PlayCounter(folder, "private_sink", 48000);
    pelmora_test::EndPlayer(player, false);
    std::this_thread::sleep_for(300ms);
    PelmoraStatus status{};
    pmcGetStatus(&status);
    pmcEndRecord();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(bLost) << errors;
    ASSERT_TRUE(bBack) << errors;
    EXPECT_EQ(status.nLastEvent, PMC_EVENT_RECONNECTED) << status.szLastEvent;
    EXPECT_EQ(status.nEvents, 2u) << errors;
    EXPECT_EQ(std::string(status.szSystemSound), "private_sink.monitor");
    EXPECT_NE(errors.find("the PulseAudio server is back after"), std::string::npos) << errors;
    // The outage was silence, at least as long as the server was away.
    const double fAwayMs = std::chrono::duration<double, std::milli>(back - killed).count();
    EXPECT_GE(static_cast<double>(status.nSilenceMs[PMC_SOURCE_SYSTEM_SOUND]), fAwayMs - 300)
        << errors;
    ExpectGoesOnFrom(recording, elapsed, errors);
    server.reset();
  }
  setenv("PULSE_SERVER", shared.c_str(), 1);
  std::filesystem::remove_all(folder);
}

// An application's streams on a named sink, across a server restart: the sink is looked up
// again on the new server, which numbers it anew, and what the application plays into it is
// recorded.
TEST_F(PulseTest, AnApplicationOnANamedSinkIsFollowedAgainAfterTheServerRestarts) {
  const std::string folder = pelmora_test::MakeTempFolder();
  ASSERT_FALSE(folder.empty());
  const std::string shared = pelmora_test::EnvOr("PULSE_SERVER", "");
  {
    auto server = std::make_unique<PrivateServer>(folder, KindOfThisRun());
    ASSERT_TRUE(server->Ready()) << "the private server did not start";
    setenv("PULSE_SERVER", server->Address().c_str(), 1);
    // The counter's player runs pacat.
    setenv("PELMORA_APP", "pacat", 1);
    Use(1, "private_sink", "");
    pelmora_test::Recording recording(20 * 48000);
    testing::internal::CaptureStderr();
    ASSERT_EQ(pmcBeginRecord(100, &pelmora_test::Record, &recording), 1);
    std::this_thread::sleep_for(300ms);
    server->Kill();
    std::chrono::milliseconds took{};
    const bool bLost = AwaitStatus(
        [](const PelmoraStatus& status) { return status.nState == PMC_CAPTURE_RECONNECTING; },
        2000ms, &took);
    server = std::make_unique<PrivateServer>(folder, KindOfThisRun(), true);
    const bool bBack = AwaitStatus(
        [](const PelmoraStatus& status) { return status.nState == PMC_CAPTURE_RUNNING; }, 8000ms,
        &took);
    const pid_t player = pelmora_test::PlayCounter(folder, "private_sink", 48000);
    const bool bFollowed = AwaitStatus(
        [](const PelmoraStatus&) { return pmcGetAppStreamCount() == 1; }, 2000ms, &took);
    pelmora_test::EndPlayer(player, false);
    std::this_thread::sleep_for(300ms);
    pmcEndRecord();
    unsetenv("PELMORA_APP");
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(bLost) << errors;
    ASSERT_TRUE(bBack) << errors;
    EXPECT_TRUE(bFollowed) << errors;
    const pelmora_test::Continuity c = pelmora_test::ReadCounter(recording.Copy(), 0);
    EXPECT_TRUE(c.Clean()) << c.Describe() << "\n" << errors;
    EXPECT_GT(c.nCounted, 40000u) << c.Describe();
    server.reset();
  }
  setenv("PULSE_SERVER", shared.c_str(), 1);
  std::filesystem::remove_all(folder);
}

// PipeWire answers on the PulseAudio protocol before anything links streams: without its
// session manager a stream never starts, and the error says what is missing.
TEST_F(PulseTest, APipeWireServerThatLinksNoStreamsIsNamedInTheError) {
  if (Shell("command -v pipewire-pulse").empty()) GTEST_SKIP() << "needs pipewire-pulse";
  const std::string folder = pelmora_test::MakeTempFolder();
  ASSERT_FALSE(folder.empty());
  const std::string shared = pelmora_test::EnvOr("PULSE_SERVER", "");
  {
    PrivateServer server(folder, ServerKind::kPipeWireWithoutSessionManager);
    ASSERT_TRUE(server.Ready()) << "the private server did not start";
    setenv("PULSE_SERVER", server.Address().c_str(), 1);
    Use(1, "private_sink", "");
    Counter counter;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pmcBeginRecord(100, &Count, &counter), 0);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(counter.nCalls.load(), 0);
    EXPECT_NE(errors.find("no answer"), std::string::npos) << errors;
    EXPECT_NE(errors.find("session manager"), std::string::npos) << errors;
  }
  setenv("PULSE_SERVER", shared.c_str(), 1);
  std::filesystem::remove_all(folder);
}

}  // namespace
