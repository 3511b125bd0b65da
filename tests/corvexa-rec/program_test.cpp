// corvexa-rec as a user runs it: what it refuses to overwrite, how it ends and says why, what it
// records for a duration, and what a terminal shows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "doubles/stalling_server.h"
#include "sound_server.h"
#include "test_audio.h"

namespace {

using corvexa_rec_test::Child;
using corvexa_rec_test::ChildResult;
using corvexa_rec_test::ChildSetup;
using corvexa_rec_test::RunRecorder;

constexpr int kExitDone = 0;
constexpr int kExitUsage = 2;
constexpr int kExitNotStarted = 3;
constexpr int kExitRecordingFailed = 4;

// Runs a shell command; its standard output (standard error passes through).
std::string Capture(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (size_t nRead; (nRead = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
    output.append(buffer, nRead);
  pclose(pipe);
  return output;
}

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string ReadBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every line of standard error parsed as JSON by python3; the expression's value over them
// (`lines`, a list of objects), or "not JSON: <line>" for the first line that is not an object.
std::string JsonQuery(const std::string& errors, const std::string& expression,
                      const std::string& scratch) {
  std::ofstream(scratch, std::ios::binary) << errors;
  return Capture("python3 -c " +
                 ShellQuoted("import json, sys\n"
                             "lines = []\n"
                             "for line in open(sys.argv[1], encoding='utf-8'):\n"
                             "    try:\n"
                             "        o = json.loads(line)\n"
                             "        assert isinstance(o, dict)\n"
                             "    except Exception:\n"
                             "        print('not JSON: ' + line.rstrip()); sys.exit()\n"
                             "    lines.append(o)\n"
                             "print(" +
                             expression + ")\n") +
                 " " + ShellQuoted(scratch));
}

// A stereo tone at this peak amplitude: the left channel 441 Hz, the right 882 Hz.
void AppendTone(pelmora_test::Pcm* pPcm, double fSeconds, double fAmplitude) {
  const auto nFrames = static_cast<size_t>(fSeconds * pPcm->nRate);
  const size_t nStart = pPcm->Frames();
  for (size_t i = 0; i < nFrames; ++i) {
    const double t = static_cast<double>(nStart + i) / pPcm->nRate;
    pPcm->samples.push_back(static_cast<int16_t>(fAmplitude * std::sin(2 * M_PI * 441 * t)));
    pPcm->samples.push_back(static_cast<int16_t>(fAmplitude * std::sin(2 * M_PI * 882 * t)));
  }
}

// corvexa-rec with these arguments writing a wav to standard output, read by a reader that
// starts only after nStallSeconds and saves what it reads to the output: its exit status and
// standard error.
ChildResult RunIntoAStallingReader(const std::string& arguments, int nStallSeconds,
                                   const std::string& output) {
  const std::string status = output + ".status";
  const std::string errors = output + ".errors";
  Capture("{ XDG_CONFIG_HOME=/nonexistent " + ShellQuoted(CORVEXA_REC_PATH) + " " + arguments +
          " -f wav -o - 2>" + ShellQuoted(errors) + "; echo $? >" + ShellQuoted(status) +
          "; } | { sleep " + std::to_string(nStallSeconds) + "; cat >" + ShellQuoted(output) +
          "; }");
  ChildResult result;
  result.nExit = std::atoi(ReadBytes(status).c_str());
  result.output = ReadBytes(errors);
  return result;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = pelmora_test::MakeTempFolder();
    ASSERT_FALSE(m_folder.empty());
    m_nRate = pelmora_test::EngineSampleRate();
    m_input = WriteInput("input.wav", 3.5);
  }
  void TearDown() override { std::filesystem::remove_all(m_folder); }

  std::string Path(const std::string& name) const { return m_folder + "/" + name; }
  // A WAV of this many seconds of a tone at -12 dBFS.
  std::string WriteInput(const std::string& name, double fSeconds) const {
    pelmora_test::Pcm pcm{m_nRate, 2, {}};
    AppendTone(&pcm, fSeconds, 8000);
    pelmora_test::WriteWav(Path(name), pcm);
    return Path(name);
  }
  size_t Frames(double fSeconds) const {
    return static_cast<size_t>(std::llround(fSeconds * m_nRate));
  }

  std::string m_folder;
  std::string m_input;
  int m_nRate = 0;
};

// ---- Existing files ----

TEST_F(Program, NeverReplacesAFileUnlessAskedAndNeverItsInput) {
  const std::string existing = Path("existing.wav");
  std::ofstream(existing) << "an earlier recording";
  const std::string background = WriteInput("background.wav", 1);
  std::filesystem::create_directory(Path("folder"));
  std::filesystem::create_hard_link(m_input, Path("input-link.wav"));
  struct Case {
    std::vector<std::string> arguments;
    const char* szMessage;
  };
  const Case cases[] = {
      {{"--file", m_input, "-o", existing}, "exists; -y replaces it"},
      {{"--file", m_input, "-n", "-o", existing}, "exists; -y replaces it"},
      {{"--file", m_input, "-y", "-n", "-o", existing}, "-y and -n exclude each other"},
      {{"--file", m_input, "-y", "-o", m_input}, "is the input"},
      {{"--file", m_input, "-y", "-o", m_folder + "/./input.wav"}, "is the input"},
      {{"--file", m_input, "-y", "-o", Path("input-link.wav")}, "is the input"},
      {{"--file", m_input, "-y", "--background", background, "-o", background}, "is the input"},
      {{"--file", m_input, "-y", "-o", Path("folder")}, "is not a regular file"},
  };
  const std::string inputBytes = ReadBytes(m_input);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const ChildResult result = RunRecorder(c.arguments);
    EXPECT_EQ(result.nExit, kExitUsage) << result.output;
    EXPECT_TRUE(Contains(result.output, c.szMessage)) << result.output;
    EXPECT_FALSE(Contains(result.output, "recording the file")) << "refused before it began";
  }
  EXPECT_EQ(ReadBytes(existing), "an earlier recording");
  EXPECT_EQ(ReadBytes(m_input), inputBytes);
  EXPECT_TRUE(std::filesystem::is_directory(Path("folder")));

  // Asked to, it replaces the file with the recording.
  const ChildResult replaced =
      RunRecorder({"--file", m_input, "--pace", "fast", "-y", "-o", existing});
  EXPECT_EQ(replaced.nExit, kExitDone) << replaced.output;
  EXPECT_EQ(pelmora_test::DecodeFile(existing).Frames(), Frames(3.5));
}

// A start that fails leaves an existing output exactly as it was, even with -y.
TEST_F(Program, AFailedStartLeavesTheExistingOutputAsItWas) {
  const std::string meeting = Path("meeting.mp3");
  const ChildResult first = RunRecorder({"--file", m_input, "--pace", "fast", "-o", meeting});
  ASSERT_EQ(first.nExit, kExitDone) << first.output;
  const std::string before = ReadBytes(meeting);
  ASSERT_GT(before.size(), 1000u);

  struct Case {
    const char* szName;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
    bool bNeedsServer;
  };
  const Case cases[] = {
      {"no sound server",
       {"-y", "-o", meeting},
       {{"PULSE_SERVER", "unix:" + Path("no-server")}, {"PELMORA_FILE", ""}},
       false},
      {"a sink that does not exist", {"--sink", "typo", "-y", "-o", meeting}, {}, true},
      {"an input file that does not decode",
       {"-y", "-o", meeting},
       {{"PELMORA_BACKEND", "file"}, {"PELMORA_FILE", meeting + ".absent"}},
       false},
  };
  const bool bServer = std::getenv("CORVEXA_SOUND_SERVER") != nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    if (c.bNeedsServer && !bServer) continue;
    ChildSetup setup;
    setup.arguments = c.arguments;
    setup.environment = c.environment;
    const ChildResult result = RunRecorder(setup);
    EXPECT_EQ(result.nExit, kExitNotStarted) << result.output;
    EXPECT_TRUE(Contains(result.output, "recording did not start")) << result.output;
    EXPECT_EQ(ReadBytes(meeting), before);
  }
}

// Detection answers that it began whether or not the capture did: one that cannot begin is a
// failure to start all the same, not a detection of silence that ends well.
TEST_F(Program, ADetectionStartsOnlyWhenItsCaptureBegins) {
  ChildSetup setup;
  setup.arguments = {"--detect", "-d", "2"};
  setup.environment = {{"PULSE_SERVER", "unix:" + Path("no-server")}, {"PELMORA_FILE", ""}};
  const ChildResult result = RunRecorder(setup);
  EXPECT_EQ(result.nExit, kExitNotStarted) << result.output;
  EXPECT_TRUE(
      Contains(result.output, "detection did not start: cannot reach the PulseAudio server"))
      << result.output;
  EXPECT_FALSE(Contains(result.output, "the duration was recorded")) << result.output;
  EXPECT_FALSE(Contains(result.output, "elapsed")) << result.output;

  // With the server there, the same detection ends well at its duration.
  if (std::getenv("CORVEXA_SOUND_SERVER") == nullptr) return;
  const ChildResult detected = RunRecorder({"--detect", "-d", "1"});
  EXPECT_EQ(detected.nExit, kExitDone) << detected.output;
  EXPECT_TRUE(Contains(detected.output, "stopped: the duration was recorded")) << detected.output;
}

// ---- How a recording ends ----

TEST_F(Program, AFileSizeLimitEndsTheRecordingAtOnceNamingTheCauseAndKeepsAPlayableFile) {
  const std::string input = WriteInput("long.wav", 20);
  const std::string output = Path("out.wav");
  ChildSetup setup;
  setup.arguments = {"--file", input, "--pace", "fast", "-o", output};
  setup.nFileSizeLimit = 512 * 1024;  // about 2.7 s of 48 kHz stereo
  const ChildResult result = RunRecorder(setup);
  EXPECT_EQ(result.nSignal, 0) << "killed by signal " << result.nSignal;
  EXPECT_EQ(result.nExit, kExitRecordingFailed) << result.output;
  EXPECT_TRUE(Contains(result.output, "the encoder failed")) << result.output;
  EXPECT_TRUE(Contains(result.output, "File too large")) << result.output;
  EXPECT_FALSE(Contains(result.output, "stopped delivering")) << result.output;
  // The audio written before the failure is kept: under the output's name, or under the
  // encoder's temporary name; the message says which.
  const std::string left = std::filesystem::exists(output) ? output : output + ".part";
  EXPECT_TRUE(Contains(result.output, " s) is in " + left + "\n")) << result.output;
  const pelmora_test::Pcm recorded = pelmora_test::DecodeFile(left);
  EXPECT_EQ(recorded.nChannels, 2);
  EXPECT_GT(recorded.Frames(), Frames(1));
  EXPECT_LT(recorded.Frames(), Frames(3));
}

