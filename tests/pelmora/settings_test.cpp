// Reading Pelmora.ini and the PELMORA_* variables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "settings.h"
#include "test_audio.h"

namespace {

using pelmora::Backend;
using pelmora::Settings;

// Paces in times real time.
constexpr double kRealtime = 1.0, kFast = 0.0;

// The environment a case sees.
std::map<std::string, std::string> g_env;
// Tells an unset variable (nullopt) from one set to the empty string, a difference the settings
// rely on: an empty PELMORA_SINK clears the file's sink, an unset one leaves it. It reads the
// global map, so a case must fill g_env before it reads settings.
std::optional<std::string> FakeEnv(const char* szName) {
  // find, not operator[], because the latter would insert an empty entry and turn an unset
  // variable into a set one.
  const auto it = g_env.find(szName);
  if (it == g_env.end()) return std::nullopt;
  return it->second;
}

// Gives each test its own folder and an empty fake environment, so the real PELMORA_* variables
// have no influence. Values kept by SetOverride are not reset here: a test that sets them has to
// remove them itself.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_env.clear();
    m_folder = pelmora_test::MakeTempFolder();
    ASSERT_FALSE(m_folder.empty());
  }
  void TearDown() override { std::filesystem::remove_all(m_folder); }
  // Each call replaces the previous Pelmora.ini, so a table of cases can reuse the one path.
  std::string Write(const std::string& text) {
    const std::string path = m_folder + "/Pelmora.ini";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path) << text;
    return path;
  }
  std::string m_folder;
};

// An absent file is no error: reading succeeds and gives the built-in values. A file that exists
// but cannot be used fails instead, as later tests check.
TEST_F(SettingsTest, MissingFileMeansDefaults) {
  const std::optional<Settings> settings = pelmora::ReadSettings(m_folder + "/absent.ini", FakeEnv);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->backend, Backend::kDevice);
  EXPECT_EQ(settings->nOption, 3);
  EXPECT_EQ(settings->sink, "");
  EXPECT_EQ(settings->source, "");
  EXPECT_EQ(settings->file, "");
  EXPECT_EQ(settings->fPace, kRealtime);
}

// The file and the variables are read together, with the variables winning; expected holds the
// merged result.
struct GoodCase {
  const char* szName;
  std::string file;
  std::map<std::string, std::string> env;
  Settings expected;
};

// The default arguments match what a file without those keys gives, so a case spells out only what
// departs from it. fReconnect is no parameter and keeps the default of Settings.
Settings Make(Backend backend, int32_t nOption, std::string sink, std::string source,
              std::string file, double fPace, std::string app = "", bool bEchoCancel = false,
              bool bLoopback = true) {
  Settings settings;
  settings.backend = backend;
  settings.nOption = nOption;
  settings.sink = std::move(sink);
  settings.source = std::move(source);
  settings.file = std::move(file);
  settings.fPace = fPace;
  settings.app = std::move(app);
  settings.bEchoCancel = bEchoCancel;
  settings.bLoopback = bLoopback;
  return settings;
}

// An absolute path of n characters.
std::string PathOf(size_t n) {
  // Built in place: GCC 12 at -O3 flags "/" + std::string(...) with a false -Wrestrict.
  std::string path(n, 'p');
  // The first character is overwritten, not added, so the length stays exactly n. n must be at
  // least 1.
  path[0] = '/';
  return path;
}

