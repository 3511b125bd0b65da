// What the library leaves on the host's standard streams and in the file's tags: FFmpeg's log
// lines routed into the trace, metadata tags in every container, a recording sent to standard
// output through a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "audio_file.h"
#include "encoder_session.h"
#include "tessaline.h"
#include "tessaline_fixture.h"

extern "C" {
#include <libavformat/avformat.h>
}

// Checks what a recording leaves outside the library, partly in a child process and partly in the
// test's own. Helper starts a separate program with a chosen standard output, error file and
// environment, so that log lines, pipe failures and exit codes can be seen as a host would see
// them. The tag and container tests encode in-process instead and read the result back with FFmpeg
// or DecodeFile. In the pipe tests the order of closing descriptors, reading and waiting decides
// the outcome: a write end left open in the parent hides the end of the stream, and a read end
// closed too soon turns a stalled reader into a broken pipe.
extern char** environ;

namespace tessaline_test {
namespace {

constexpr int kRate = 44100;
constexpr int kSeconds = 2;
// 44100 * 2 = 88200 frames per channel, the length expected from a helper started with kSeconds.
constexpr size_t kFrames = static_cast<size_t>(kRate * kSeconds);

// A file that cannot be opened gives an empty text, not a failure, so callers check the contents
// they expect.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A last line without a newline is kept, and a newline at the end adds no empty line.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The helper, started with its standard output on nStdout and its standard error in a file.
class Helper {
 public:
  Helper(const std::vector<std::string>& args, bool bTrace, int nStdout,
         const std::string& errorPath, const std::vector<std::string>& environment = {}) {
    std::vector<std::string> argv = {TESSALINE_STREAM_HELPER};
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers are taken once argv is complete. Adding a string later could move the others
    // and leave these pointers dangling. The same holds for env below.
    std::vector<char*> argPointers;
    for (std::string& arg : argv) argPointers.push_back(arg.data());
    // posix_spawn finds the end of both arrays by a null pointer.
    argPointers.push_back(nullptr);
    std::vector<std::string> env;
    for (char** p = environ; *p != nullptr; ++p) {
      // The inherited trace setting is dropped (16 is the length of "TESSALINE_TRACE="), so a
      // variable set in the shell running the tests cannot turn a quiet run into a traced one.
      if (std::strncmp(*p, "TESSALINE_TRACE=", 16) != 0) env.emplace_back(*p);
    }
    if (bTrace) env.emplace_back("TESSALINE_TRACE=verbose");
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> envPointers;
    for (std::string& entry : env) envPointers.push_back(entry.data());
    envPointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on standard output loses the close-on-exec flag, while descriptors opened with
    // O_CLOEXEC close in the child. The helper thus holds one end of a pipe and not the other.
    posix_spawn_file_actions_adddup2(&actions, nStdout, STDOUT_FILENO);
    // Truncated at each start, so a second helper on the same error file does not add to the lines
    // of the first.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn returns 0 or an error number, and it takes the program as a path without
    // searching PATH.
    m_bStarted = posix_spawn(&m_pid, argv[0].c_str(), &actions, nullptr, argPointers.data(),
                             envPointers.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  // The exit status as waitpid gives it, or -1.
  int Wait() {
    int nStatus = -1;
    if (m_bStarted) waitpid(m_pid, &nStatus, 0);
    // The process is reaped now, so a second call, such as the destructor's, must not wait for its
    // id again; it returns -1.
    m_bStarted = false;
    return nStatus;
  }
  // The same within nLimit; a helper still running then is killed, and the result is -1.
  int WaitWithin(std::chrono::seconds nLimit) {
    const auto end = std::chrono::steady_clock::now() + nLimit;
    // Polls about every 20 ms, because waitpid has no time limit of its own. A helper that did not
    // start skips the loop, and the result is -1.
    while (m_bStarted && std::chrono::steady_clock::now() < end) {
      int nStatus = 0;
      if (waitpid(m_pid, &nStatus, WNOHANG) == m_pid) {
        m_bStarted = false;
        return nStatus;
      }
      usleep(20000);
    }
    // A killed process still has to be reaped, which the Wait below does. The signal ends it even
    // while it is blocked in a write.
    if (m_bStarted) kill(m_pid, SIGKILL);
    Wait();
    return -1;
  }
  // Reaps a helper that a failed assertion left behind. This wait has no limit, so a helper
  // blocked on a pipe would hold the test here.
  ~Helper() { Wait(); }
  // True only between a successful start and the wait that reaps the helper, so ask before calling
  // Wait.
  bool Started() const { return m_bStarted; }

 private:
  pid_t m_pid = 0;
  bool m_bStarted = false;
};

// ---- FFmpeg's log ----

struct LogCase {
  const char* szName;
  const char* szFile;
  // A line the encoder logs at its default settings; null when it logs none (then only that
  // nothing of FFmpeg's reaches standard error is checked).
  const char* szCodecLine;
};

class FfmpegLogTest : public FolderTest, public ::testing::WithParamInterface<LogCase> {
 protected:
  // Standard error of a recording into a file.
  std::string ErrorsOfRecording(bool bTrace) {
    // The recording goes into a file, so standard output is not needed and is discarded. What the
    // host or the library prints to standard error ends up in stderr.txt.
    const int nNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const std::string errors = PathOf("stderr.txt");
    Helper helper({PathOf(GetParam().szFile), "-", std::to_string(kSeconds)}, bTrace, nNull,
                  errors);
    close(nNull);
    EXPECT_TRUE(helper.Started());
    // A raw status of 0 means a normal exit with code 0. Waiting first also makes the error file
    // complete before it is read.
    EXPECT_EQ(helper.Wait(), 0) << ReadText(errors);
    return ReadText(errors);
  }
};

TEST_P(FfmpegLogTest, TheEncodersLinesStayOffTheTerminalUnlessTraced) {
  const std::string quiet = ErrorsOfRecording(false);
  for (const std::string& line : LinesOf(quiet)) {
    // FFmpeg starts a line logged for an object with "[name @ 0x...]", so this fragment marks its
    // lines whatever the codec.
    EXPECT_EQ(line.find(" @ 0x"), std::string::npos) << line;
  }
  const char* szCodecLine = GetParam().szCodecLine;
  if (szCodecLine != nullptr) {
    EXPECT_EQ(quiet.find(szCodecLine), std::string::npos) << quiet;
  }
  // Lines of the host, logged without an object, go where they always went.
  EXPECT_NE(quiet.find("host line: unchanged"), std::string::npos) << quiet;

  // The same recording again with the trace on. FFmpeg's lines must now appear, but under the
  // library's prefix.
  const std::string traced = ErrorsOfRecording(true);
  bool bCodecLine = false;
  for (const std::string& line : LinesOf(traced)) {
    if (line.find(" @ 0x") != std::string::npos) {
      // rfind from position 0 can match at the start alone, so a prefix further along the line
      // does not count.
      EXPECT_EQ(line.rfind("tessaline: ffmpeg: [", 0), 0u) << line;
    }
    bCodecLine =
        bCodecLine || (szCodecLine != nullptr && line.find(szCodecLine) != std::string::npos);
  }
  // Without an expected codec line the flag stays false and the comparison asks for exactly that,
  // so one check serves both cases.
  EXPECT_EQ(bCodecLine, szCodecLine != nullptr) << traced;
  EXPECT_NE(traced.find("host line: unchanged"), std::string::npos) << traced;
  // The host's own FFmpeg line carries no object and must not be taken into the trace, even when
  // tracing is on.
  EXPECT_EQ(traced.find("tessaline: ffmpeg: host line"), std::string::npos) << traced;
}

INSTANTIATE_TEST_SUITE_P(Encoders, FfmpegLogTest,
                         ::testing::Values(LogCase{"aac", "out.m4a", "] Qavg: "},
                                           LogCase{"mp3", "out.mp3", nullptr}),
                         [](const auto& testCase) { return std::string(testCase.param.szName); });

// ---- Tags ----

const std::vector<std::pair<std::string, std::string>> kTags = {
    {"title", "Réunion du matin — 東京"}, {"artist", "Ana Núñez"},         {"album", "Notes"},
    {"comment", "recorded at the desk"},  {"date", "2026-03-14T09:30:00"},
};

// The tags as FFmpeg's demuxer reads them back: the file's, then its stream's.
bool ReadTags(const std::string& path, AVDictionary** ppTags, std::string* pError) {
  AVFormatContext* pFormat = nullptr;
  // On failure avformat_open_input leaves pFormat null, which avformat_close_input accepts, so
  // both outcomes share the cleanup below.
  int nError = avformat_open_input(&pFormat, path.c_str(), nullptr, nullptr);
  if (nError >= 0) nError = avformat_find_stream_info(pFormat, nullptr);
  if (nError >= 0) {
    av_dict_copy(ppTags, pFormat->metadata, 0);
    // Some containers, such as Ogg, keep their tags on the stream. These fill the gaps only: a key
    // the file itself carries keeps the file's value. The caller frees the dictionary.
    if (pFormat->nb_streams > 0) {
      av_dict_copy(ppTags, pFormat->streams[0]->metadata, AV_DICT_DONT_OVERWRITE);
    }
  }
  avformat_close_input(&pFormat);
  if (nError < 0) *pError = "cannot read " + path;
  return nError >= 0;
}

struct TagCase {
  const char* szName;
  const char* szFile;
  const char* szCodec;  // empty: the extension's
};

class TagTest : public FolderTest, public ::testing::WithParamInterface<TagCase> {};

TEST_P(TagTest, EveryTagIsReadBackFromTheFile) {
  EncodeSettings settings;
  settings.codec = GetParam().szCodec;
  settings.tags = kTags;
  // A tag set twice keeps its last value; one cleared again is not written.
  settings.tags.insert(settings.tags.begin(), {"Album", "an earlier album"});
  // The list now starts with "Album" and ends with an empty comment. Keys match regardless of
  // case, so the later "album" wins with "Notes", and the empty value clears the comment set
  // before it.
  settings.tags.push_back({"comment", ""});
  const std::string path = PathOf(GetParam().szFile);
  ASSERT_EQ(EncodeToFile(settings, path, StereoTone(kRate, kRate, 440.0, 880.0, 0.5), 4410), 1);
  AVDictionary* pTags = nullptr;
  std::string error;
  ASSERT_TRUE(ReadTags(path, &pTags, &error)) << error;
  for (const auto& [key, value] : kTags) {
    const AVDictionaryEntry* pEntry = av_dict_get(pTags, key.c_str(), nullptr, 0);
    if (key == "comment") {
      // The message is evaluated only when the check fails, and pEntry is then not null, so
      // reading its value is fine.
      EXPECT_EQ(pEntry, nullptr) << pEntry->value;
      continue;
    }
    ASSERT_NE(pEntry, nullptr) << key;
    EXPECT_EQ(std::string(pEntry->value), value) << key;
  }
  av_dict_free(&pTags);
  // The audio is still all there.
  DecodedAudio audio;
  ASSERT_TRUE(DecodeFile(path, &audio, &error)) << error;
  // Asks for at least one second at whatever rate the decoder gives, multiplied out to avoid a
  // rounding division. Opus decodes at 48000 Hz, so it needs 48000 frames: 48000 * 44100 >= 44100
  // * 48000.
  EXPECT_GE(audio.Frames() * kRate, static_cast<size_t>(kRate) * audio.nSampleRate);
}

// The test above clears its comment again, so this one shows that a comment does reach the file
// when it is kept.
TEST_P(TagTest, ACommentIsWrittenToo) {
  EncodeSettings settings;
  settings.codec = GetParam().szCodec;
  settings.tags = {{"comment", "recorded at the desk"}};
  const std::string path = PathOf(GetParam().szFile);
  ASSERT_EQ(EncodeToFile(settings, path, StereoTone(kRate / 2, kRate, 440.0, 880.0, 0.5), 4410), 1);
  AVDictionary* pTags = nullptr;
  std::string error;
  ASSERT_TRUE(ReadTags(path, &pTags, &error)) << error;
  const AVDictionaryEntry* pEntry = av_dict_get(pTags, "comment", nullptr, 0);
  ASSERT_NE(pEntry, nullptr);
  EXPECT_STREQ(pEntry->value, "recorded at the desk");
  av_dict_free(&pTags);
}

// "t.ogg" appears three times because the extension alone does not settle the codec: an empty
// codec takes the default, and "opus" and "flac" are named.
INSTANTIATE_TEST_SUITE_P(
    Containers, TagTest,
    ::testing::Values(TagCase{"mp3", "t.mp3", ""}, TagCase{"m4a", "t.m4a", ""},
                      TagCase{"vorbis", "t.ogg", ""}, TagCase{"ogg_opus", "t.ogg", "opus"},
                      TagCase{"ogg_flac", "t.ogg", "flac"}, TagCase{"opus", "t.opus", ""},
                      TagCase{"flac", "t.flac", ""}, TagCase{"wav", "t.wav", ""}),
    [](const auto& testCase) { return std::string(testCase.param.szName); });

TEST(TagCalls, BadKeysValuesAndPhasesFail) {
  EncoderSession session;
  TessalineContext* hEncoder = session.Handle();
  struct Case {
    const char* szKey;
    const char* szValue;
  };
  // An unknown key, an empty one and a null one fail like the values that are not valid UTF-8. The
  // byte sequences cover different rules, so a check for continuation bytes alone would let some
  // of them through.
  const Case bad[] = {
      {"genre", "speech"},           {"", "x"}, {nullptr, "x"},
      {"title", "\xC3\x28"},          // a lead byte without its continuation
      {"title", "\xC0\xAF"},          // an overlong '/'
      {"title", "\xED\xA0\x80"},      // a surrogate
      {"title", "\xF4\x90\x80\x80"},  // past U+10FFFF
  };
  for (const Case& entry : bad) {
    EXPECT_EQ(apiEncoderSetTag(hEncoder, entry.szKey, entry.szValue), TESSALINE_E_ARGUMENT)
        << (entry.szKey != nullptr ? entry.szKey : "(null)");
  }
  // The accepted counterpart: the key matches in capitals, and a well-formed four-byte character
  // passes.
  EXPECT_EQ(apiEncoderSetTag(hEncoder, "TITLE", "\xF0\x9F\x8E\x99 ok"), 1);
  EXPECT_EQ(apiEncoderSetTag(nullptr, "title", "x"), TESSALINE_E_ARGUMENT);
}

// ---- Standard output ----

struct StreamCase {
  const char* szName;
  const char* szContainer;
  bool bExact;  // the decoder gets back exactly the pushed frames (else the codec's delay too)
};

class StandardOutputTest : public FolderTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StandardOutputTest, APipeCarriesTheRecording) {
  int fds[2];
  // O_CLOEXEC keeps the read end out of the helper, which would otherwise count as a reader of its
  // own pipe.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The one file expected in the folder afterwards; the count of 1 below stands for it.
  const std::string errors = PathOf("stderr.txt");
  Helper helper({"-", GetParam().szContainer, std::to_string(kSeconds)}, false, fds[1], errors);
  // The parent must drop its write end, or the pipe would not end when the helper exits and the
  // decoder would wait forever.
  close(fds[1]);
  ASSERT_TRUE(helper.Started());
  // Read as a player reads a pipe: front to back, without seeking.
  DecodedAudio audio;
  std::string error;
  // Decoding comes before Wait. A pipe holds little, so a helper nobody reads from would block in
  // its writes and not exit.
  const bool bDecoded = DecodeFile("pipe:" + std::to_string(fds[0]), &audio, &error);
  // Closed before the wait, so that if decoding stopped early, the helper gets an error on its
  // next write instead of blocking.
  close(fds[0]);
  EXPECT_EQ(helper.Wait(), 0) << ReadText(errors);
  ASSERT_TRUE(bDecoded) << error;
  // Nothing beside the recording: no ".part" file, no file named "-".
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_folder),
                          std::filesystem::directory_iterator()),
            1);
  // Converts the length to the decoder's rate, multiplying first to stay exact: at 48000 Hz, 88200
  // * 48000 / 44100 = 96000 frames.
  const size_t nExpected = kFrames * static_cast<size_t>(audio.nSampleRate) / kRate;
  if (GetParam().bExact) {
    EXPECT_EQ(audio.Frames(), nExpected);
  } else {
    EXPECT_GE(audio.Frames(), nExpected);
    // The codec's delay and padding may add up to 4096 frames: at 44100 Hz, 88200 to 92296 are
    // accepted. Fewer than pushed means lost audio.
    EXPECT_LE(audio.Frames(), nExpected + 4096);
  }
  ASSERT_EQ(audio.nChannels, 2);
  // Measured in the middle, away from the codec's start and end. The two channels carry different
  // tones, so swapped channels fail as well.
  const size_t nMiddle = audio.Frames() / 2;
  EXPECT_NEAR(DominantFrequency(audio.samples, 2, 0, audio.nSampleRate, nMiddle, 8192), 440.0,
              10.0);
  EXPECT_NEAR(DominantFrequency(audio.samples, 2, 1, audio.nSampleRate, nMiddle, 8192), 880.0,
              10.0);
  if (std::string(GetParam().szName) == "wav") {
    // WAV holds the samples unchanged, so here they are compared one by one, not by pitch.
    EXPECT_EQ(audio.samples, StereoTone(kFrames, kRate, 440.0, 880.0, 0.5));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Containers, StandardOutputTest,
    ::testing::Values(StreamCase{"mp3", "mp3", false}, StreamCase{"aac", "aac", false},
                      StreamCase{"vorbis", "ogg", true}, StreamCase{"opus", "opus", true},
                      StreamCase{"flac", "flac", true}, StreamCase{"wav", "wav", true}),
    [](const auto& testCase) { return std::string(testCase.param.szName); });

// Calls on a context whose file goes into a folder of the test.
class StandardOutputFileTest : public FolderTest {};

// Standard output is a regular file here, which can be rewound, unlike a pipe. The sizes in the
// header can therefore be filled in at the end, and the test reads them back.
TEST_F(StandardOutputFileTest, AWavIntoAnEmptyFileGetsItsSizes) {
  const std::string path = PathOf("redirected.wav");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  Helper helper({"-", "wav", "1"}, false, fd, PathOf("stderr.txt"));
  close(fd);
  ASSERT_EQ(helper.Wait(), 0) << ReadText(PathOf("stderr.txt"));
  const std::string bytes = ReadText(path);
  ASSERT_GT(bytes.size(), 44u);
  // Reads four bytes, lowest first. The cast to uint8_t comes first because a plain char may be
  // signed, and a byte from 0x80 up would then spread ones into the higher bits.
  const auto le32 = [&](size_t nAt) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[nAt])) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[nAt + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[nAt + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[nAt + 3])) << 24;
  };
  // The RIFF size leaves out its own 8 leading bytes, the tag and the size field.
  EXPECT_EQ(le32(4), bytes.size() - 8);
  // One second is 44100 frames of 4 bytes, 176400 in total. Searching backwards from the first
  // sample byte finds the chunk's tag just before it, and "data" occurring by chance among the
  // samples is not considered.
  const size_t nData = bytes.rfind("data", bytes.size() - kRate * 4);
  ASSERT_NE(nData, std::string::npos);
  EXPECT_EQ(le32(nData + 4), static_cast<uint32_t>(kRate * 4));
}