TEST_F(Program, EverySignalThatEndsTheProgramFinishesTheFile) {
  const std::string input = WriteInput("long.wav", 30);
  for (const int nSignal : {SIGHUP, SIGTERM, SIGINT}) {
    SCOPED_TRACE(nSignal);
    const std::string output = Path("signal-" + std::to_string(nSignal) + ".m4a");
    ChildSetup setup;
    setup.arguments = {"--file", input, "--pace", "realtime", "-o", output};
    Child child(setup);
    // A line a second off a terminal, with the progress through the file: by the second one
    // there is recorded audio behind it (its recorded time may read 00:00:00.9 or 00:00:02.0
    // under load, so the elapsed time is what the test waits for).
    ASSERT_TRUE(child.WaitFor("elapsed 00:00:02", std::chrono::seconds(30))) << child.Output();
    EXPECT_TRUE(child.WaitFor(" of 00:00:30.0 ", std::chrono::seconds(5))) << child.Output();
    child.Signal(nSignal);
    const ChildResult result = child.Finish(std::chrono::seconds(30));
    EXPECT_EQ(result.nSignal, 0);
    EXPECT_EQ(result.nExit, kExitDone) << result.output;
    EXPECT_TRUE(Contains(result.output, "interrupted by")) << result.output;
    const pelmora_test::Pcm recorded = pelmora_test::DecodeFile(output);
    EXPECT_EQ(recorded.nChannels, 2);
    EXPECT_GE(recorded.Frames(), Frames(1));
  }
}

TEST_F(Program, ASignalEndsAStartThatWaitsForAnInputThatDoesNotAnswer) {
  using namespace std::chrono_literals;
  // The capture library's file source on a URL of a server that never answers: the start would
  // wait its whole time-out, 10 s.
  for (const int nSignal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(nSignal);
    doubles::StallingServer server;
    ASSERT_TRUE(server.Listening());
    const std::string output = Path("never.mp3");
    ChildSetup setup;
    setup.arguments = {"-o", output};
    setup.environment = {{"PELMORA_BACKEND", "file"}, {"PELMORA_FILE", server.Url("talk.wav")}};
    Child child(setup);
    const auto start = std::chrono::steady_clock::now();
    while (server.Accepted() == 0 && std::chrono::steady_clock::now() - start < 20s) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(server.Accepted(), 1);
    std::this_thread::sleep_for(200ms);  // well into the wait
    const auto signalled = std::chrono::steady_clock::now();
    child.Signal(nSignal);
    const ChildResult result = child.Finish(std::chrono::seconds(30));
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s) << "the start waited on";
    EXPECT_EQ(result.nExit, kExitNotStarted) << result.output;
    EXPECT_TRUE(Contains(result.output, "before the recording started")) << result.output;
    EXPECT_FALSE(std::filesystem::exists(output));
  }
}

// ---- Durations ----

TEST_F(Program, DurationIsRecordedAudioExactToTheBufferAtAnyPace) {
  const std::string input = WriteInput("long.wav", 10);
  struct Case {
    const char* szDuration;
    const char* szPace;
    double fSeconds;
  };
  const Case cases[] = {
      {"3s", "fast", 3.0},     {"00:00:03", "fast", 3.0}, {"0:02.5", "20x", 2.5},
      {"1500ms", "fast", 1.5}, {"2", "realtime", 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.szDuration) + " at " + c.szPace);
    const std::string output = Path(std::string("d-") + c.szPace + ".wav");
    std::filesystem::remove(output);
    const ChildResult result =
        RunRecorder({"--file", input, "--pace", c.szPace, "-d", c.szDuration, "-o", output});
    EXPECT_EQ(result.nExit, kExitDone) << result.output;
    EXPECT_TRUE(Contains(result.output, "stopped: the duration was recorded")) << result.output;
    EXPECT_EQ(pelmora_test::DecodeFile(output).Frames(), Frames(c.fSeconds));
    // The progress is of the duration asked for, not of the whole file.
    if (std::string(c.szPace) == "realtime") {
      EXPECT_TRUE(Contains(result.output, " of 00:00:02.0 100% ")) << result.output;
    }
  }
}

// A file read as fast as the codec encodes is recorded whole, however long it is.
TEST_F(Program, ALongFileAtFastPaceIsRecordedWhole) {
  const std::string input = WriteInput("long.wav", 75);
  const std::string output = Path("long.mp3");
  const ChildResult result = RunRecorder({"--file", input, "--pace", "fast", "-o", output});
  EXPECT_EQ(result.nExit, kExitDone) << result.output;
  EXPECT_TRUE(Contains(result.output, "stopped: the input file was recorded whole"))
      << result.output;
  EXPECT_TRUE(Contains(result.output, "recorded 0:01:15.000")) << result.output;
  EXPECT_EQ(pelmora_test::DecodeFile(output).Frames(), Frames(75));
}

// An encoder held back (here by a reader of standard output that stops reading for longer than
// the capture watchdog waits) only makes a file recording slower: the capture waits for it and
// the recording ends whole.
TEST_F(Program, AFileSourceHeldBackByTheEncoderIsSlowerNotStopped) {
  const std::string input = WriteInput("long.wav", 20);
  const std::string output = Path("held.wav");
  const ChildResult result =
      RunIntoAStallingReader("--file " + ShellQuoted(input) + " --pace fast", 5, output);
  EXPECT_EQ(result.nExit, kExitDone) << result.output;
  EXPECT_FALSE(Contains(result.output, "stopped delivering")) << result.output;
  EXPECT_EQ(pelmora_test::DecodeFile(output).Frames(), Frames(20));
}

// A live capture does not wait: a reader of standard output that stalls for longer than the
// encoder's queue holds (and its output's wait) ends the recording, and the reason is the
// encoder's, not the server's: the full queue or the write that waited, whichever came first.
TEST_F(Program, AReaderThatStallsALiveRecordingEndsItWithTheEncodersReason) {
  if (std::getenv("CORVEXA_SOUND_SERVER") == nullptr) GTEST_SKIP() << "no private sound server";
  const ChildResult result = RunIntoAStallingReader("--capture 1", 14, Path("stalled.wav"));
  EXPECT_EQ(result.nExit, kExitRecordingFailed) << result.output;
  EXPECT_TRUE(Contains(result.output, "corvexa-rec: the encoder failed: ")) << result.output;
  EXPECT_TRUE(Contains(result.output, ": the output has taken nothing for 1")) << result.output;
  EXPECT_FALSE(Contains(result.output, "; 0 bytes refused")) << result.output;
  EXPECT_FALSE(Contains(result.output, "stopped delivering")) << result.output;
}