TEST_F(SettingsTest, FileAndEnvironmentTable) {
  // A relative file from the settings file is resolved against this folder, while one from
  // PELMORA_FILE ("rel.wav") stays as written.
  const std::string folder = m_folder + "/";
  const GoodCase cases[] = {
      {"every key",
       "[capture]\nbackend = file\noption = 2\nsink = out\nsource = in\n"
       "file = /abs/signal.wav\npace = fast\napp = Music Player\necho_cancel = on\n",
       {},
       Make(Backend::kFile, 2, "out", "in", "/abs/signal.wav", kFast, "Music Player", true)},
      {"the system sound from a capture endpoint",
       "[capture]\nsink = Monitor of Null Output\nloopback = No\n",
       {},
       Make(Backend::kDevice, 3, "Monitor of Null Output", "", "", kRealtime, "", false, false)},
      {"the environment turns loopback back on",
       "[capture]\nloopback = no\n",
       {{"PELMORA_LOOPBACK", "yes"}},
       Make(Backend::kDevice, 3, "", "", "", kRealtime)},
      {"echo cancellation off, in any case",
       "[capture]\necho_cancel = OFF\n",
       {},
       Make(Backend::kDevice, 3, "", "", "", kRealtime)},
      {"case of words and comments",
       "; a comment\n[capture]\nbackend=PULSE\npace=RealTime\n"
       "option=1 ; inline\n",
       {},
       Make(Backend::kDevice, 1, "", "", "", kRealtime)},
      {"relative file beside the settings",
       "[capture]\nbackend=file\nfile=sounds/a.wav\n",
       {},
       Make(Backend::kFile, 3, "", "", folder + "sounds/a.wav", kRealtime)},
      {"a speed", "[capture]\npace=12.5x\n", {}, Make(Backend::kDevice, 3, "", "", "", 12.5)},
      {"reconnect for a while, or not at all",
       "[capture]\nreconnect = 2.5\n",
       {{"PELMORA_RECONNECT", "0"}},
       [] {
         // Built by hand because Make has no argument for this field.
         Settings settings;
         // The variable's 0 must win over the file's 2.5 and be kept as a value, not be mistaken
         // for "not set".
         settings.fReconnect = 0;
         return settings;
       }()},
      {"other sections are left alone",
       "[other]\n[capture]\noption=1\n",
       {},
       Make(Backend::kDevice, 1, "", "", "", kRealtime)},
      {"environment wins over the file",
       "[capture]\nbackend=file\noption=1\nsink=a\necho_cancel=on\n",
       {{"PELMORA_BACKEND", "pulse"},
        {"PELMORA_OPTION", "2"},
        {"PELMORA_SINK", "b"},
        {"PELMORA_SOURCE", "mic"},
        {"PELMORA_FILE", "rel.wav"},
        {"PELMORA_PACE", "fast"},
        {"PELMORA_APP", "paplay"},
        {"PELMORA_ECHO_CANCEL", "off"}},
       Make(Backend::kDevice, 2, "b", "mic", "rel.wav", kFast, "paplay", false)},
      {"an empty variable empties a name",
       "[capture]\nsink=a\n",
       {{"PELMORA_SINK", ""}},
       Make(Backend::kDevice, 3, "", "", "", kRealtime)},
      // The longest path Windows takes, and the longest POSIX takes, each whole on its line.
      {"a path of 259 characters",
       "[capture]\nbackend = file\nfile = " + PathOf(259) + "\noption = 1\n",
       {},
       Make(Backend::kFile, 1, "", "", PathOf(259), kRealtime)},
      {"a path of 4095 characters",
       "[capture]\nfile=" + PathOf(4095) + "\n",
       {},
       Make(Backend::kDevice, 3, "", "", PathOf(4095), kRealtime)},
      {"Windows line ends and a byte order mark",
       "\xEF\xBB\xBF[capture]\r\nsink = out \r\noption: 2\r\n",
       {},
       Make(Backend::kDevice, 2, "out", "", "", kRealtime)},
      {"no line end at the end",
       "[capture]\noption=1",
       {},
       Make(Backend::kDevice, 1, "", "", "", kRealtime)},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.szName);
    // Replaces the whole environment, so no variable of the case before stays behind.
    g_env = c.env;
    const std::optional<Settings> settings = pelmora::ReadSettings(Write(c.file), FakeEnv);
    // Ends the test at the first refused case, since the lines below dereference the optional.
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->backend, c.expected.backend);
    EXPECT_EQ(settings->nOption, c.expected.nOption);
    EXPECT_EQ(settings->sink, c.expected.sink);
    EXPECT_EQ(settings->source, c.expected.source);
    EXPECT_EQ(settings->file, c.expected.file);
    // Exact comparison is fine for these doubles: 0, 1 and 12.5 have exact binary forms.
    EXPECT_EQ(settings->fPace, c.expected.fPace);
    EXPECT_EQ(settings->app, c.expected.app);
    EXPECT_EQ(settings->bEchoCancel, c.expected.bEchoCancel);
    EXPECT_EQ(settings->bLoopback, c.expected.bLoopback);
    // For a case built with Make this checks that its input left the default alone.
    EXPECT_EQ(settings->fReconnect, c.expected.fReconnect);
  }
}

