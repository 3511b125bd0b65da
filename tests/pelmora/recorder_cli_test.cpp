// corvexa-rec: its option parsing and its behaviour as a program, on the file source.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "naming.h"
#include "options.h"
#include "test_audio.h"

namespace {

using corvexa_rec::DefaultRollOverPattern;
using corvexa_rec::EngineSilenceLevel;
using corvexa_rec::ParseBitrate;
using corvexa_rec::ParseBytes;
using corvexa_rec::ParseDurationMs;
using corvexa_rec::RollOverPath;
using corvexa_rec::SilenceLevelDbfs;

// Each parser returns an optional, so a single comparison covers both an accepted text with its
// value and a refused one, which must give nullopt.
TEST(RecorderOptions, DurationsSizesAndBitRates) {
  struct Duration {
    const char* szText;
    // nullopt marks a text that must be refused; 0 could not serve, being a number of milliseconds
    // itself.
    std::optional<int64_t> ms;
  };
  // Clock forms add up from the right: "1:02:03.5" is 3600 + 120 + 3.5 s = 3723500 ms. A unit and
  // colons do not mix ("1:30s"), a fraction may stand in the last field but not before a colon
  // ("1.5:00"), and "1:60" fails because seconds after a colon stay below 60.
  for (const Duration& d : {Duration{"90", 90000},
                            Duration{"90s", 90000},
                            Duration{"1500ms", 1500},
                            Duration{"2m", 120000},
                            Duration{"1h", 3600000},
                            Duration{"0.5", 500},
                            Duration{"", std::nullopt},
                            Duration{"x", std::nullopt},
                            Duration{"-1", std::nullopt},
                            Duration{"5d", std::nullopt},
                            Duration{"10 s", std::nullopt},
                            Duration{"1:30", 90000},
                            Duration{"00:00:05", 5000},
                            Duration{"1:02:03.5", 3723500},
                            Duration{"0:59.25", 59250},
                            Duration{"1:60", std::nullopt},
                            Duration{"1:2:3:4", std::nullopt},
                            Duration{":30", std::nullopt},
                            Duration{"1:30s", std::nullopt},
                            Duration{"1.5:00", std::nullopt},
                            Duration{"1:-3", std::nullopt}}) {
    EXPECT_EQ(ParseDurationMs(d.szText), d.ms) << d.szText;
  }
  // For sizes k is 1024, so "700k" is 716800 bytes.
  EXPECT_EQ(ParseBytes("700k"), 700 * 1024);
  EXPECT_EQ(ParseBytes("50M"), 50LL * 1024 * 1024);
  EXPECT_EQ(ParseBytes("12"), 12);
  // An unknown suffix refuses the whole text instead of dropping the suffix and reading 1.
  EXPECT_EQ(ParseBytes("1T"), std::nullopt);
  // For bit rates k is 1000, not the 1024 that sizes use.
  EXPECT_EQ(ParseBitrate("128k"), 128000);
  EXPECT_EQ(ParseBitrate("96000"), 96000);
  // A bare number below 1000 is kbit/s.
  EXPECT_EQ(ParseBitrate("128"), 128000);
  // 999 and 1000 are the two sides of the threshold: 999 is scaled to 999000, while 1000 is taken
  // as it stands.
  EXPECT_EQ(ParseBitrate("999"), 999000);
  EXPECT_EQ(ParseBitrate("1000"), 1000);
  EXPECT_EQ(ParseBitrate("128kb"), std::nullopt);
  // 3000000000 does not fit a signed 32-bit integer, whose largest value is 2147483647, and must
  // be refused, not wrapped.
  EXPECT_EQ(ParseBitrate("3000000000"), std::nullopt);
}

// The engine's level of a buffer is 10 log10(sum of squares / bytes): a constant full-scale
// signal measures 87.3 and a constant 142 measures 40.04 (-47.3 dBFS).
TEST(RecorderOptions, SilenceLevelsInDbfs) {
  // A 16-bit sample takes two bytes, so dividing by bytes halves the mean square: 32768 * 32768 /
  // 2 = 536870912, and 10 log10 of that is 87.2987. That is the constant distance between the two
  // scales.
  EXPECT_NEAR(EngineSilenceLevel(0.0), 87.2987, 1e-4);
  // Here 142 * 142 / 2 = 10082, whose level is 40.04.
  EXPECT_NEAR(EngineSilenceLevel(20.0 * std::log10(142.0 / 32768.0)), 40.04, 0.01);
  // The way back subtracts the same distance: 40 - 87.30 = -47.30.
  EXPECT_NEAR(SilenceLevelDbfs(40.0), -47.30, 0.01);
  // The two conversions must be inverses of each other, hence the much tighter tolerance.
  EXPECT_NEAR(SilenceLevelDbfs(EngineSilenceLevel(-50.0)), -50.0, 1e-9);
}

TEST(RecorderOptions, RollOverNames) {
  std::tm when{};
  // std::tm counts years from 1900 and months from 0, so these lines give January 2024.
  when.tm_year = 2024 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 31;
  when.tm_hour = 23;
  when.tm_min = 59;
  when.tm_sec = 58;
  // -1 lets mktime work out whether daylight saving time applies. The fields are local time, so
  // the expected name holds in whatever time zone the test runs.
  when.tm_isdst = -1;
  const long long t = static_cast<long long>(std::mktime(&when));
  // A pattern without a folder lands in the folder of the output file; {n} becomes the file number
  // and the % fields are filled from the time.
  EXPECT_EQ(RollOverPath("talk-{n}-%Y%m%d%H%M%S.mp3", "/rec/a.mp3", 2, t),
            "/rec/talk-2-20240131235958.mp3");
  // An absolute pattern keeps its own folder, and {n} is replaced at both places, so number 3
  // gives "33".
  EXPECT_EQ(RollOverPath("/other/{n}{n}.wav", "/rec/a.mp3", 3, t), "/other/33.wav");
  EXPECT_EQ(RollOverPath("plain.ogg", "bare.ogg", 2, t), "plain.ogg");
  // A name of 300 characters gives an empty path, which callers have to take as "no usable name".
  EXPECT_EQ(RollOverPath(std::string(300, 'a'), "/rec/a.mp3", 2, t), "");
  // The default follows the output's name; its own % signs are not strftime fields.
  struct Default {
    const char* szOutput;
    const char* szSecond;
  };
  // What counts as the extension decides where "-2" goes: a leading dot (".hidden") does not start
  // one, nor does a dot in a folder name ("a.b").
  for (const Default& d : {Default{"/rec/talk.mp3", "/rec/talk-2.mp3"}, Default{"talk", "talk-2"},
                           Default{"/rec/.hidden", "/rec/.hidden-2"},
                           Default{"/rec/a.b/50%.wav", "/rec/a.b/50%-2.wav"},
                           Default{"/rec/%Y.ogg", "/rec/%Y-2.ogg"}}) {
    // The pattern goes through the real expansion. Were its % signs left bare, "%Y.ogg" would come
    // out as "2024-2.ogg".
    EXPECT_EQ(RollOverPath(DefaultRollOverPattern(d.szOutput), d.szOutput, 2, t), d.szSecond)
        << d.szOutput;
  }
}

struct Result {
  // Stays -1 when the command could not be started or did not exit normally, so it cannot pass for
  // a real exit code.
  int nStatus = -1;
  std::string output;  // standard output and error together
};

// The arguments go to the shell unquoted. A caller must put its own quotes around anything the
// shell would interpret.
Result RunRecorder(const std::string& arguments) {
  Result result;
  // The user's own settings file never reaches a test.
  const std::string command =
      "XDG_CONFIG_HOME=/nonexistent " + std::string(CORVEXA_REC_PATH) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  // A line longer than the buffer arrives in pieces, which the appending joins again.
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) result.output += buffer;
  // The output is read to its end first, so the program cannot block on a full pipe while pclose
  // waits for it. pclose gives a wait status, from which WEXITSTATUS is meaningful only after
  // WIFEXITED.
  const int nWait = pclose(pipe);
  result.nStatus = WIFEXITED(nWait) ? WEXITSTATUS(nWait) : -1;
  return result;
}

class RecorderProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = pelmora_test::MakeTempFolder();
    ASSERT_FALSE(m_folder.empty());
    const int nRate = pelmora_test::EngineSampleRate();
    pelmora_test::Pcm pcm{nRate, 2, {}};
    // Evaluated from left to right: at 48000 Hz, 48000 * 7 / 2 = 168000 frames, times 2 channels =
    // 336000 samples. Multiplying by the channels last keeps the count even, so no stereo frame is
    // cut.
    pcm.samples.resize(static_cast<size_t>(nRate) * 7 / 2 * 2);  // 3.5 s
    for (size_t i = 0; i < pcm.samples.size(); ++i) {
      // A sawtooth from -5000 to 4950. The arithmetic is unsigned, so results below zero wrap, and
      // the cast to 16 bits brings the negative value back.
      pcm.samples[i] = static_cast<int16_t>((i % 200) * 50 - 5000);
    }
    m_input = m_folder + "/input.wav";
    pelmora_test::WriteWav(m_input, pcm);
    std::FILE* notes = std::fopen((m_folder + "/notes.txt").c_str(), "w");
    ASSERT_NE(notes, nullptr);
    std::fputs("not audio\n", notes);
    std::fclose(notes);
    // A header claiming a rate no audio has.
    pelmora_test::WriteWav(m_folder + "/fast.wav", pelmora_test::Pcm{200000000, 2, {0, 0, 0, 0}});
  }
  void TearDown() override { std::filesystem::remove_all(m_folder); }
  std::string m_folder;
  std::string m_input;
};