// A reader of standard output that keeps it open and never reads again: the encoder's wait for
// the output ends the recording with that reason, where the Stop would wait for ever.
TEST_F(Program, AReaderThatNeverReadsAgainEndsTheRecordingWithTheOutputsReason) {
  const std::string input = WriteInput("long.wav", 20);
  struct Case {
    const char* szName;
    std::vector<std::string> arguments;
    bool bLive;
  };
  const Case cases[] = {
      {"file source", {"--file", input, "--pace", "fast"}, false},
      {"file source, JSON status", {"--status", "json", "--file", input, "--pace", "fast"}, false},
      {"live capture", {"--capture", "1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    if (c.bLive && std::getenv("CORVEXA_SOUND_SERVER") == nullptr) continue;
    ChildSetup setup;
    setup.arguments = c.arguments;
    setup.arguments.insert(setup.arguments.end(), {"-f", "wav", "-o", "-"});
    setup.environment = {{"TESSALINE_OUTPUT_TIMEOUT", "1"}};
    setup.bOutputUnread = true;
    const auto start = std::chrono::steady_clock::now();
    Child child(setup);
    const ChildResult result = child.Finish(std::chrono::seconds(30));
    EXPECT_EQ(result.nSignal, 0) << "still waiting for the reader after 30 s";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(result.nExit, kExitRecordingFailed) << result.output;
    EXPECT_TRUE(Contains(result.output, "the output has taken nothing for 1.0 s")) << result.output;
    EXPECT_FALSE(Contains(result.output, "stopped delivering")) << result.output;
  }
}

// What a killed recording left under its temporary name is kept, and named when the next
// recording to the same path starts.
TEST_F(Program, ALeftoverOfAKilledRecordingIsNamedWhenTheNextOneStarts) {
  const std::string input = WriteInput("long.wav", 30);
  const std::string output = Path("talk.mp3");
  {
    ChildSetup setup;
    setup.arguments = {"--file", input, "--pace", "realtime", "-o", output};
    Child child(setup);
    ASSERT_TRUE(child.WaitFor("elapsed 00:00:02", std::chrono::seconds(30))) << child.Output();
    child.Signal(SIGKILL);
    child.Finish(std::chrono::seconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(output + ".part"));
  ASSERT_FALSE(std::filesystem::exists(output));
  std::ofstream(output + ".7.part") << "not audio";
  std::ofstream(Path("talk.mp3.x.part")) << "another name";
  const std::string left = ReadBytes(output + ".part");
  const ChildResult result =
      RunRecorder({"--file", m_input, "--pace", "fast", "-d", "1", "-o", output});
  ASSERT_EQ(result.nExit, kExitDone) << result.output;
  const std::string named = "kept: " + output + ".part, ";
  const size_t at = result.output.find(named);
  ASSERT_NE(at, std::string::npos) << result.output;
  // The time it holds: about the two seconds recorded before the kill.
  const double fSeconds = std::atof(result.output.c_str() + at + named.size());
  EXPECT_GE(fSeconds, 1.0) << result.output;
  EXPECT_LE(fSeconds, 4.0) << result.output;
  EXPECT_TRUE(Contains(result.output, " s, from an earlier recording that did not finish\n"))
      << result.output;
  EXPECT_TRUE(Contains(result.output, "kept: " + output + ".7.part, from an earlier recording"))
      << result.output;
  EXPECT_FALSE(Contains(result.output, "x.part")) << result.output;
  EXPECT_LT(at, result.output.find(".7.part")) << result.output;
  EXPECT_EQ(ReadBytes(output + ".part"), left);
  EXPECT_GE(pelmora_test::DecodeFile(output).Frames(), Frames(1));
}

// A sound server that goes away ends the recording as a failure, and the message names the file
// that kept what was recorded.
TEST_F(Program, WhenTheSoundServerGoesAwayTheMessageNamesTheFileThatKeptTheAudio) {
  if (Capture("command -v pulseaudio").empty()) GTEST_SKIP() << "needs pulseaudio";
  // A PulseAudio server of the test's own, on a socket of its own, that the test takes away.
  const std::string server = Path("server");
  std::filesystem::create_directories(server + "/runtime");
  std::filesystem::permissions(server + "/runtime", std::filesystem::perms::owner_all);
  std::ofstream(server + "/server.pa")
      << "load-module module-null-sink sink_name=private_sink rate=48000\n"
      << "load-module module-native-protocol-unix socket=" << server
      << "/native auth-anonymous=1\n";
  const std::string folder = ShellQuoted(server);
  const std::string pid = Capture(
      "HOME=" + folder + " XDG_RUNTIME_DIR=" + folder + "/runtime PULSE_RUNTIME_PATH=" + folder +
      "/runtime PULSE_STATE_PATH=" + folder +
      " pulseaudio --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=false -n -F " +
      folder + "/server.pa >/dev/null 2>&1 & echo $!");
  ASSERT_GT(std::atoi(pid.c_str()), 0);
  struct Stopper {
    std::string pid;
    ~Stopper() { Capture("{ kill -9 " + pid + "; } 2>/dev/null"); }
  } stopper{pid};
  const std::string address = "unix:" + server + "/native";
  ASSERT_TRUE(Contains(Capture("for i in $(seq 100); do PULSE_SERVER=" + ShellQuoted(address) +
                               " pactl info >/dev/null 2>&1 && echo up && break; sleep 0.05; done"),
                       "up"));
  const std::string output = Path("talk.mp3");
  ChildSetup setup;
  setup.arguments = {"--capture", "1", "-o", output};
  // The capture ends as soon as the server goes, instead of waiting for it to come back.
  setup.environment = {{"PULSE_SERVER", address}, {"PELMORA_FILE", ""}, {"PELMORA_RECONNECT", "0"}};
  Child child(setup);
  ASSERT_TRUE(child.WaitFor("elapsed 00:00:02", std::chrono::seconds(30))) << child.Output();
  Capture("kill -9 " + pid);
  const ChildResult result = child.Finish(std::chrono::seconds(30));
  EXPECT_EQ(result.nExit, kExitRecordingFailed) << result.output;
  EXPECT_TRUE(Contains(result.output, "the PulseAudio server went away")) << result.output;
  EXPECT_TRUE(Contains(result.output, " s) is in " + output + "\n")) << result.output;
  EXPECT_GE(pelmora_test::DecodeFile(output).Frames(), Frames(1));
}

// The input is looked at before the start: its length, for the progress, comes from its header
// where the header says it and from FFmpeg's stream search where not; what cannot be recorded is
// refused as a usage error.
TEST_F(Program, TheInputsLengthIsKnownInEveryContainerAndWhatCannotBeRecordedIsRefused) {
  for (const char* szExtension : {"wav", "flac", "ogg", "m4a", "mp3", "mka"}) {
    SCOPED_TRACE(szExtension);
    const std::string input = Path(std::string("input.") + szExtension);
    if (input != m_input)
      Capture("ffmpeg -loglevel error -y -i " + ShellQuoted(m_input) + " " + ShellQuoted(input));
    const std::string output = Path(std::string("from-") + szExtension + ".wav");
    const ChildResult result = RunRecorder({"--file", input, "--pace", "fast", "-o", output});
    EXPECT_EQ(result.nExit, kExitDone) << result.output;
    EXPECT_TRUE(Contains(result.output, " of 00:00:03.5 ")) << result.output;
  }
  std::ofstream(Path("text.wav")) << "not audio at all";
  pelmora_test::Pcm slow{500, 2, std::vector<int16_t>(1000)};
  pelmora_test::WriteWav(Path("slow.wav"), slow);
  const std::pair<std::string, const char*> refused[] = {
      {Path("text.wav"), "not an audio file FFmpeg decodes"},
      {Path("slow.wav"), "a sample rate of 500 Hz, outside"},
  };
  for (const auto& [input, szMessage] : refused) {
    SCOPED_TRACE(input);
    const ChildResult result = RunRecorder({"--file", input, "-o", Path("never.wav")});
    EXPECT_EQ(result.nExit, kExitUsage) << result.output;
    EXPECT_TRUE(Contains(result.output, szMessage)) << result.output;
    EXPECT_FALSE(std::filesystem::exists(Path("never.wav")));
  }
}

// ---- Roll-over ----

TEST_F(Program, RollOverNamesFollowTheOutputSkipTakenNamesAndAreCountedExactly) {
  const std::string output = Path("talk.wav");
  std::ofstream(Path("talk-3.wav")) << "kept";
  const ChildResult result = RunRecorder(
      {"--file", m_input, "--pace", "fast", "-o", output, "--limit-time", "1s", "--roll-over"});
  EXPECT_EQ(result.nExit, kExitDone) << result.output;
  EXPECT_EQ(ReadBytes(Path("talk-3.wav")), "kept");
  const std::vector<std::pair<std::string, double>> files = {
      {"talk.wav", 1.0}, {"talk-2.wav", 1.0}, {"talk-4.wav", 1.0}, {"talk-5.wav", 0.5}};
  for (const auto& [name, fSeconds] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(pelmora_test::DecodeFile(Path(name)).Frames(), Frames(fSeconds));
    // The summary's time of each file is what the file holds.
    const std::string line = (fSeconds == 1.0 ? "0:00:01.000  " : "0:00:00.500  ") + Path(name);
    EXPECT_TRUE(Contains(result.output, line)) << result.output;
  }
  EXPECT_TRUE(Contains(result.output, "recorded 0:00:03.500 in 4 files")) << result.output;
}

// The files reported are the engine's: when it names a file itself (a pattern without {n} rolls
// over to a name that is taken), every file it left is listed, in the summary and in JSON, each
// with the time it holds.
TEST_F(Program, EveryFileTheEngineLeftIsReportedWithItsTime) {
  const std::string folder = Path("named");
  std::filesystem::create_directory(folder);
  for (const bool bJson : {false, true}) {
    SCOPED_TRACE(bJson ? "json" : "plain");
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      std::filesystem::remove(entry.path());
    ChildSetup setup;
    setup.arguments = {
        "--file",      m_input,          "--pace",    "fast", "--limit-time",       "0.5s",
        "--roll-over", "--name-pattern", "fixed.wav", "-o",   folder + "/first.wav"};
    if (bJson) setup.arguments.insert(setup.arguments.begin(), {"--status", "json"});
    const ChildResult result = RunRecorder(setup);
    ASSERT_EQ(result.nExit, kExitDone) << result.output;
    // What is on disk: seven files of 0.5 s.
    std::set<std::string> onDisk;
    size_t nFrames = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      onDisk.insert(entry.path().string());
      nFrames += pelmora_test::DecodeFile(entry.path().string()).Frames();
    }
    EXPECT_EQ(onDisk.size(), 7u);
    EXPECT_EQ(nFrames, Frames(3.5));
    std::set<std::string> reported;
    if (bJson) {
      const std::string listed =
          JsonQuery(result.output,
                    "'\\n'.join('%s %.3f %d' % (f['file'], f['recorded'], f['bytes']) for f in "
                    "lines[-1]['files'])",
                    Path("files.jsonl"));
      std::istringstream lines(listed);
      for (std::string path; lines >> path;) {
        double fSeconds = 0;
        long long nBytes = 0;
        lines >> fSeconds >> nBytes;
        EXPECT_NEAR(fSeconds, 0.5, 1e-9) << path;
        EXPECT_EQ(nBytes, static_cast<long long>(std::filesystem::file_size(path))) << path;
        reported.insert(path);
      }
    } else {
      EXPECT_TRUE(Contains(result.output, "recorded 0:00:03.500 in 7 files")) << result.output;
      for (const std::string& path : onDisk)
        if (Contains(result.output, "0:00:00.500  " + path + "\n")) reported.insert(path);
    }
    EXPECT_EQ(reported, onDisk) << result.output;
  }
}

// A file that cannot be finished at its path (its folder removed or moved while it was
// written) fails the recording: exit 4 and the engine's word on where the audio is, never a
// summary naming a file that does not exist.
TEST_F(Program, AFinishThatFailsFailsTheRecording) {
  for (const bool bMove : {false, true}) {
    SCOPED_TRACE(bMove ? "moved" : "removed");
    const std::string folder = Path("going");
    std::filesystem::create_directory(folder);
    ChildSetup setup;
    setup.arguments = {"--file", m_input, "--pace", "realtime", "-o", folder + "/x.wav"};
    Child child(setup);
    ASSERT_TRUE(child.WaitFor("elapsed 00:00:01", std::chrono::seconds(20))) << child.Output();
    if (bMove) {
      std::filesystem::rename(folder, Path("gone"));
    } else {
      std::filesystem::remove_all(folder);
    }
    const ChildResult result = child.Finish(std::chrono::seconds(30));
    EXPECT_EQ(result.nExit, kExitRecordingFailed) << result.output;
    EXPECT_TRUE(Contains(result.output, "could not be finished")) << result.output;
    EXPECT_FALSE(Contains(result.output, "in 1 file: ")) << result.output;
    std::filesystem::remove_all(Path("gone"));
  }
}

// A temporary name left by a killed recording makes the new one write beside it under another:
// the JSON status counts the bytes of the file really being written.
TEST_F(Program, StatusJsonCountsTheFileBeingWrittenNotALeftover) {
  const std::string output = Path("again.wav");
  std::ofstream(output + ".part") << "left by a killed run";
  const ChildResult result = RunRecorder(
      {"--status", "json", "--file", m_input, "--pace", "realtime", "-d", "2.5", "-o", output});
  ASSERT_EQ(result.nExit, kExitDone) << result.output;
  EXPECT_EQ(JsonQuery(result.output,
                      "[o['bytes'] > 48000 for o in lines if o.get('event') == 'status'][:2], "
                      "[o['file'] for o in lines if o.get('event') == 'status'][0]",
                      Path("status.jsonl")),
            "[True, True] " + output + "\n")
      << result.output;
  EXPECT_EQ(ReadBytes(output + ".part"), "left by a killed run");
}

// The duration ends the recording on the buffer that completes it, also when a limit that rolls
// over is reached on that same buffer: no further file is begun.
TEST_F(Program, TheDurationEndsOnItsBufferBeforeALimitRollsOver) {
  const std::string input = WriteInput("long.wav", 7);
  struct Case {
    std::vector<std::string> limit;
    std::vector<double> seconds;  // of each file
  };
  const Case cases[] = {
      {{"-d", "6", "--limit-time", "3"}, {3, 3}},
      {{"-d", "6", "--limit-time", "2"}, {2, 2, 2}},
      {{"-d", "5", "--limit-time", "2"}, {2, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit[1] + " by " + c.limit[3]);
    const std::string folder = Path("d" + c.limit[1] + "-" + c.limit[3]);
    std::filesystem::create_directory(folder);
    std::vector<std::string> arguments = {
        "--file", input, "--pace", "fast", "--roll-over", "-o", folder + "/talk.wav"};
    arguments.insert(arguments.end(), c.limit.begin(), c.limit.end());
    const ChildResult result = RunRecorder(arguments);
    EXPECT_EQ(result.nExit, kExitDone) << result.output;
    EXPECT_TRUE(Contains(result.output, "stopped: the duration was recorded")) << result.output;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), c.seconds.size()) << result.output;
    for (size_t i = 0; i < names.size(); ++i) {
      // talk-2.wav, talk-3.wav, talk.wav in sorted order.
      const size_t nFile = i + 1 == names.size() ? 0 : i + 1;
      SCOPED_TRACE(names[i]);
      EXPECT_EQ(pelmora_test::DecodeFile(folder + "/" + names[i]).Frames(),
                Frames(c.seconds[nFile]));
    }
  }
}

// What would fail only at the first roll-over, or replace an entry unasked, is refused before
// the recording begins.
TEST_F(Program, ANameOrLevelThatCannotWorkIsRefusedBeforeTheRecordingBegins) {
  std::filesystem::create_symlink(Path("nowhere.wav"), Path("dangling.wav"));
  std::filesystem::create_directory(Path("locked"));
  std::filesystem::permissions(
      Path("locked"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const bool bRoot = geteuid() == 0;  // root makes files in a folder without write permission
  const std::vector<std::string> rollOver = {"--limit-time", "1s", "--roll-over"};
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"--silence-db", "nan"}, "a level in dBFS from -200 to 0, not \"nan\""},
      {{"--silence-db=-inf"}, "not \"-inf\""},
      {{"-o", Path("dangling.wav")}, "dangling.wav exists (a link to nothing); -y replaces it"},
      {{"--name-pattern", "%"}, "makes " + Path("%") + ", whose extension names no format"},
      {{"--name-pattern", "{n}"}, "makes " + Path("2") + ", whose extension names no format"},
      {{"--name-pattern", "sub/x-{n}.wav"},
       "makes sub/x-2.wav, in a folder where no file can be made: No such file or directory"},
      {{"--name-pattern", Path("talk.wav") + "/x-{n}.wav"}, "Not a directory"},
      {{"--name-pattern", std::string(300, 'x') + "-{n}.wav"}, "makes no name of 259 bytes"},
  };
  if (!bRoot) cases.push_back({{"--name-pattern", Path("locked/x-{n}.wav")}, "Permission denied"});
  std::ofstream(Path("talk.wav")) << "kept";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    std::vector<std::string> arguments = {"--file", m_input, "--pace", "fast"};
    if (c.arguments.front() == "--name-pattern") {
      arguments.insert(arguments.end(), rollOver.begin(), rollOver.end());
    }
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    if (c.arguments.front() != "-o") arguments.insert(arguments.end(), {"-o", Path("out.wav")});
    const ChildResult result = RunRecorder(arguments);
    EXPECT_EQ(result.nExit, kExitUsage) << result.output;
    EXPECT_TRUE(Contains(result.output, c.message)) << result.output;
    EXPECT_FALSE(std::filesystem::exists(Path("out.wav")));
  }
  EXPECT_TRUE(std::filesystem::is_symlink(Path("dangling.wav")));
  EXPECT_FALSE(std::filesystem::exists(Path("nowhere.wav")));

  // A pattern in another folder that exists, and -y over the link, record.
  std::filesystem::create_directory(Path("sub"));
  const ChildResult rolled =
      RunRecorder({"--file", m_input, "--pace", "fast", "--limit-time", "2s", "--roll-over",
                   "--name-pattern", Path("sub/x-{n}.wav"), "-y", "-o", Path("dangling.wav")});
  EXPECT_EQ(rolled.nExit, kExitDone) << rolled.output;
  EXPECT_EQ(pelmora_test::DecodeFile(Path("dangling.wav")).Frames(), Frames(2));
  EXPECT_EQ(pelmora_test::DecodeFile(Path("sub/x-2.wav")).Frames(), Frames(1.5));
  std::filesystem::permissions(Path("locked"), std::filesystem::perms::owner_all);
}