// An input that must be refused. The fault may sit in the file, in a variable, or in a combination
// of values that are valid one by one.
struct BadCase {
  const char* szName;
  std::string file;
  std::map<std::string, std::string> env;
  const char* szMessage;  // part of the line on standard error
};

// On a fault ReadSettings returns an empty optional and writes to standard error. The message
// names the line number for a fault in the file and the variable's name for one in the
// environment.
TEST_F(SettingsTest, BadSettingsFailWithAClearLine) {
  // The values just outside a range stand beside texts that are only partly valid: "3x" must not
  // be read as 3. The case with the NUL byte passes an explicit length, because a string built
  // from the bare literal would end at that byte.
  const BadCase cases[] = {
      {"unknown backend", "[capture]\nbackend=alsa\n", {}, "line 2: unknown backend \"alsa\""},
      {"option 0", "[capture]\noption=0\n", {}, "option \"0\" is not 1, 2 or 3"},
      {"option 4", "[capture]\noption=4\n", {}, "option \"4\" is not 1, 2 or 3"},
      {"option not a number", "[capture]\noption=3x\n", {}, "option \"3x\""},
      {"empty option", "[capture]\noption=\n", {}, "option \"\""},
      {"unknown pace", "[capture]\npace=slow\n", {}, "unknown pace \"slow\""},
      {"speed below real time", "[capture]\npace=0.5x\n", {}, "unknown pace \"0.5x\""},
      {"speed without its x", "[capture]\npace=4\n", {}, "unknown pace \"4\""},
      {"unknown key", "[capture]\nbakend=file\n", {}, "unknown key \"bakend\""},
      {"key outside the section", "option=1\n", {}, "line 1: key \"option\" outside the section"},
      {"line without a value", "[capture]\noption 1\n", {}, "line 2: not a key = value line"},
      {"unclosed section", "[capture\noption=1\n", {}, "line 1: not a key = value line"},
      {"bad variable", "[capture]\n", {{"PELMORA_OPTION", "7"}}, "PELMORA_OPTION: option \"7\""},
      {"bad backend variable", "", {{"PELMORA_BACKEND", "jack"}}, "PELMORA_BACKEND: unknown"},
      {"echo cancellation neither on nor off",
       "[capture]\necho_cancel = yes\n",
       {},
       "line 2: echo_cancel \"yes\" is not on or off"},
      {"reconnect not a time", "[capture]\nreconnect = soon\n", {}, "reconnect \"soon\" is not"},
      {"reconnect below zero", "", {{"PELMORA_RECONNECT", "-1"}}, "PELMORA_RECONNECT: reconnect"},
      {"loopback neither yes nor no",
       "[capture]\nloopback = maybe\n",
       {},
       "line 2: loopback \"maybe\" is not yes or no"},
      {"bad echo variable", "", {{"PELMORA_ECHO_CANCEL", "1"}}, "PELMORA_ECHO_CANCEL: echo_cancel"},
      {"drift correction neither on nor off",
       "[capture]\ndrift_correction = auto\n",
       {},
       "line 2: drift_correction \"auto\" is not on or off"},
      {"bad drift correction variable",
       "",
       {{"PELMORA_DRIFT_CORRECTION", "no"}},
       "PELMORA_DRIFT_CORRECTION: drift_correction"},
      {"echo cancellation without the system sound",
       "[capture]\noption=2\necho_cancel=on\n",
       {},
       "echo_cancel = on needs option 3"},
      // A long line is one line: its faults and those after it are told at their own line.
      {"a fault after a long line",
       "[capture]\nfile = " + PathOf(300) + "\nbakend = file\n",
       {},
       "line 3: unknown key \"bakend\""},
      {"a long line that is no key = value",
       "[capture]\n\n" + PathOf(300) + "\n",
       {},
       "line 3: not a key = value line"},
      {"a line past any path",
       "[capture]\nfile = " + PathOf(9000) + "\n",
       {},
       "line 2: longer than 8192 characters"},
      // What a file holds is shown, never sent raw to a terminal.
      {"a key of terminal escapes",
       "[capture]\n\x1b]0;x\x07\xff = 1\n",
       {},
       "line 2: unknown key \"\\x1B]0;x\\x07\\xFF\""},
      {"a value of terminal escapes",
       "[capture]\nbackend = \x1b[2J\n",
       {},
       "unknown backend \"\\x1B[2J\""},
      {"a NUL byte inside a value",
       std::string("[capture]\nsink = out\0side\n", 25),
       {},
       "line 2: a NUL byte in the line"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.szName);
    g_env = c.env;
    const std::string path = Write(c.file);
    // Capturing starts only after the file is written and must be ended by GetCapturedStderr
    // before the next round, as gtest allows one capture of the stream at a time.
    testing::internal::CaptureStderr();
    const std::optional<Settings> settings = pelmora::ReadSettings(path, FakeEnv);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(settings);
    EXPECT_NE(errors.find(c.szMessage), std::string::npos) << errors;
    // rfind with position 0 can match only at the very start, which makes this a "starts with"
    // check.
    EXPECT_EQ(errors.rfind("pelmora: ", 0), 0u) << errors;
  }
}

