// What the library leaves on the host's standard streams and in the file's tags: FFmpeg's log
// lines routed into the trace, metadata tags in every container, a recording sent to standard
// output through a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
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

extern char** environ;

namespace tessaline_test {
namespace {

constexpr int kRate = 44100;
constexpr int kSeconds = 2;
constexpr size_t kFrames = static_cast<size_t>(kRate * kSeconds);

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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
         const std::string& errorPath) {
    std::vector<std::string> argv = {TESSALINE_STREAM_HELPER};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argPointers;
    for (std::string& arg : argv) argPointers.push_back(arg.data());
    argPointers.push_back(nullptr);
    std::vector<std::string> env;
    for (char** p = environ; *p != nullptr; ++p) {
      if (std::strncmp(*p, "TESSALINE_TRACE=", 16) != 0) env.emplace_back(*p);
    }
    if (bTrace) env.emplace_back("TESSALINE_TRACE=1");
    std::vector<char*> envPointers;
    for (std::string& entry : env) envPointers.push_back(entry.data());
    envPointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, nStdout, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    m_bStarted = posix_spawn(&m_pid, argv[0].c_str(), &actions, nullptr, argPointers.data(),
                             envPointers.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  // The exit status as waitpid gives it, or -1.
  int Wait() {
    int nStatus = -1;
    if (m_bStarted) waitpid(m_pid, &nStatus, 0);
    m_bStarted = false;
    return nStatus;
  }
  ~Helper() { Wait(); }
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
    const int nNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const std::string errors = PathOf("stderr.txt");
    Helper helper({PathOf(GetParam().szFile), "-", std::to_string(kSeconds)}, bTrace, nNull,
                  errors);
    close(nNull);
    EXPECT_TRUE(helper.Started());
    EXPECT_EQ(helper.Wait(), 0) << ReadText(errors);
    return ReadText(errors);
  }
};

TEST_P(FfmpegLogTest, TheEncodersLinesStayOffTheTerminalUnlessTraced) {
  const std::string quiet = ErrorsOfRecording(false);
  for (const std::string& line : LinesOf(quiet)) {
    EXPECT_EQ(line.find(" @ 0x"), std::string::npos) << line;
  }
  const char* szCodecLine = GetParam().szCodecLine;
  if (szCodecLine != nullptr) {
    EXPECT_EQ(quiet.find(szCodecLine), std::string::npos) << quiet;
  }
  // Lines of the host, logged without an object, go where they always went.
  EXPECT_NE(quiet.find("host line: unchanged"), std::string::npos) << quiet;

  const std::string traced = ErrorsOfRecording(true);
  bool bCodecLine = false;
  for (const std::string& line : LinesOf(traced)) {
    if (line.find(" @ 0x") != std::string::npos) {
      EXPECT_EQ(line.rfind("tessaline: ffmpeg: [", 0), 0u) << line;
    }
    bCodecLine =
        bCodecLine || (szCodecLine != nullptr && line.find(szCodecLine) != std::string::npos);
  }
  EXPECT_EQ(bCodecLine, szCodecLine != nullptr) << traced;
  EXPECT_NE(traced.find("host line: unchanged"), std::string::npos) << traced;
  EXPECT_EQ(traced.find("tessaline: ffmpeg: host line"), std::string::npos) << traced;
}

INSTANTIATE_TEST_SUITE_P(Encoders, FfmpegLogTest,
                         ::testing::Values(LogCase{"aac", "out.m4a", "] Qavg: "},
                                           LogCase{"mp3", "out.mp3", nullptr}),
                         [](const auto& testCase) { return std::string(testCase.param.szName); });

}  // namespace
}  // namespace tessaline_test