// ---- Stops and their reasons ----

TEST_F(Program, AStopSaysWhichRuleEndedIt) {
  // A second of tone at -20 dBFS, then two seconds at about -63 dBFS.
  pelmora_test::Pcm pcm{m_nRate, 2, {}};
  AppendTone(&pcm, 1.0, 3277);
  AppendTone(&pcm, 2.0, 33);
  const std::string input = Path("fading.wav");
  pelmora_test::WriteWav(input, pcm);
  struct Case {
    std::vector<std::string> arguments;
    const char* szWhy;
    double fSeconds;  // in the file
  };
  const Case cases[] = {
      {{"--limit-time", "1200ms"}, "stopped: the time limit (1.2 s) was reached", 1.2},
      {{"--silence-db", "-50", "--stop-when-silent", "500ms"},
       "stopped: a silence of 0.5 s (below -50.0 dBFS)",
       1.4},
      // At -70 dBFS the quiet end is sound, and the file is read whole.
      {{"--silence-db", "-70", "--stop-when-silent", "500ms"},
       "stopped: the input file was recorded whole",
       3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhy);
    const std::string output = Path("stop.wav");
    std::filesystem::remove(output);
    std::vector<std::string> arguments = {"--file", input, "--pace", "fast", "-o", output};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ChildResult result = RunRecorder(arguments);
    EXPECT_EQ(result.nExit, kExitDone) << result.output;
    EXPECT_TRUE(Contains(result.output, c.szWhy)) << result.output;
    EXPECT_EQ(pelmora_test::DecodeFile(output).Frames(), Frames(c.fSeconds));
  }
}

// ---- Conventions ----

TEST_F(Program, HelpVersionPositionalOutputAndShortOptions) {
  const ChildResult help = RunRecorder({"--help"});
  EXPECT_EQ(help.nExit, kExitDone);
  for (const char* szPart : {"Exit status:", "-r,--rate", "-C,--channels", "default: 128k",
                             "--silence-db DBFS", "-y,--overwrite"}) {
    EXPECT_TRUE(Contains(help.output, szPart)) << szPart << "\n" << help.output;
  }
  for (const char* szTag : {"INT", "TEXT", "FLOAT", ":FILE", "in ["}) {
    EXPECT_FALSE(Contains(help.output, szTag)) << szTag << "\n" << help.output;
  }
  const ChildResult version = RunRecorder({"--version"});
  EXPECT_EQ(version.nExit, kExitDone);
  EXPECT_TRUE(Contains(version.output, "corvexa-rec ")) << version.output;

  const std::string output = Path("mono.wav");
  const ChildResult mono =
      RunRecorder({"--file", m_input, "--pace", "fast", "-r", "16000", "-C", "1", output});
  EXPECT_EQ(mono.nExit, kExitDone) << mono.output;
  const pelmora_test::Pcm recorded = pelmora_test::DecodeFile(output);
  EXPECT_EQ(recorded.nRate, 16000);
  EXPECT_EQ(recorded.nChannels, 1);
  EXPECT_EQ(recorded.Frames(), 16000u * 35 / 10);

  const ChildResult twice = RunRecorder({"--file", m_input, "-o", Path("a.wav"), Path("b.wav")});
  EXPECT_EQ(twice.nExit, kExitUsage);
  EXPECT_TRUE(Contains(twice.output, "give the output once")) << twice.output;
}

// --help wraps to the terminal, 80 columns when it is not one, and loses no word doing so.
TEST_F(Program, HelpWrapsToTheTerminalWithEveryWord) {
  auto words = [](const std::string& text) {
    std::vector<std::string> all;
    std::istringstream stream(text);
    for (std::string word; stream >> word;) all.push_back(word);
    return all;
  };
  ChildSetup wide;
  wide.arguments = {"--help"};
  wide.nTerminalColumns = 250;
  const std::vector<std::string> reference = words(RunRecorder(wide).output);
  ASSERT_GT(reference.size(), 500u);
  for (const int nColumns : {0, 50, 100}) {
    SCOPED_TRACE(nColumns);
    ChildSetup setup;
    setup.arguments = {"--help"};
    setup.nTerminalColumns = nColumns;
    const ChildResult result = RunRecorder(setup);
    EXPECT_EQ(result.nExit, kExitDone);
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Only a word longer than the line (the program's own path) may stand out.
      if (words(line).size() > 1) {
        EXPECT_LE(line.size(), static_cast<size_t>(nColumns == 0 ? 80 : nColumns)) << line;
      }
    }
    EXPECT_EQ(words(result.output), reference);
    EXPECT_FALSE(Contains(result.output, "; ;")) << result.output;
  }
}

// A codec, container or extension the encoder cannot use is an option mistake (exit 2), found
// while parsing, before anything starts.
TEST_F(Program, CodecContainerAndExtensionAreCheckedWithTheOptions) {
  struct Case {
    std::vector<std::string> arguments;
    const char* szMessage;
  };
  const Case cases[] = {
      {{"-c", "opus", "-o", Path("x.mp3")}, "a .mp3 file cannot hold opus (it holds mp3)"},
      {{"-c", "flac", "-o", Path("x.m4a")}, "a .m4a file cannot hold flac (it holds aac)"},
      {{"-o", Path("x.mp4")}, ".mp4 is no audio format; name it .mp3"},
      {{"-o", Path("noextension")}, "no extension to choose the format"},
      {{"-c", "1", "-o", Path("x.mp3")}, "-C sets the channels"},
      {{"-c", "speex", "-o", Path("x.ogg")}, "-c speex: no such codec"},
      {{"-f", "mp3", "-c", "aac", "-o", "-"}, "a .mp3 file cannot hold aac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szMessage);
    std::vector<std::string> arguments = {"--file", m_input};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ChildResult result = RunRecorder(arguments);
    EXPECT_EQ(result.nExit, kExitUsage) << result.output;
    EXPECT_TRUE(Contains(result.output, c.szMessage)) << result.output;
    EXPECT_FALSE(Contains(result.output, "recording ")) << result.output;
  }
  // What the containers do hold, by any of their names.
  for (const auto& [szCodec, szName] :
       {std::pair{"opus", "x.ogg"}, std::pair{"LIBMP3LAME", "x.mp3"}, std::pair{"flac", "x.ogg"}}) {
    SCOPED_TRACE(szCodec);
    const ChildResult result = RunRecorder({"--file", m_input, "--pace", "fast", "-d", "0.5", "-c",
                                            szCodec, "-y", "-o", Path(szName)});
    EXPECT_EQ(result.nExit, kExitDone) << result.output;
  }
}

// The parser's mistakes come in the program's words, each on one line, and an unknown option
// is answered with the one that was probably meant.
TEST_F(Program, ParserMistakesSayCorvexaRecAndNameTheNearestOption) {
  struct Case {
    std::vector<std::string> arguments;
    const char* szMessage;
  };
  const Case cases[] = {
      {{"--durtion", "3"}, "corvexa-rec: unknown option --durtion (did you mean --duration?)\n"},
      {{"--overwite"}, "corvexa-rec: unknown option --overwite (did you mean --overwrite?)\n"},
      {{"--limit-tme=3"}, "corvexa-rec: unknown option --limit-tme (did you mean --limit-time?)\n"},
      {{"--verbose"}, "corvexa-rec: unknown option --verbose (--help lists the options)\n"},
      {{"-Q"}, "corvexa-rec: unknown option -Q (--help lists the options)\n"},
      {{"--capture", "7"}, "corvexa-rec: --capture: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    std::vector<std::string> arguments = {"--file", m_input};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    arguments.push_back(Path("x.wav"));
    const ChildResult result = RunRecorder(arguments);
    EXPECT_EQ(result.nExit, kExitUsage);
    EXPECT_EQ(result.output.rfind(c.szMessage, 0), 0u) << result.output;
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
  }
}

// ---- The terminal ----

// The visible lines of a terminal's output: each carriage return starts the line again.
std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < output.size(); ++i) {
    const char c = output[i];
    if (c == '\n') {
      lines.emplace_back();
    } else if (c == '\r') {
      // The terminal ends a line with "\r\n"; a carriage return alone redraws it.
      if (i + 1 == output.size() || output[i + 1] != '\n') lines.back().clear();
    } else if (c == '\033') {
      while (i < output.size() && !std::isalpha(static_cast<unsigned char>(output[i]))) ++i;
    } else {
      lines.back() += c;
    }
  }
  return lines;
}