TEST_F(SettingsTest, AFolderIsNoSettingsFile) {
  testing::internal::CaptureStderr();
  // A path that exists but is no regular file must fail, and not pass for an absent file that
  // means defaults.
  EXPECT_FALSE(pelmora::ReadSettings(m_folder, FakeEnv));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("not a regular file"), std::string::npos);
}

TEST_F(SettingsTest, AnUnreadableFileFails) {
  // Permission bits do not stop root from reading, so the failure could not be produced.
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  const std::string path = Write("[capture]\n");
  // Mode 0 takes the read permission from the owner too. TearDown can still delete the file,
  // because that depends on the folder's permissions.
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  testing::internal::CaptureStderr();
  // Falling back to the defaults here would silently ignore settings the user wrote.
  EXPECT_FALSE(pelmora::ReadSettings(path, FakeEnv));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot read the settings file"),
            std::string::npos);
}

// The file backend's input must be a file: a FIFO or a device would block the capture's start
// until a writer came, so the settings refuse them at once. Each case runs with a bound, and a
// reader left waiting on the FIFO is released, so a regression fails instead of hanging.
TEST_F(SettingsTest, AnInputThatIsNoFileFailsAtOnce) {
  const std::string fifo = m_folder + "/input.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string regular = m_folder + "/input.wav";
  // Four bytes are no complete WAV file, yet the case is accepted: reading the settings checks the
  // kind of file, not its contents.
  std::ofstream(regular) << "RIFF";
  struct Case {
    const char* szName;
    std::string file;       // in the settings file
    std::string variable;   // PELMORA_FILE, when not empty
    std::string backend;    // of the settings file
    const char* szMessage;  // part of the line on standard error; null: accepted
  };
  // The same FIFO is refused for the file backend and accepted for pulse, so the check depends on
  // the backend in use and not on the file key alone.
  const Case cases[] = {
      {"a FIFO", "input.fifo", "", "file", "is a FIFO"},
      {"a FIFO from the environment", "", fifo, "file", "is a FIFO"},
      {"a device", "/dev/null", "", "file", "is a device"},
      {"a folder", m_folder, "", "file", "is a folder"},
      {"a regular file", "input.wav", "", "file", nullptr},
      {"a FIFO the PulseAudio backend does not read", "input.fifo", "", "pulse", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    g_env.clear();
    // An entry with an empty value would count as set in FakeEnv, so the variable is added only
    // when the case has one.
    if (!c.variable.empty()) g_env["PELMORA_FILE"] = c.variable;
    const std::string path = Write("[capture]\nbackend = " + c.backend + "\n" +
                                   (c.file.empty() ? "" : "file = " + c.file + "\n"));
    testing::internal::CaptureStderr();
    // launch::async forces a thread of its own. A deferred task would run inside get(), where no
    // time limit applies. The thread reads g_env and path, which stay unchanged until get() has
    // returned.
    auto reading =
        std::async(std::launch::async, [&] { return pelmora::ReadSettings(path, FakeEnv); });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Opening the FIFO's other end lets a reader waiting in open go on, to its end of file.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // With O_NONBLOCK the open fails at once when no reader has the FIFO open, which leaves a
      // negative descriptor and nothing to close. Closing a valid one is what gives the reader its
      // end of file.
      if (writer >= 0) ::close(writer);
      // Records the failure without leaving the test, so the result is still collected and the
      // capture still ended.
      ADD_FAILURE() << "reading the settings waited on the input";
    }
    // Waits for the reader to finish, so the capture ended on the next line holds everything it
    // wrote.
    const std::optional<Settings> settings = reading.get();
    const std::string errors = testing::internal::GetCapturedStderr();
    if (c.szMessage == nullptr) {
      EXPECT_TRUE(settings) << errors;
      // An accepted case has no message to look for.
      continue;
    }
    EXPECT_FALSE(settings);
    EXPECT_NE(errors.find(c.szMessage), std::string::npos) << errors;
    EXPECT_EQ(errors.rfind("pelmora: ", 0), 0u) << errors;
  }
}