TEST_F(RecorderProgram, WrongOptionsExitNonZeroWithAClearMessage) {
  struct Case {
    std::string arguments;
    const char* szMessage;
  };
  const Case cases[] = {
      {"--file " + m_input, "an output file is needed"},
      {"-o x.wav --duration soon", "--duration: \"soon\" is not a duration"},
      {"-o x.wav --capture 4", "--capture"},
      {"-o x.wav --pace slow --file " + m_input, "--pace"},
      {"-o x.wav --file " + m_folder + "/absent.wav", "absent.wav"},
      {"-o x.wav --bitrate fast", "is not a bit rate"},
      {"-o x.wav --pause-when-silent 2s --new-when-silent 2s", "exclude each other"},
      {"--detect -o x.wav", "--detect writes no file"},
      {"-o x.wav --capture 1 --record 2", "--record 2 keeps a source that --capture 1"},
      {"-o x.wav --capture 1 --mic m", "--mic needs the microphone"},
      {"-o x.wav --capture 2 --sink s", "--sink needs the system sound"},
      {"-o x.wav --capture 3 --file " + m_input, "--file records a file"},
      {"-o x.wav --sink s --file " + m_input, "--file records a file"},
      {"-o x.mp3 --vbr 2 -b 128k", "--vbr and --bitrate exclude each other"},
      {"-o x.ogg --vbr 2", "--vbr applies to mp3 only"},
      {"-o x.wav --name-pattern 'p-{n}.wav' --limit-time 1s", "--name-pattern needs --roll-over"},
      {"-o x.wav --roll-over", "--roll-over needs --limit-time or --limit-size"},
      {"-o x.wav --silence-db 40", "--silence-db"},
      // Not a number passes a range check; as a gain it turns the recording into silence.
      {"-o x.wav --gain nan", "--gain: a factor from 0 to 100"},
      {"-o x.wav --mic-gain NaN", "--mic-gain: a factor from 0 to 100"},
      {"-o x.wav --system-gain 101", "--system-gain: a factor from 0 to 100"},
      // A tag the engine refuses is not left out quietly.
      {"-o x.wav --artist caf\xe9", "--artist: not UTF-8 text"},
      {"-o x.wav --bogus", "--bogus"},
      {"-o x.wav --background " + m_folder + "/notes.txt", "not an audio file FFmpeg decodes"},
      {"-o x.wav --file " + m_folder + "/notes.txt", "not an audio file FFmpeg decodes"},
      {"-o x.wav --background " + m_folder + "/fast.wav", "a sample rate of 200000000 Hz"},
      {"-o x.wav --file " + m_folder + "/fast.wav", "a sample rate of 200000000 Hz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Result result = RunRecorder(c.arguments);
    // Bad values, contradictory options and unusable input files all share this one exit code; the
    // message tells them apart.
    EXPECT_EQ(result.nStatus, corvexa_rec::kExitUsage) << result.output;
    EXPECT_NE(result.output.find(c.szMessage), std::string::npos) << result.output;
  }
}

TEST_F(RecorderProgram, RecordsAFileSourceWholeAndSaysWhere) {
  const std::string output = m_folder + "/out.wav";
  const Result result = RunRecorder("--file " + m_input + " --pace fast -o " + output);
  EXPECT_EQ(result.nStatus, 0) << result.output;
  EXPECT_NE(result.output.find(" into " + output), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("stopped: the input file was recorded whole"), std::string::npos)
      << result.output;
  // 3.5 s is exactly 35 buffers, so the frame count can be compared for equality, without a
  // tolerance for a partly filled last buffer.
  const pelmora_test::Pcm recorded = pelmora_test::DecodeFile(output);
  EXPECT_EQ(recorded.nChannels, 2);
  // 3.5 s in 100 ms buffers.
  EXPECT_EQ(recorded.Frames(), static_cast<size_t>(recorded.nRate) * 35 / 10);
}

TEST_F(RecorderProgram, AFailedStartExitsNonZero) {
  const Result result =
      RunRecorder("--file " + m_input + " --pace fast -o " + m_folder + "/no/such/folder/x.wav");
  // The options themselves are valid and only the folder is missing, so the failure comes at the
  // start of the recording and has its own exit code.
  EXPECT_EQ(result.nStatus, corvexa_rec::kExitNotStarted);
  EXPECT_NE(result.output.find("recording did not start"), std::string::npos) << result.output;
}

TEST_F(RecorderProgram, RollsOverIntoNamedFilesAndShowsEach) {
  const std::string output = m_folder + "/first.wav";
  // The single quotes keep the shell from touching the braces. With a limit of 1 s, 3.5 s of input
  // needs four files: the -o name first, then parts 2 to 4.
  const Result result = RunRecorder("--file " + m_input + " --pace fast -o " + output +
                                    " --limit-time 1s --roll-over --name-pattern 'part-{n}.wav'");
  EXPECT_EQ(result.nStatus, 0) << result.output;
  // Only the sum of the lengths is checked, so the test does not depend on the exact frame at
  // which a file is closed.
  size_t nFrames = pelmora_test::DecodeFile(output).Frames();
  for (int n = 2; n <= 4; ++n) {
    const std::string part = m_folder + "/part-" + std::to_string(n) + ".wav";
    EXPECT_NE(result.output.find("new file " + std::to_string(n) + ": " + part), std::string::npos)
        << result.output;
    nFrames += pelmora_test::DecodeFile(part).Frames();
  }
  // Nothing lost at the roll-overs: the four files hold the 3.5 s between them.
  EXPECT_EQ(nFrames, static_cast<size_t>(pelmora_test::EngineSampleRate()) * 35 / 10);
}

}  // namespace