// The levels shown on a meter line: numbers before " dB", and "silent".
size_t LevelsShown(const std::string& line) {
  size_t nLevels = 0;
  for (size_t at = 0; (at = line.find(" dB", at)) != std::string::npos; at += 3) {
    if (at > 0 && std::isdigit(static_cast<unsigned char>(line[at - 1]))) ++nLevels;
  }
  for (size_t at = 0; (at = line.find("silent", at)) != std::string::npos; at += 6) ++nLevels;
  return nLevels;
}

// The meter goes to standard error (standard output carries only data), redraws one line in
// place never wider than the terminal, and keeps both levels however narrow it is: the clocks
// and the labels give way first.
TEST_F(Program, TheMeterFitsTheTerminalAndRedrawsInPlace) {
  struct Case {
    int nColumns;
    bool bLabels;  // the labels "file L" and "file R" fit
    bool bBars;
  };
  for (const Case& c : {Case{30, false, false}, Case{40, false, true}, Case{80, true, true},
                        Case{120, true, true}}) {
    SCOPED_TRACE(c.nColumns);
    const std::string output = Path("meter-" + std::to_string(c.nColumns) + ".wav");
    ChildSetup setup;
    setup.arguments = {"--file", m_input, "--pace", "realtime", "-d", "2s", "-o", output};
    setup.nTerminalColumns = c.nColumns;
    setup.bOutputApart = true;
    const ChildResult result = RunRecorder(setup);
    EXPECT_EQ(result.nExit, kExitDone) << result.output;
    EXPECT_EQ(result.standardOutput, "");
    // About 20 redraws in two seconds, and only the start, the stop and the summary add lines.
    size_t nRedraws = 0;
    for (const char ch : result.output) nRedraws += ch == '\r' ? 1 : 0;
    EXPECT_GE(nRedraws, 10u) << result.output;
    const std::vector<std::string> lines = Lines(result.output);
    EXPECT_LE(lines.size(), 6u) << result.output;
    size_t nMeters = 0;
    for (const std::string& line : lines) {
      if (!Contains(line, " dB")) continue;
      ++nMeters;
      EXPECT_LT(line.size(), static_cast<size_t>(c.nColumns)) << line;
      EXPECT_EQ(LevelsShown(line), 2u) << line;
      // Both channels carry a tone at -12.2 dBFS peak.
      EXPECT_TRUE(Contains(line, "-12.2 dB")) << line;
      EXPECT_EQ(Contains(line, "file L ") && Contains(line, "file R "), c.bLabels) << line;
      EXPECT_EQ(Contains(line, "#"), c.bBars) << line;
      if (c.nColumns >= 120) {
        EXPECT_TRUE(Contains(line, " of 00:00:02.0 ")) << line;
      }
    }
    EXPECT_EQ(nMeters, 1u) << result.output;
  }
}

// Silence is a word, the same on the meter and on the plain lines (JSON keeps its number).
TEST_F(Program, SilenceIsShownOneWayOnTheMeterAndThePlainLines) {
  pelmora_test::Pcm pcm{m_nRate, 2, std::vector<int16_t>(Frames(1.5) * 2, 0)};
  const std::string input = Path("silence.wav");
  pelmora_test::WriteWav(input, pcm);
  for (const int nColumns : {0, 40, 80}) {
    SCOPED_TRACE(nColumns);
    ChildSetup setup;
    setup.arguments = {
        "--file", input, "--pace", "realtime", "-d", "1.2s", "-y", "-o", Path("silence-out.wav")};
    setup.nTerminalColumns = nColumns;
    const ChildResult result = RunRecorder(setup);
    EXPECT_EQ(result.nExit, kExitDone) << result.output;
    EXPECT_TRUE(Contains(result.output, "silent")) << result.output;
    for (const char* szNumber : {"-99.9", "-200", "-inf"})
      EXPECT_FALSE(Contains(result.output, szNumber)) << result.output;
  }
}

TEST_F(Program, TheStartLineSaysWhatIsRecordedAndHow) {
  const std::string output = Path("start.mp3");
  const ChildResult result =
      RunRecorder({"--file", m_input, "--pace", "fast", "-b", "96k", "-r", "32000", "-o", output});
  EXPECT_EQ(result.nExit, kExitDone) << result.output;
  EXPECT_TRUE(Contains(result.output, "recording the file " + m_input + " (pace fast) into " +
                                          output + " (mp3 96 kbit/s, 32000 Hz, stereo)"))
      << result.output;
}

// The start line says what the encoder really uses: a bare bit rate below 1000 is kbit/s (as
// lame takes it), a rate a codec does not encode is the one it does; absurd rates are refused.
TEST_F(Program, TheStartLineShowsWhatTheEncoderUses) {
  const std::string input = WriteInput("tone.wav", 3.0);
  const ChildResult bare =
      RunRecorder({"--file", input, "--pace", "fast", "-b", "128", "-o", Path("bare.mp3")});
  EXPECT_EQ(bare.nExit, kExitDone) << bare.output;
  EXPECT_TRUE(Contains(bare.output, "(mp3 128 kbit/s, ")) << bare.output;
  const long long nBitrate =
      std::atoll(Capture("ffprobe -v error -show_entries format=bit_rate -of csv=p=0 " +
                         ShellQuoted(Path("bare.mp3")))
                     .c_str());
  EXPECT_NEAR(static_cast<double>(nBitrate), 128000.0, 8000.0);
  const ChildResult opus =
      RunRecorder({"--file", input, "--pace", "fast", "-r", "12345", "-o", Path("rate.opus")});
  EXPECT_EQ(opus.nExit, kExitDone) << opus.output;
  EXPECT_TRUE(Contains(opus.output, ", 16000 Hz (opus does not encode 12345 Hz), ")) << opus.output;
  for (const char* szBitrate : {"5", "0", "2000k"}) {
    SCOPED_TRACE(szBitrate);
    const ChildResult refused =
        RunRecorder({"--file", input, "-b", szBitrate, "-o", Path("refused.mp3")});
    EXPECT_EQ(refused.nExit, kExitUsage) << refused.output;
    EXPECT_TRUE(Contains(refused.output, "is outside 8k to 1000k")) << refused.output;
  }
}

// ---- Devices ----

// A line of the output that starts and ends so.
bool HasLine(const std::string& output, const std::string& start, const std::string& end) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(start, 0) == 0 && line.size() >= start.size() + end.size() &&
        line.compare(line.size() - end.size(), end.size(), end) == 0)
      return true;
  }
  return false;
}

TEST_F(Program, ListDevicesNamesTheServersSinksAndSourcesInTheFormOfTheOptions) {
  if (std::getenv("CORVEXA_SOUND_SERVER") == nullptr) GTEST_SKIP() << "no private sound server";
  const ChildResult listed = RunRecorder({"--list-devices"});
  ASSERT_EQ(listed.nExit, kExitDone) << listed.output;
  // The helper's two null sinks, the system one the default sink and the microphone's monitor
  // the default source.
  const std::pair<std::string, std::string> lines[] = {
      {"  --sink corvexa_system ", " Corvexa_system_sound [default]"},
      {"  --sink corvexa_mic ", " Corvexa_microphone"},
      {"  --mic  corvexa_system.monitor ", " Monitor of Corvexa_system_sound [monitor]"},
      {"  --mic  corvexa_mic.monitor ", " Monitor of Corvexa_microphone [default, monitor]"},
  };
  for (const auto& [start, end] : lines)
    EXPECT_TRUE(HasLine(listed.output, start, end)) << start << "\n" << listed.output;
  EXPECT_LT(listed.output.find("--sink"), listed.output.find("--mic")) << listed.output;

  // A listed name is taken as it is printed.
  const ChildResult recorded =
      RunRecorder({"--capture", "3", "--sink", "corvexa_mic", "--mic", "corvexa_system.monitor",
                   "-d", "1", Path("named.wav")});
  EXPECT_EQ(recorded.nExit, kExitDone) << recorded.output;
  EXPECT_TRUE(Contains(recorded.output, "sink corvexa_mic")) << recorded.output;
}

TEST_F(Program, ListDevicesWithoutAServerOrWithOtherOptionsFailsWithAReason) {
  ChildSetup setup;
  setup.arguments = {"--list-devices"};
  setup.environment = {{"PULSE_SERVER", "unix:" + Path("no-server")}};
  const ChildResult unreachable = RunRecorder(setup);
  EXPECT_EQ(unreachable.nExit, kExitNotStarted) << unreachable.output;
  EXPECT_TRUE(Contains(unreachable.output, "cannot reach the PulseAudio server"))
      << unreachable.output;
  EXPECT_TRUE(Contains(unreachable.output, "cannot list the sound server's devices"))
      << unreachable.output;

  const ChildResult mixed = RunRecorder({"--list-devices", "-o", Path("x.wav")});
  EXPECT_EQ(mixed.nExit, kExitUsage) << mixed.output;
  EXPECT_TRUE(Contains(mixed.output, "--list-devices takes no other options")) << mixed.output;
}

// ---- Manual page and completions ----

// Every option name that --help shows, short and long.
std::set<std::string> HelpOptions(const std::string& help) {
  std::set<std::string> names;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    // The option column: a line that starts with two spaces and a dash, up to two spaces.
    if (line.rfind("  -", 0) != 0) continue;
    std::istringstream words(line.substr(2, line.find("  ", 2) - 2));
    for (std::string word; std::getline(words, word, ',');) {
      word = word.substr(0, word.find(' '));
      if (word.size() >= 2 && word[0] == '-') names.insert(word);
    }
  }
  return names;
}

// The text holds the word between one of the characters before and one of those after.
bool HasWord(const std::string& text, const std::string& word, const std::string& before,
             const std::string& after) {
  for (const char b : before) {
    for (const char a : after) {
      if (Contains(text, b + word + a)) return true;
    }
  }
  return false;
}