TEST_F(SettingsTest, EnvironmentAloneOverTheDefaults) {
  g_env = {{"PELMORA_BACKEND", "file"}, {"PELMORA_FILE", "x.wav"}};
  // No settings file takes part, so the relative name has no folder to be resolved against and
  // stays as given, and the option keeps its default of 3.
  const std::optional<Settings> settings = pelmora::SettingsFromEnvironment(FakeEnv);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->backend, Backend::kFile);
  EXPECT_EQ(settings->file, "x.wav");
  EXPECT_EQ(settings->nOption, 3);
}

// What pmcSetSetting keeps wins over the file and the environment, until it is removed.
TEST_F(SettingsTest, SetValuesWinOverTheFileAndTheEnvironment) {
  const std::string path = Write("[capture]\nsink = from file\noption = 2\n");
  // sink has a value in the file and in the environment, option only in the file, source only in
  // the environment. Removing an override therefore shows which layer comes next for each key.
  g_env = {{"PELMORA_SINK", "from variable"}, {"PELMORA_SOURCE", "mic variable"}};
  std::string error;
  // The value is kept inside the process, not in a Settings object, and is applied by each later
  // ReadSettings.
  ASSERT_TRUE(pelmora::SetOverride("sink", std::string("set"), &error)) << error;
  ASSERT_TRUE(pelmora::SetOverride("option", std::string("1"), &error)) << error;
  std::optional<Settings> settings = pelmora::ReadSettings(path, FakeEnv);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->sink, "set");
  EXPECT_EQ(settings->nOption, 1);
  // No override was set for source, so the variable still holds.
  EXPECT_EQ(settings->source, "mic variable");

  // Refused values keep what was set; a removed one lets the variable and the file hold again.
  EXPECT_FALSE(pelmora::SetOverride("option", std::string("4"), &error));
  // The text is the same as for a bad value in the file, but without a line number or the
  // "pelmora: " prefix, since it goes to the caller and not to standard error.
  EXPECT_EQ(error, "option \"4\" is not 1, 2 or 3");
  EXPECT_FALSE(pelmora::SetOverride("bakend", std::string("file"), &error));
  EXPECT_EQ(error, "unknown key \"bakend\"");
  // An unknown key is refused even when there is nothing to set, so a misspelt removal does not
  // look like a success.
  EXPECT_FALSE(pelmora::SetOverride("bakend", std::nullopt, &error));
  settings = pelmora::ReadSettings(path, FakeEnv);
  ASSERT_TRUE(settings);
  // The refused "4" has not disturbed the earlier "1".
  EXPECT_EQ(settings->nOption, 1);
  // nullopt removes the override; an empty string would be a value of its own.
  ASSERT_TRUE(pelmora::SetOverride("sink", std::nullopt, &error));
  ASSERT_TRUE(pelmora::SetOverride("option", std::nullopt, &error));
  settings = pelmora::ReadSettings(path, FakeEnv);
  ASSERT_TRUE(settings);
  // The sink falls back to the variable, which wins over the file; option has no variable and
  // falls back to the file's 2.
  EXPECT_EQ(settings->sink, "from variable");
  EXPECT_EQ(settings->nOption, 2);

  // The values are checked together with the file's: echo cancellation needs option 3.
  ASSERT_TRUE(pelmora::SetOverride("echo_cancel", std::string("on"), &error));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(pelmora::ReadSettings(path, FakeEnv));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("echo_cancel = on needs option 3"),
            std::string::npos);
  // Overrides outlive the test, and the fixture does not clear them. Left in place, this one would
  // reach later tests in the same process.
  ASSERT_TRUE(pelmora::SetOverride("echo_cancel", std::nullopt, &error));
}