TEST_F(StandardOutputFileTest, AReaderThatLeavesFailsTheRecordingWithoutKillingTheHost) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // No reader is left before the helper starts, so its first write already meets a broken pipe.
  close(fds[0]);
  const std::string errors = PathOf("stderr.txt");
  Helper helper({"-", "wav", std::to_string(kSeconds)}, false, fds[1], errors);
  close(fds[1]);
  const int nStatus = helper.Wait();
  // SIGPIPE ends a process by default. A normal exit shows that the signal did not reach the host
  // that way and the failure came back as an error.
  ASSERT_TRUE(WIFEXITED(nStatus)) << "signal " << WTERMSIG(nStatus);
  // The helper exits with 3 here, and likewise when the output wait ends a recording below.
  EXPECT_EQ(WEXITSTATUS(nStatus), 3);
  const std::string text = ReadText(errors);
  EXPECT_NE(text.find("Broken pipe"), std::string::npos) << text;
  EXPECT_NE(text.find("standard output"), std::string::npos) << text;
}

// A reader that keeps the pipe open and never reads again: the output's wait ends the recording
// with that reason, and the context finishes.
TEST_F(StandardOutputFileTest, AReaderThatStopsReadingFailsTheRecordingAfterTheOutputWait) {
  struct Case {
    const char* szName;
    std::vector<std::string> environment;
    const char* szReason;
  };
  // "1s" is rejected as a whole, not read as 1. The recording then fails with a reason that quotes
  // the value and gives the accepted range.
  const Case cases[] = {
      {"a wait of 1 s", {"TESSALINE_OUTPUT_TIMEOUT=1"}, "the output has taken nothing for 1.0 s"},
      {"a wait that is no number of seconds",
       {"TESSALINE_OUTPUT_TIMEOUT=1s"},
       "TESSALINE_OUTPUT_TIMEOUT: \"1s\" is not a number of seconds from 0.1 to 3600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const std::string errors = PathOf("stderr.txt");
    // Taken before the start, so the limit checked below covers the helper's whole run.
    const auto start = std::chrono::steady_clock::now();
    // More than a pipe holds: the writes stop once it is full.
    Helper helper({"-", "wav", "3"}, false, fds[1], errors, c.environment);
    // Three seconds are 3 * 176400 = 529200 bytes, well over the 64 KiB a Linux pipe holds by
    // default. The parent keeps the read end open and does not read from it.
    close(fds[1]);
    // The limit turns a recording that hangs into a result of -1; a plain Wait would hang the test
    // with it.
    const int nStatus = helper.WaitWithin(std::chrono::seconds(20));
    // Closed only after the helper has ended. Sooner, the writes would fail with a broken pipe and
    // the output's wait would go untested.
    close(fds[0]);
    ASSERT_NE(nStatus, -1) << "the recording waited for the reader past the output's wait";
    ASSERT_TRUE(WIFEXITED(nStatus));
    EXPECT_EQ(WEXITSTATUS(nStatus), 3);
    // Tighter than the 20 seconds above: a helper that does end, but long after its wait, still
    // fails.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    const std::string text = ReadText(errors);
    EXPECT_NE(text.find(c.szReason), std::string::npos) << text;
  }
}

// The path "-" has no extension to take a container from, so one must be named, and m4a is refused
// for this output even then. The setters accept both settings, as neither is wrong by itself; the
// combination is judged at encode.
TEST(StandardOutputCalls, WhatAPipeCannotTakeIsRefusedAtEncode) {
  struct Case {
    const char* szName;
    const char* szContainer;  // null: none named
  };
  for (const Case& entry : {Case{"no container", nullptr}, Case{"m4a", "m4a"}}) {
    EncoderSession session;
    TessalineContext* hEncoder = session.Handle();
    ASSERT_EQ(apiEncoderSetOutputPath(hEncoder, "-"), 1);
    if (entry.szContainer != nullptr) {
      ASSERT_EQ(apiEncoderSetContainer(hEncoder, entry.szContainer), 1);
    }
    EXPECT_EQ(apiEncoderEncode(hEncoder), TESSALINE_E_FORMAT) << entry.szName;
    char szReason[256] = "";
    apiEncoderGetLastError(hEncoder, szReason, sizeof(szReason));
    // The two reasons differ: with nothing named, the text points to the call that is needed; for
    // m4a it names the output that cannot take it.
    EXPECT_NE(std::string(szReason).find(entry.szContainer != nullptr ? "standard output"
                                                                      : "apiEncoderSetContainer"),
              std::string::npos)
        << szReason;
  }
  EncoderSession session;
  // An unsupported name is a format error, while a null name or context is an argument error.
  EXPECT_EQ(apiEncoderSetContainer(session.Handle(), "mkv"), TESSALINE_E_FORMAT);
  EXPECT_EQ(apiEncoderSetContainer(session.Handle(), nullptr), TESSALINE_E_ARGUMENT);
  EXPECT_EQ(apiEncoderSetContainer(nullptr, "mp3"), TESSALINE_E_ARGUMENT);
}

TEST_F(StandardOutputFileTest, TheNamedContainerWinsOverTheExtension) {
  const std::string path = PathOf("named.mp3");
  EncodeSettings settings;
  // Container names match regardless of case. The file keeps its name "named.mp3", and the codec
  // read back shows that PCM was written into it.
  settings.container = "WAV";
  ASSERT_EQ(EncodeToFile(settings, path, StereoTone(kRate / 2, kRate, 440.0, 880.0, 0.5), 4410), 1);
  DecodedAudio audio;
  std::string error;
  EXPECT_TRUE(DecodeFile(path, &audio, &error)) << error;
  EXPECT_EQ(audio.codec, "pcm_s16le");
}

TEST_F(StandardOutputFileTest, TagsAndTheContainerAreRefusedOnceEncoding) {
  EncoderSession session;
  // Open already starts the encoding, so both setters are too late even though nothing has been
  // pushed.
  ASSERT_EQ(session.Open({}, PathOf("p.wav")), 1);
  EXPECT_EQ(apiEncoderSetTag(session.Handle(), "title", "late"), TESSALINE_E_STATE);
  EXPECT_EQ(apiEncoderSetContainer(session.Handle(), "mp3"), TESSALINE_E_STATE);
}

}  // namespace
}  // namespace tessaline_test