TEST_F(Program, TheManualPageAndTheCompletionsNameEveryOptionOfHelp) {
  const ChildResult help = RunRecorder({"--help"});
  ASSERT_EQ(help.nExit, kExitDone) << help.output;
  const std::set<std::string> options = HelpOptions(help.output);
  for (const char* szSome : {"-o", "--output", "--list-devices", "--status", "--config", "-C"})
    EXPECT_EQ(options.count(szSome), 1u) << szSome << "\n" << help.output;

  const std::string pages = CORVEXA_REC_PAGES;
  std::string man = ReadBytes(pages + "/corvexa-rec.1");
  ASSERT_FALSE(man.empty()) << "no manual page in " << pages;
  for (size_t at; (at = man.find("\\-")) != std::string::npos;) man.erase(at, 1);
  const std::string bash = ReadBytes(pages + "/corvexa-rec.bash");
  const std::string zsh = ReadBytes(pages + "/_corvexa-rec");
  for (const std::string& option : options) {
    SCOPED_TRACE(option);
    EXPECT_TRUE(Contains(man, "\\fB" + option + "\\fR"));
    EXPECT_TRUE(HasWord(bash, option, " '|", " '|)"));
    EXPECT_TRUE(HasWord(zsh, option, "{,' ", ",}["));
  }
  for (const char* szSection :
       {".SH EXIT STATUS", ".SH ENVIRONMENT", ".SH FILES", ".SH EXAMPLES", ".SH SEE ALSO"})
    EXPECT_TRUE(Contains(man, szSection)) << szSection;
  for (const char* szWord :
       {"--list-apps", "PELMORA_PACE", "TESSALINE_TRACE", "TESSALINE_OUTPUT_TIMEOUT",
        "CORVEXA_TRACE", "XDG_CONFIG_HOME", "--roll-over -o meeting.mp3"})
    EXPECT_TRUE(Contains(man, szWord)) << szWord;
  EXPECT_TRUE(Contains(man.substr(0, man.find(".SH DESCRIPTION")), "list-apps")) << man;
  EXPECT_TRUE(Contains(man, "corvexa-rec.ini")) << man;
  EXPECT_TRUE(Contains(zsh, "#compdef corvexa-rec")) << zsh;
  // Hidden modes stay hidden.
  EXPECT_FALSE(Contains(man + bash + zsh, "print-man"));

  // groff reads the page without a warning.
  if (std::system("command -v groff >/dev/null 2>&1") == 0) {
    const std::string warnings =
        Capture("groff -man -ww -z " + ShellQuoted(pages + "/corvexa-rec.1") + " 2>&1");
    EXPECT_EQ(warnings, "");
  }
}

TEST_F(Program, TheBashCompletionCompletesOptionsAndTheirValues) {
  const std::string script = std::string(CORVEXA_REC_PAGES) + "/corvexa-rec.bash";
  struct Case {
    std::vector<std::string> words;  // the last one is being completed
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"--cap"}, {"--capture"}},
      {{"--capture", ""}, {"1", "2", "3"}},
      {{"--status", "j"}, {"json"}},
      {{"--pace", ""}, {"fast", "realtime"}},
      {{"-c", "fl"}, {"flac"}},
      {{"--vbr", "9"}, {"9"}},
      {{"--file", Path("inp")}, {m_input}},
      {{"-f", "o"}, {"ogg", "opus"}},
      {{"--format", "m"}, {"m4a", "mp3"}},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // --app completes what plays now, by the names --list-apps gives.
  std::string player;
  if (std::getenv("CORVEXA_SOUND_SERVER") != nullptr) {
    const std::string tone = WriteInput("playing.wav", 20);
    player = Capture("paplay --client-name=completed-player " + ShellQuoted(tone) +
                     " >/dev/null 2>&1 & echo $!");
    for (int i = 0; i < 50 && !Contains(Capture(std::string(CORVEXA_REC_PATH) + " --list-apps"),
                                        "completed-player");
         ++i) {
      usleep(100'000);
    }
    all.push_back({{"--app", "complet"}, {"completed-player"}});
  }
  const std::string program = CORVEXA_REC_PATH;
  const std::string path = program.substr(0, program.rfind('/')) + ":" + std::getenv("PATH");
  for (const Case& c : all) {
    SCOPED_TRACE(c.words.back());
    std::string words = "corvexa-rec";
    for (const std::string& word : c.words) words.append(" ").append(ShellQuoted(word));
    const std::string command =
        "PATH=" + ShellQuoted(path) + " bash -c " +
        ShellQuoted("source " + ShellQuoted(script) + "; COMP_WORDS=(" + words +
                    "); COMP_CWORD=" + std::to_string(c.words.size()) +
                    "; _corvexa_rec; printf '%s\\n' \"${COMPREPLY[@]}\" | sort");
    std::string expected;
    for (const std::string& word : c.expected) expected += word + "\n";
    EXPECT_EQ(Capture(command), expected);
  }
  if (!player.empty()) Capture("kill " + player);
}

// ---- Settings file ----

TEST_F(Program, TheSettingsFileGivesDefaultsAndTheCommandLineWins) {
  const std::string config = Path("config");
  std::filesystem::create_directories(config + "/corvexa");
  auto writeSettings = [&](const std::string& text) {
    std::ofstream(config + "/corvexa/corvexa-rec.ini") << text;
  };
  auto run = [&](std::vector<std::string> arguments) {
    ChildSetup setup;
    setup.arguments = std::move(arguments);
    setup.environment = {{"XDG_CONFIG_HOME", config}};
    return RunRecorder(setup);
  };
  const std::string output = Path("set.mp3");
  std::ofstream(output) << "an older recording";
  writeSettings("; a comment\n# another\nbitrate = 64k\noverwrite = true\npace = fast\n");
  const ChildResult fromFile = run({"--file", m_input, output});
  EXPECT_EQ(fromFile.nExit, kExitDone) << fromFile.output;
  EXPECT_TRUE(Contains(fromFile.output, "(pace fast) into " + output + " (mp3 64 kbit/s"))
      << fromFile.output;
  EXPECT_EQ(pelmora_test::DecodeFile(output).Frames(), Frames(3.5));

  const ChildResult overridden = run({"--file", m_input, "-b", "96k", output});
  EXPECT_EQ(overridden.nExit, kExitDone) << overridden.output;
  EXPECT_TRUE(Contains(overridden.output, "(mp3 96 kbit/s")) << overridden.output;

  // --config names another file, in place of the user's.
  const std::string other = Path("other.ini");
  std::ofstream(other) << "bitrate = 160k\n";
  const ChildResult named =
      run({"--config", other, "--file", m_input, "--pace", "fast", "-y", output});
  EXPECT_EQ(named.nExit, kExitDone) << named.output;
  EXPECT_TRUE(Contains(named.output, "(mp3 160 kbit/s")) << named.output;

  // A file that is wrong refuses to record, saying where, and leaves the output alone.
  struct Case {
    const char* szSettings;
    const char* szMessage;
  };
  const Case cases[] = {
      {"bitrate = 64k\nno-such-option = 1\n", "no-such-option"},
      {"output = elsewhere.mp3\n", "output"},
      {"capture = 9\n", "capture"},
      {"bitrate = fast\n", "is not a bit rate"},
  };
  const std::string before = ReadBytes(output);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szSettings);
    writeSettings(c.szSettings);
    const ChildResult refused = run({"--file", m_input, output});
    EXPECT_EQ(refused.nExit, kExitUsage) << refused.output;
    EXPECT_TRUE(Contains(refused.output, c.szMessage)) << refused.output;
    EXPECT_EQ(ReadBytes(output), before);
  }
  writeSettings("no-such-option = 1\n");
  EXPECT_TRUE(Contains(run({"--file", m_input, output}).output,
                       "settings file " + config + "/corvexa/corvexa-rec.ini"));
  EXPECT_TRUE(Contains(run({"--config", Path("absent.ini"), "--file", m_input, output}).output,
                       "absent.ini"));
}

// Only a regular file of a sensible size is read as settings: a FIFO would wait for a writer,
// a device never ends, a folder is no file. Each is refused at once, by name.
TEST_F(Program, TheSettingsFileIsReadOnlyAsARegularFileOfSensibleSize) {
  const std::string config = Path("config");
  const std::string settings = config + "/corvexa/corvexa-rec.ini";
  struct Case {
    const char* szName;
    std::function<void()> make;
    const char* szFault;
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0); }, "not a regular file"},
      {"device", [&] { std::filesystem::create_symlink("/dev/zero", settings); },
       "not a regular file"},
      {"folder", [&] { std::filesystem::create_directory(settings); }, "a folder"},
      {"huge",
       [&] {
         // Comments only, so that only its size can refuse it.
         std::ofstream file(settings);
         for (int i = 0; i < 20000; ++i) file << "; a comment line\n";
       },
       "larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    std::filesystem::remove_all(config);
    std::filesystem::create_directories(config + "/corvexa");
    c.make();
    for (const bool bNamed : {false, true}) {
      ChildSetup setup;
      setup.arguments = {"--file", m_input, "--pace", "fast", "-y", Path("out.wav")};
      if (bNamed) setup.arguments.insert(setup.arguments.begin(), {"--config", settings});
      setup.environment = {{"XDG_CONFIG_HOME", config}};
      Child child(setup);
      const ChildResult result = child.Finish(std::chrono::seconds(10));
      EXPECT_EQ(result.nSignal, 0) << "still waiting: " << result.output;
      EXPECT_EQ(result.nExit, kExitUsage) << result.output;
      EXPECT_TRUE(Contains(result.output, "settings file " + settings + ": " + c.szFault))
          << result.output;
    }
  }
  // A file at the size of real settings is read.
  std::filesystem::remove_all(config);
  std::filesystem::create_directories(config + "/corvexa");
  {
    std::ofstream file(settings);
    for (int i = 0; i < 1000; ++i) file << "; a comment line\n";
    file << "bitrate = 96k\n";
  }
  ChildSetup setup;
  setup.arguments = {"--file", m_input, "--pace", "fast", "-y", Path("out.mp3")};
  setup.environment = {{"XDG_CONFIG_HOME", config}};
  const ChildResult result = RunRecorder(setup);
  EXPECT_EQ(result.nExit, kExitDone) << result.output;
  EXPECT_TRUE(Contains(result.output, "mp3 96 kbit/s")) << result.output;
}

// ---- Status for scripts ----