// Valid UTF-8 text passes unchanged, while control characters and bytes that form no valid
// sequence come out one by one as \x and two upper-case hex digits.
TEST(Printable, KeepsTextAndShowsBytes) {
  // Being valid UTF-8 is not enough: \xc2\x9b decodes to a control character, so both its bytes
  // are shown. That literal is split in two because a hex escape takes in every hex digit that
  // follows, and would swallow the 2.
  const std::pair<std::string, std::string> cases[] = {
      {"Monitor of Mikrofon_Ger\xc3\xa4t", "Monitor of Mikrofon_Ger\xc3\xa4t"},
      {"\xe6\xbc\xa2\xf0\x9f\x8e\xb5", "\xe6\xbc\xa2\xf0\x9f\x8e\xb5"},
      {"a\tb\x7f", "a\\x09b\\x7F"},
      {"Ger\xe4t", "Ger\\xE4t"},  // CP1252, not UTF-8
      {"\xc2\x9b"
       "2J",
       "\\xC2\\x9B2J"},                     // a C1 control introducer in UTF-8
      {"\xe6\xbc", "\\xE6\\xBC"},           // a sequence cut short
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},  // a surrogate
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(pelmora::Printable(text), shown);
}

TEST(WideToUtf8, EncodesEveryPlane) {
  EXPECT_EQ(pelmora::WideToUtf8(L"/tmp/a/Pelmora.ini"), "/tmp/a/Pelmora.ini");
  // One character for each longer form: U+00E9 takes two bytes, U+6F22 three and U+1F3B5 four. The
  // last lies above U+FFFF, so where wchar_t has 16 bits it arrives as a surrogate pair that must
  // be joined first.
  EXPECT_EQ(pelmora::WideToUtf8(L"/h\u00e9/\u6f22/\U0001F3B5"),
            "/h\xc3\xa9/\xe6\xbc\xa2/\xf0\x9f\x8e\xb5");
}

}  // namespace