TEST_F(Program, StatusJsonWritesOneObjectASecondWhoseValuesMove) {
  const std::string output = Path("status.wav");
  const std::string input = WriteInput("long.wav", 4.0);
  const ChildResult result =
      RunRecorder({"--file", input, "--pace", "realtime", "--status", "json", "-o", output});
  ASSERT_EQ(result.nExit, kExitDone) << result.output;
  const std::string json = result.output;
  // Each line is one JSON object; python3 checks them and prints what a script would read.
  const std::string jsonPath = Path("status.jsonl");
  std::ofstream(jsonPath) << json;
  const std::string read =
      Capture("python3 -c " +
              ShellQuoted("import json, sys\n"
                          "for line in open(sys.argv[1]):\n"
                          "    o = json.loads(line)\n"
                          "    if o.get('event') != 'status': continue\n"
                          "    print(o['elapsed'], o['recorded'], o['bytes'], o['file'], "
                          "' '.join('%s %s %s %s' % (l['channel'], l['peak_dbfs'], l['rms_dbfs'], "
                          "l['clipped']) for l in o['levels']))\n") +
              " " + ShellQuoted(jsonPath));
  std::istringstream values(read);
  std::vector<double> elapsed, recorded;
  std::vector<long long> bytes;
  for (std::string line; std::getline(values, line);) {
    std::istringstream fields(line);
    double fElapsed = 0, fRecorded = 0;
    long long nBytes = 0;
    std::string file;
    fields >> fElapsed >> fRecorded >> nBytes >> file;
    EXPECT_EQ(file, output);
    // Both channels carry a sine at -12.2 dBFS peak, -15.3 dBFS RMS, never at full scale.
    for (const char* szChannel : {"left", "right"}) {
      std::string channel;
      double fPeak = 0, fRms = 0;
      long long nClipped = -1;
      fields >> channel >> fPeak >> fRms >> nClipped;
      EXPECT_EQ(channel, szChannel) << line;
      EXPECT_NEAR(fPeak, -12.2, 0.2) << line;
      EXPECT_NEAR(fRms, -15.3, 0.2) << line;
      EXPECT_EQ(nClipped, 0) << line;
    }
    ASSERT_FALSE(fields.fail()) << line;
    elapsed.push_back(fElapsed);
    recorded.push_back(fRecorded);
    bytes.push_back(nBytes);
  }
  // Four seconds at real time: a line each second and the last at the end.
  ASSERT_GE(elapsed.size(), 4u) << json << read;
  for (size_t i = 1; i < elapsed.size(); ++i) {
    EXPECT_GT(elapsed[i], elapsed[i - 1]);
    EXPECT_GE(recorded[i], recorded[i - 1]);
    EXPECT_GE(bytes[i], bytes[i - 1]);
  }
  EXPECT_GT(recorded.back(), recorded.front());
  EXPECT_GT(bytes.back(), bytes.front());
  EXPECT_NEAR(recorded.back(), 4.0, 0.001);
  // JSON replaces the meter: no meter line on standard output.
  EXPECT_FALSE(Contains(result.output, "left-peak-dBFS")) << result.output;
}

// A device change during a live recording is an event of the JSON status, not an error.
TEST_F(Program, StatusJsonTellsADeviceChangeAsAnEvent) {
  if (std::getenv("CORVEXA_SOUND_SERVER") == nullptr) GTEST_SKIP() << "no private sound server";
  ChildSetup setup;
  setup.arguments = {"--status", "json", "--capture", "1", "-d", "3", "-o", Path("live.wav")};
  setup.bOutputApart = true;
  Child child(setup);
  ASSERT_TRUE(child.WaitFor("\"event\":\"start\"", std::chrono::seconds(10))) << child.Output();
  Capture("pactl set-default-sink " + pelmora_test::MicrophoneSink());
  const ChildResult result = child.Finish(std::chrono::seconds(30));
  Capture("pactl set-default-sink " + pelmora_test::SystemSink());
  EXPECT_EQ(result.nExit, kExitDone) << result.output;
  EXPECT_EQ(JsonQuery(result.output,
                      "[(o['kind'], o['system_sound']) for o in lines if o.get('event') == "
                      "'device'], [o for o in lines if 'error' in o]",
                      Path("device.jsonl")),
            "[('default_followed', '" + pelmora_test::MicrophoneSink() + ".monitor')] []\n")
      << result.output;
}

TEST_F(Program, StatusJsonMakesEveryLineOfStandardErrorAnObjectEndingWithTheOutcome) {
  const std::string input = WriteInput("long.wav", 6.0);
  const std::string scratch = Path("errors.jsonl");
  struct Case {
    const char* szName;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
    int nExit;
    // Python over the parsed lines, and what it must print.
    const char* szQuery;
    const char* szExpected;
  };
  const std::string rolled = Path("roll.wav");
  const Case cases[] = {
      // Events: the start, each new file, and the end with every file and its recorded time.
      {"roll-over",
       {"--file", input, "--pace", "fast", "--limit-time", "2.5s", "--roll-over", "-o", rolled},
       {},
       kExitDone,
       "[o['event'] for o in lines if o.get('event') != 'status'], lines[-1]['reason'], "
       "[(f['file'].split('/')[-1], f['recorded']) for f in lines[-1]['files']], "
       "lines[-1]['recorded']",
       "['start', 'new_file', 'new_file', 'end'] the input file was recorded whole "
       "[('roll.wav', 2.5), ('roll-2.wav', 2.5), ('roll-3.wav', 1.0)] 6.0"},
      // A failed start is the last object, with the capture library's reason.
      {"failed start",
       {"--file", input, "-o", Path("never.wav")},
       {{"PELMORA_PACE", "sideways"}},
       kExitNotStarted,
       "len(lines), lines[-1]['event'], lines[-1]['exit'], 'PELMORA_PACE' in lines[-1]['error']",
       "1 end 3 True"},
      // What a library writes while recording (here the encoder's trace, asked for) is an object.
      {"library line",
       {"--file", input, "--pace", "fast", "-o", Path("traced.m4a")},
       {{"TESSALINE_TRACE", "verbose"}},
       kExitDone,
       "any(o.get('error', '').startswith('tessaline: ') for o in lines), lines[-1]['event']",
       "True end"},
      // The command line's own mistakes.
      {"usage",
       {"--file", input, "--capture", "2", "-o", Path("x.wav")},
       {},
       kExitUsage,
       "len(lines), lines[-1]['exit'], lines[-1]['error'][:11]",
       "1 2 --file reco"},
      {"unknown option",
       {"--file", input, "--durration", "1", "-o", Path("x.wav")},
       {},
       kExitUsage,
       "len(lines), lines[-1]['exit']",
       "1 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    ChildSetup setup;
    setup.arguments = c.arguments;
    setup.arguments.insert(setup.arguments.begin(), {"--status", "json"});
    setup.environment = c.environment;
    setup.bOutputApart = true;
    const ChildResult result = RunRecorder(setup);
    EXPECT_EQ(result.nExit, c.nExit) << result.output;
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(JsonQuery(result.output, c.szQuery, scratch), std::string(c.szExpected) + "\n")
        << result.output;
  }
  // To standard output: the bytes are those written there, in the status and at the end.
  ChildSetup setup;
  setup.arguments = {"--status", "json", "--file", input, "--pace", "fast", "-f", "wav", "-o", "-"};
  setup.bOutputApart = true;
  const ChildResult result = RunRecorder(setup);
  EXPECT_EQ(result.nExit, kExitDone) << result.output;
  EXPECT_EQ(JsonQuery(result.output,
                      "lines[-1]['files'][0]['bytes'], "
                      "[o['bytes'] for o in lines if o.get('event') == 'status'][-1]",
                      scratch),
            std::to_string(result.standardOutput.size()) + " " +
                std::to_string(result.standardOutput.size()) + "\n")
      << result.output;
  EXPECT_GT(result.standardOutput.size(), Frames(6.0) * 4);
}

}  // namespace

// ---- Tags and standard output ----

TEST_F(Program, TagsReachEveryContainerThatCarriesThem) {
  for (const char* szExtension : {"mp3", "ogg", "opus", "flac", "m4a", "wav"}) {
    SCOPED_TRACE(szExtension);
    const std::string output = Path(std::string("tagged.") + szExtension);
    const ChildResult result =
        RunRecorder({"--file", m_input, "--pace", "fast", "--title", "Weekly call", "--artist",
                     "Ünal", "--comment", "room 4", "-o", output});
    ASSERT_EQ(result.nExit, kExitDone) << result.output;
    const std::string tags = Capture(
        "ffprobe -loglevel error -show_entries format_tags:stream_tags -of "
        "default=nw=1:nk=0 " +
        ShellQuoted(output));
    EXPECT_TRUE(Contains(tags, "title=Weekly call")) << tags;
    EXPECT_TRUE(Contains(tags, "=Ünal")) << tags;
    EXPECT_TRUE(Contains(tags, "room 4")) << tags;
    // The date defaults to the start time.
    EXPECT_TRUE(Contains(tags, "=20")) << tags;
  }
  const ChildResult tooLong = RunRecorder(
      {"--file", m_input, "--title", std::string(256, 't'), "-o", Path("long-tag.mp3")});
  EXPECT_EQ(tooLong.nExit, kExitUsage) << tooLong.output;
}

TEST_F(Program, AStreamToStandardOutputDecodesWholeAndTheProgramTalksOnStandardError) {
  const std::string program = CORVEXA_REC_PATH;
  const std::string errors = Path("errors.txt");
  for (const char* szFormat : {"ogg", "flac", "mp3", "wav"}) {
    SCOPED_TRACE(szFormat);
    const std::string decoded = Capture(
        ShellQuoted(program) + " --file " + ShellQuoted(m_input) + " --pace fast -f " + szFormat +
        " -o - 2>" + ShellQuoted(errors) + " | ffmpeg -loglevel error -i - -f s16le -ac 2 -");
    // mp3 may carry its encoder delay: a decoder reading a pipe cannot always trim it.
    const size_t nFrames = decoded.size() / 4;
    if (std::string(szFormat) == "mp3") {
      EXPECT_GE(nFrames, Frames(3.5));
      EXPECT_LE(nFrames, Frames(3.5) + 2 * 1152);
    } else {
      EXPECT_EQ(nFrames, Frames(3.5));
    }
    const std::string talk = ReadBytes(errors);
    EXPECT_TRUE(Contains(talk, "into standard output")) << talk;
    EXPECT_TRUE(Contains(talk, "stopped: the input file was recorded whole")) << talk;
  }
  struct Refused {
    std::vector<std::string> arguments;
    const char* szReason;
  };
  const Refused refused[] = {
      {{"-o", "-"}, "needs --format"},
      {{"-f", "m4a", "-o", "-"}, "cannot be streamed"},
      {{"-f", "mp3", "--limit-time", "1s", "--roll-over", "-o", "-"}, "--roll-over needs files"},
      {{"-f", "wav", "-o", Path("x.mp3")}, "contradicts"},
  };
  for (const Refused& r : refused) {
    std::vector<std::string> arguments = {"--file", m_input};
    arguments.insert(arguments.end(), r.arguments.begin(), r.arguments.end());
    const ChildResult result = RunRecorder(arguments);
    EXPECT_EQ(result.nExit, kExitUsage) << result.output;
    EXPECT_TRUE(Contains(result.output, r.szReason)) << result.output;
  }
}

// ---- One application's sound and echo cancellation reach the capture library ----

TEST_F(Program, AppRecordsOnlyThatApplicationAndEchoCancelStartsWithBothSources) {
  if (std::getenv("CORVEXA_SOUND_SERVER") == nullptr) GTEST_SKIP() << "no private sound server";
  // Another program plays a tone into the system sink for the whole test.
  const std::string tone = WriteInput("other.wav", 30);
  const std::string sink = pelmora_test::SystemSink();
  const std::string pid =
      Capture("paplay --client-name=other-player --device=" + ShellQuoted(sink) + " " +
              ShellQuoted(tone) + " >/dev/null 2>&1 & echo $!");
  ASSERT_GT(std::atoi(pid.c_str()), 0);
  // The player stops with the test, however it ends: a tone left playing would reach the tests
  // that follow on the same server.
  struct Stopper {
    std::string pid;
    ~Stopper() { Capture("kill " + pid + " 2>/dev/null"); }
  } stopper{pid};
  // Its stream is on the server before the first recording begins.
  const std::string playing = Capture(
      "for i in $(seq 200); do pactl list short sink-inputs | grep -q . && echo yes && "
      "break; sleep 0.05; done");
  ASSERT_TRUE(Contains(playing, "yes"));
  struct Case {
    std::vector<std::string> arguments;
    bool bToneExpected;
  };
  const Case cases[] = {
      {{"--capture", "1", "--sink", sink}, true},
      {{"--capture", "1", "--sink", sink, "--app", "chosen-player"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    const std::string output = Path(c.bToneExpected ? "all.wav" : "app.wav");
    arguments.insert(arguments.end(), {"-d", "1.5", output});
    const ChildResult result = RunRecorder(arguments);
    ASSERT_EQ(result.nExit, kExitDone) << result.output;
    const pelmora_test::Pcm pcm = pelmora_test::DecodeFile(output);
    // The last second: the tone has reached the sink by then.
    int nPeak = 0;
    for (size_t i = pcm.samples.size() / 3; i < pcm.samples.size(); ++i)
      nPeak = std::max(nPeak, std::abs(static_cast<int>(pcm.samples[i])));
    if (c.bToneExpected) {
      EXPECT_GT(nPeak, 4000) << result.output;
    } else {
      EXPECT_EQ(nPeak, 0) << result.output;
    }
  }
  // --list-apps names the player under the name --app takes.
  const ChildResult listed = RunRecorder({"--list-apps"});
  EXPECT_EQ(listed.nExit, kExitDone) << listed.output;
  EXPECT_TRUE(Contains(listed.output, "  --app other-player  binary pacat  into " + sink))
      << listed.output;
  EXPECT_EQ(RunRecorder({"--list-apps", "-d", "1"}).nExit, kExitUsage);

  const ChildResult echo = RunRecorder({"--capture", "3", "--sink", sink, "--mic",
                                        pelmora_test::MicrophoneSink() + ".monitor",
                                        "--echo-cancel", "-d", "1", Path("echo.wav")});
  EXPECT_EQ(echo.nExit, kExitDone) << echo.output;
  EXPECT_EQ(pelmora_test::DecodeFile(Path("echo.wav")).Frames(), Frames(1.0));
}

// --app waits for its application without a word no more: the start says it waits, and the
// lines say when its stream joins and leaves.
TEST_F(Program, AppSaysWhileItWaitsAndWhenTheApplicationJoinsAndLeaves) {
  if (std::getenv("CORVEXA_SOUND_SERVER") == nullptr) GTEST_SKIP() << "no private sound server";
  const std::string sink = pelmora_test::SystemSink();
  const std::string tone = WriteInput("late.wav", 1.0);
  ChildSetup setup;
  setup.arguments = {"--capture",   "1",  "--sink", sink,           "--app",
                     "late-player", "-d", "5",      Path("app.wav")};
  Child child(setup);
  ASSERT_TRUE(child.WaitFor("waiting for late-player: nothing of that name plays",
                            std::chrono::seconds(10)))
      << child.Output();
  Capture("paplay --client-name=late-player --device=" + ShellQuoted(sink) + " " +
          ShellQuoted(tone) + " >/dev/null 2>&1");
  const ChildResult result = child.Finish(std::chrono::seconds(30));
  EXPECT_EQ(result.nExit, kExitDone) << result.output;
  EXPECT_TRUE(Contains(result.output, "(--app late-player playing into sink " + sink + ")"))
      << result.output;
  const std::string waiting = "waiting for late-player: ";
  const size_t nFirst = result.output.find(waiting);
  const size_t nPlays = result.output.find("late-player plays: 1 stream recorded\n");
  const size_t nLeft = result.output.find(waiting, nFirst + 1);
  EXPECT_LT(nFirst, nPlays) << result.output;
  EXPECT_NE(nPlays, std::string::npos) << result.output;
  EXPECT_LT(nPlays, nLeft) << result.output;
  EXPECT_NE(nLeft, std::string::npos) << result.output;
  // The tone is in the file, between silence while nothing played.
  const pelmora_test::Pcm pcm = pelmora_test::DecodeFile(Path("app.wav"));
  int nPeak = 0;
  for (const int16_t nSample : pcm.samples) nPeak = std::max(nPeak, std::abs(int{nSample}));
  EXPECT_GT(nPeak, 4000);
}

// ---- What reaches the terminal, and inputs that would block ----

// The lines of a run that are not the start line, the status or the summary.
std::vector<std::string> MessageLines(const std::string& output) {
  std::vector<std::string> messages;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.rfind("recording ", 0) == 0 || line.rfind("elapsed ", 0) == 0)
      continue;
    messages.push_back(line);
  }
  return messages;
}

// A failure is told once, in the program's words: no library's function names, no FFmpeg
// internals, no cause repeated; the encoder's trace comes only when the user asks for it.
TEST_F(Program, EachFailureIsOneMessageInTheUsersWords) {
  const std::string input = WriteInput("long.wav", 20);
  struct Case {
    const char* szName;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
    long long nFileSizeLimit;
    int nExit;
    const char* szMessage;  // the start of the one message
  };
  const Case cases[] = {
      {"disk full",
       {"--file", input, "--pace", "fast", "-o", Path("full.wav")},
       {},
       512 * 1024,
       kExitRecordingFailed,
       "corvexa-rec: the encoder failed: writing"},
      // The mp3's end is what the limit refuses: a failed finish, told once.
      {"disk full at the end",
       {"--file", input, "--pace", "fast", "-o", Path("full.mp3")},
       {},
       300000,
       kExitRecordingFailed,
       "corvexa-rec: the input file was recorded whole, but the encoder failed: writing"},
      {"folder missing",
       {"--file", input, "--pace", "fast", "-o", Path("absent/x.mp3")},
       {},
       -1,
       kExitNotStarted,
       "corvexa-rec: recording did not start: cannot write into "},
      {"no sound server",
       {"-d", "1", "-o", Path("live.mp3")},
       {{"PULSE_SERVER", "unix:" + Path("no-server")}, {"CORVEXA_SOUND_SERVER", ""}},
       -1,
       kExitNotStarted,
       "corvexa-rec: recording did not start: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    ChildSetup setup;
    setup.arguments = c.arguments;
    setup.environment = c.environment;
    setup.nFileSizeLimit = c.nFileSizeLimit;
    const ChildResult result = RunRecorder(setup);
    EXPECT_EQ(result.nExit, c.nExit) << result.output;
    const std::vector<std::string> messages = MessageLines(result.output);
    EXPECT_EQ(messages.size(), 1u) << result.output;
    if (messages.empty()) continue;
    EXPECT_EQ(messages[0].rfind(c.szMessage, 0), 0u) << result.output;
    for (const char* szInternal :
         {"apiA", "apiE", "tessaline: ", "pelmora: ", " @ 0x", "encoding: "})
      EXPECT_FALSE(Contains(messages[0], szInternal)) << messages[0];
    // Where the audio is, said once.
    const size_t nWhere = messages[0].find("is in ");
    if (nWhere != std::string::npos) {
      EXPECT_EQ(messages[0].find("is in ", nWhere + 1), std::string::npos) << messages[0];
    }
  }
  // The user's own TESSALINE_TRACE still brings the encoder's trace.
  ChildSetup traced;
  traced.arguments = {"--file", input, "--pace", "fast", "-o", Path("traced.wav")};
  traced.environment = {{"TESSALINE_TRACE", "1"}};
  traced.nFileSizeLimit = 512 * 1024;
  EXPECT_TRUE(Contains(RunRecorder(traced).output, "tessaline: ")) << RunRecorder(traced).output;
}

TEST_F(Program, FfmpegsOwnLinesNeverReachTheTerminalUnasked) {
  // The aac encoder reports "Qavg" as it closes; mp4 and mp3 muxers have their own lines.
  for (const char* szOutput : {"quiet.m4a", "quiet.mp3", "quiet.ogg"}) {
    const ChildResult result =
        RunRecorder({"--file", m_input, "--pace", "fast", "-o", Path(szOutput)});
    EXPECT_EQ(result.nExit, kExitDone) << result.output;
    EXPECT_FALSE(Contains(result.output, " @ 0x")) << result.output;
    EXPECT_FALSE(Contains(result.output, "Qavg")) << result.output;
  }
}

TEST_F(Program, AnInputThatIsNotARegularFileIsRefusedAtOnce) {
  const std::string fifo = Path("input.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const char* szOption : {"--file", "--background"}) {
    std::vector<std::string> arguments = {szOption, fifo, "-o", Path("never.wav")};
    if (std::string(szOption) == "--background") {
      arguments.insert(arguments.begin(), {"--file", m_input});
    }
    const ChildResult result = RunRecorder(arguments);
    EXPECT_EQ(result.nExit, kExitUsage) << result.output;
    EXPECT_TRUE(Contains(result.output, "not a regular file")) << result.output;
    EXPECT_FALSE(std::filesystem::exists(Path("never.wav")));
  }
}

TEST_F(Program, TheStartLineNamesTheDefaultDevicesItResolved) {
  if (std::getenv("CORVEXA_SOUND_SERVER") == nullptr) GTEST_SKIP() << "no private sound server";
  const ChildResult result = RunRecorder({"--capture", "3", "-d", "0.5", Path("defaults.wav")});
  ASSERT_EQ(result.nExit, kExitDone) << result.output;
  // The helper's server: the system sink is the default sink, the microphone sink's monitor the
  // default source.
  EXPECT_TRUE(Contains(result.output, "sink " + pelmora_test::SystemSink() + " (the default)"))
      << result.output;
  EXPECT_TRUE(Contains(result.output,
                       "source " + pelmora_test::MicrophoneSink() + ".monitor (the default)"))
      << result.output;
}
