// The exported functions' contract: phases, bad input, failures and their reasons.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio_file.h"
#include "encoder_session.h"
#include "tessaline.h"
#include "tessaline_fixture.h"

namespace tessaline_test {
namespace {

using std::chrono::milliseconds;

// Starts from the word "unchanged" so that a call which writes no text shows up in a comparison
// instead of passing as an empty reason. The code goes to pCode only when the caller wants it.
std::string LastError(TessalineContext* hEncoder, int32_t* pCode = nullptr) {
  char szText[512] = "unchanged";
  const int32_t nCode = apiEncoderGetLastError(hEncoder, szText, sizeof(szText));
  if (pCode != nullptr) *pCode = nCode;
  return szText;
}

// Polls every 2 ms without a deadline, so a worker that never finishes hangs the test here. Call
// it after Stop: a context that is still encoding stays not done.
void WaitDone(TessalineContext* hEncoder) {
  while (apiEncodeIsDone(hEncoder) == 0) std::this_thread::sleep_for(milliseconds(2));
}

TEST(NullContext, EveryFunctionFailsWithoutACrash) {
  // Four zero bytes are one stereo frame of 16-bit samples, a push that is valid in itself, so
  // only the null handle can be the cause of a failure.
  const PushAudioRecord record{"\0\0\0\0", 4, 0};
  char szText[64];
  const std::vector<std::pair<const char*, std::function<int64_t()>>> calls = {
      {"SetAudioSrcContext2", [] { return apiEncoderSetAudioSrcContext2(nullptr, 2, 44100, 1); }},
      {"SetAudioBitrate", [] { return apiEncoderSetAudioBitrate(nullptr, 128000); }},
      {"SetAudioEncodeContext", [] { return apiEncoderSetAudioEncodeContext(nullptr, 2, 44100); }},
      {"SetAudioCodec", [] { return apiEncoderSetAudioCodec(nullptr, "mp3"); }},
      {"EnableNs", [] { return apiEncoderEnableNs(nullptr); }},
      {"SetNsLevel", [] { return apiEncoderSetNsLevel(nullptr, 1); }},
      {"Mp3VbrQuality", [] { return apiEncoderMp3VbrQuality(nullptr, 2); }},
      {"SetAgcDb", [] { return apiEncoderSetAgcDb(nullptr, 3); }},
      {"SetOutputPath", [] { return apiEncoderSetOutputPath(nullptr, "a.mp3"); }},
      {"SetPushWait", [] { return apiEncoderSetPushWait(nullptr, 100); }},
      {"Encode", [] { return apiEncoderEncode(nullptr); }},
      {"PushAudio", [&] { return apiEncoderPushAudio(nullptr, &record); }},
      {"EnableNs2", [] { return apiEncoderEnableNs2(nullptr, 1, 1, 3); }},
      {"Stop", [] { return apiEncoderStop(nullptr); }},
      {"Close", [] { return apiEncoderClose(nullptr); }},
      {"GetLastError", [&] { return apiEncoderGetLastError(nullptr, szText, sizeof(szText)); }},
      {"GetFileSize", [] { return apiEncoderGetFileSize(nullptr) + 1; }},  // -1 for null
      {"GetPath", [&] { return apiEncoderGetPath(nullptr, 0, szText, sizeof(szText)); }},
      {"SetReplace", [] { return apiEncoderSetReplace(nullptr, 0); }},
      {"GetFilePlace", [] { return apiEncoderGetFilePlace(nullptr, nullptr); }},
  };
  for (const auto& [szName, call] : calls) {
    EXPECT_LE(call(), 0) << szName;
  }
  // A poll loop on a null handle ends.
  EXPECT_EQ(apiEncodeIsDone(nullptr), 1);
}

class ContractTest : public FolderTest {
 protected:
  TessalineContext* Context() { return m_session.Handle(); }
  // A context ready to Encode into a file of this folder.
  void Prepare(const std::string& name = "out.wav") {
    // An ASSERT in a helper ends only the helper, so after a failure here the test itself still
    // runs on.
    ASSERT_EQ(apiEncoderSetAudioSrcContext2(Context(), 2, 44100, 1), 1);
    ASSERT_EQ(apiEncoderSetOutputPath(Context(), PathOf(name).c_str()), 1);
  }
  EncoderSession m_session;
};

struct BadValueCase {
  const char* szName;
  std::function<int32_t(TessalineContext*)> call;
  int32_t nExpected;
};

// A value wrong in itself gives TESSALINE_E_ARGUMENT, an unknown codec name TESSALINE_E_CODEC, and
// a path from which no format follows TESSALINE_E_FORMAT. That is why a null codec and an empty
// one expect different codes, and why Encode without a path is a format error.
TEST_F(ContractTest, BadValuesFailWithTheirCode) {
  const std::vector<BadValueCase> cases = {
      {"three source channels",
       [](auto h) { return apiEncoderSetAudioSrcContext2(h, 3, 44100, 1); }, TESSALINE_E_ARGUMENT},
      {"source rate too low", [](auto h) { return apiEncoderSetAudioSrcContext2(h, 2, 4000, 1); },
       TESSALINE_E_ARGUMENT},
      {"float source", [](auto h) { return apiEncoderSetAudioSrcContext2(h, 2, 44100, 3); },
       TESSALINE_E_ARGUMENT},
      {"three encoded channels", [](auto h) { return apiEncoderSetAudioEncodeContext(h, 3, 0); },
       TESSALINE_E_ARGUMENT},
      {"encoded rate too high",
       [](auto h) { return apiEncoderSetAudioEncodeContext(h, 2, 400000); }, TESSALINE_E_ARGUMENT},
      {"unknown codec", [](auto h) { return apiEncoderSetAudioCodec(h, "wma"); },
       TESSALINE_E_CODEC},
      {"empty codec", [](auto h) { return apiEncoderSetAudioCodec(h, ""); }, TESSALINE_E_CODEC},
      {"null codec", [](auto h) { return apiEncoderSetAudioCodec(h, nullptr); },
       TESSALINE_E_ARGUMENT},
      {"level 4", [](auto h) { return apiEncoderSetNsLevel(h, 4); }, TESSALINE_E_ARGUMENT},
      {"level -1", [](auto h) { return apiEncoderSetNsLevel(h, -1); }, TESSALINE_E_ARGUMENT},
      {"quality 10", [](auto h) { return apiEncoderMp3VbrQuality(h, 10); }, TESSALINE_E_ARGUMENT},
      {"gain target 32", [](auto h) { return apiEncoderSetAgcDb(h, 32); }, TESSALINE_E_ARGUMENT},
      {"gain target -1", [](auto h) { return apiEncoderSetAgcDb(h, -1); }, TESSALINE_E_ARGUMENT},
      {"EnableNs2 level 4", [](auto h) { return apiEncoderEnableNs2(h, 1, 4, 3); },
       TESSALINE_E_ARGUMENT},
      {"EnableNs2 target 32", [](auto h) { return apiEncoderEnableNs2(h, 1, 1, 32); },
       TESSALINE_E_ARGUMENT},
      {"unknown extension", [](auto h) { return apiEncoderSetOutputPath(h, "out.xyz"); },
       TESSALINE_E_FORMAT},
      {"no extension", [](auto h) { return apiEncoderSetOutputPath(h, "folder.mp3/out"); },
       TESSALINE_E_FORMAT},
      {"only an extension", [](auto h) { return apiEncoderSetOutputPath(h, "folder/.mp3"); },
       TESSALINE_E_FORMAT},
      {"empty path", [](auto h) { return apiEncoderSetOutputPath(h, ""); }, TESSALINE_E_ARGUMENT},
      {"null path", [](auto h) { return apiEncoderSetOutputPath(h, nullptr); },
       TESSALINE_E_ARGUMENT},
      {"Encode without a path", [](auto h) { return apiEncoderEncode(h); }, TESSALINE_E_FORMAT},
      {"Stop before Encode", [](auto h) { return apiEncoderStop(h); }, TESSALINE_E_STATE},
      {"negative push wait", [](auto h) { return apiEncoderSetPushWait(h, -1); },
       TESSALINE_E_ARGUMENT},
  };
  for (const BadValueCase& c : cases) {
    // A new session per case: an error recorded by an earlier case cannot satisfy the checks on
    // the last error, and no earlier setting takes part.
    EncoderSession session;
    int32_t nCode = 0;
    EXPECT_EQ(c.call(session.Handle()), c.nExpected) << c.szName;
    EXPECT_FALSE(LastError(session.Handle(), &nCode).empty()) << c.szName;
    EXPECT_EQ(nCode, c.nExpected) << c.szName;
  }
}

// Odd values that still have a meaning are accepted: the zero and negative numbers below, names in
// either case, and FFmpeg's encoder name libmp3lame beside the plain codec name. The context never
// encodes, so only acceptance is checked, not the effect.
TEST_F(ContractTest, UsableValuesAtTheEdgesSucceed) {
  EXPECT_EQ(apiEncoderSetAudioBitrate(Context(), -5), 1);  // the codec's default
  EXPECT_EQ(apiEncoderSetAudioEncodeContext(Context(), 0, 0), 1);
  EXPECT_EQ(apiEncoderSetAudioEncodeContext(Context(), -1, -1), 1);
  EXPECT_EQ(apiEncoderSetAudioCodec(Context(), "MP3"), 1);
  EXPECT_EQ(apiEncoderSetAudioCodec(Context(), "libmp3lame"), 1);
  EXPECT_EQ(apiEncoderMp3VbrQuality(Context(), -1), 1);  // back to a constant bit rate
  EXPECT_EQ(apiEncoderSetAgcDb(Context(), 0), 1);        // no gain control
  EXPECT_EQ(apiEncoderEnableNs2(Context(), 1, -1, -1), 1);
  EXPECT_EQ(apiEncoderSetOutputPath(Context(), "Out.Mp3"), 1);
  EXPECT_EQ(apiEncoderSetPushWait(Context(), 0), 1);
  EXPECT_EQ(apiEncoderSetPushWait(Context(), INT32_MAX), 1);
}

TEST_F(ContractTest, ACodecTheContainerCannotHoldFailsAtEncodeAndLeavesNoFile) {
  Prepare("out.mp3");
  // The setter accepts opus although the path already asks for mp3. The clash comes out only at
  // Encode, which must then refuse without leaving a file behind.
  ASSERT_EQ(apiEncoderSetAudioCodec(Context(), "opus"), 1);
  EXPECT_EQ(apiEncoderEncode(Context()), TESSALINE_E_CODEC);
  EXPECT_NE(LastError(Context()).find("cannot hold opus"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(PathOf("out.mp3")));
  EXPECT_EQ(apiEncodeIsDone(Context()), 1);
}

// SetOutputPath accepts both paths because their names are fine; creating the file is what fails,
// once for a parent that does not exist and once for a parent that is a regular file. The expected
// causes are the system's own English error texts.
TEST_F(ContractTest, AMissingOrUnwritableFolderFailsAtEncode) {
  std::ofstream(PathOf("plain-file")) << "not a folder";
  const std::pair<std::string, const char*> cases[] = {
      {PathOf("missing/out.mp3"), "No such file or directory"},
      {PathOf("plain-file/out.mp3"), "Not a directory"}};
  for (const auto& [path, szCause] : cases) {
    EncoderSession session;
    ASSERT_EQ(apiEncoderSetOutputPath(session.Handle(), path.c_str()), 1);
    EXPECT_EQ(apiEncoderEncode(session.Handle()), TESSALINE_E_IO) << path;
    // The path, then why.
    EXPECT_NE(LastError(session.Handle()).find("cannot create \"" + path + "\": " + szCause),
              std::string::npos)
        << LastError(session.Handle());
    EXPECT_EQ(apiEncoderGetFileSize(session.Handle()), 0);
  }
}

// A failed Encode must leave the context in its set-up phase with the path kept: the second Encode
// follows on the same handle with nothing changed but the folder.
TEST_F(ContractTest, AFailedEncodeCanBeMendedAndRetried) {
  const std::string path = PathOf("later/out.flac");
  ASSERT_EQ(apiEncoderSetOutputPath(Context(), path.c_str()), 1);
  ASSERT_EQ(apiEncoderEncode(Context()), TESSALINE_E_IO);
  std::filesystem::create_directory(PathOf("later"));
  ASSERT_EQ(apiEncoderEncode(Context()), 1);
  ASSERT_EQ(m_session.Push(StereoTone(4410, 44100, 440, 880, 0.5), 4410), 1);
  m_session.StopAndWait();
  DecodedAudio audio;
  std::string error;
  ASSERT_TRUE(DecodeFile(path, &audio, &error)) << error;
  EXPECT_EQ(audio.Frames(), 4410u);
}

// Sends one valid record in four phases: before Encode, while encoding, after Stop and after the
// end. The push right after Stop may meet a worker that is still finishing or one that is done,
// and must give the same code in both cases.
TEST_F(ContractTest, PushesOutsideTheEncodingPhaseFail) {
  const std::vector<int16_t> pcm(441 * 2, 100);
  // nSize counts bytes: 441 frames of two 16-bit samples are 882 samples and 1764 bytes.
  const PushAudioRecord record{pcm.data(), static_cast<uint32_t>(pcm.size() * 2), 0};
  Prepare();
  EXPECT_EQ(apiEncoderPushAudio(Context(), &record), TESSALINE_E_STATE);
  ASSERT_EQ(apiEncoderEncode(Context()), 1);
  EXPECT_EQ(apiEncoderPushAudio(Context(), &record), 1);
  EXPECT_EQ(apiEncoderStop(Context()), 1);
  EXPECT_EQ(apiEncoderPushAudio(Context(), &record), TESSALINE_E_STATE);
  EXPECT_NE(LastError(Context()).find("stopped"), std::string::npos);
  WaitDone(Context());
  EXPECT_EQ(apiEncoderPushAudio(Context(), &record), TESSALINE_E_STATE);
}

// Bad records go between two good ones. Comparing the decoded file with the good audio twice over,
// 8820 frames, shows that no refused push added, dropped or shifted a sample; this needs a
// lossless format, hence the .wav path.
TEST_F(ContractTest, MalformedPushesFailAndLeaveTheStreamAlone) {
  Prepare("out.wav");
  ASSERT_EQ(apiEncoderEncode(Context()), 1);
  const std::vector<int16_t> pcm = StereoTone(4410, 44100, 440, 880, 0.5);
  const PushAudioRecord good{pcm.data(), static_cast<uint32_t>(pcm.size() * 2), 0};
  // A stereo frame is 4 bytes, so 1, 2 and 6 are not whole frames. The last record has a valid
  // size and fails for its null pointer alone.
  const PushAudioRecord cases[] = {
      {pcm.data(), 1, 0},  // half a sample
      {pcm.data(), 2, 0},  // half a stereo frame
      {pcm.data(), 6, 0},
      {nullptr, 4, 0},
  };
  EXPECT_EQ(apiEncoderPushAudio(Context(), &good), 1);
  for (const PushAudioRecord& record : cases) {
    EXPECT_EQ(apiEncoderPushAudio(Context(), &record), TESSALINE_E_ARGUMENT) << record.nSize;
  }
  EXPECT_EQ(apiEncoderPushAudio(Context(), nullptr), TESSALINE_E_ARGUMENT);
  const PushAudioRecord empty{pcm.data(), 0, 0};
  // A size of 0 is a whole number of frames and succeeds without adding anything, unlike a missing
  // record.
  EXPECT_EQ(apiEncoderPushAudio(Context(), &empty), 1);
  EXPECT_EQ(apiEncoderPushAudio(Context(), &good), 1);
  m_session.StopAndWait();
  DecodedAudio audio;
  std::string error;
  ASSERT_TRUE(DecodeFile(PathOf("out.wav"), &audio, &error)) << error;
  std::vector<int16_t> twice = pcm;
  twice.insert(twice.end(), pcm.begin(), pcm.end());
  EXPECT_TRUE(audio.samples == twice);
}

// The refusals must come from the phase: the code is TESSALINE_E_STATE, not TESSALINE_E_ARGUMENT.
// The last check makes sure the refused path had no effect on disk.
TEST_F(ContractTest, SetUpFunctionsRefuseAnEncodingContext) {
  Prepare();
  ASSERT_EQ(apiEncoderEncode(Context()), 1);
  EXPECT_EQ(apiEncoderEncode(Context()), TESSALINE_E_STATE);
  EXPECT_EQ(apiEncoderSetAudioSrcContext2(Context(), 2, 48000, 1), TESSALINE_E_STATE);
  EXPECT_EQ(apiEncoderSetAudioBitrate(Context(), 64000), TESSALINE_E_STATE);
  EXPECT_EQ(apiEncoderSetAudioEncodeContext(Context(), 1, 22050), TESSALINE_E_STATE);
  EXPECT_EQ(apiEncoderSetAudioCodec(Context(), "flac"), TESSALINE_E_STATE);
  EXPECT_EQ(apiEncoderMp3VbrQuality(Context(), 2), TESSALINE_E_STATE);
  EXPECT_EQ(apiEncoderSetOutputPath(Context(), PathOf("other.wav").c_str()), TESSALINE_E_STATE);
  // The voice settings and the push wait stay open.
  EXPECT_EQ(apiEncoderSetPushWait(Context(), 50), 1);
  EXPECT_EQ(apiEncoderEnableNs(Context()), 1);
  EXPECT_EQ(apiEncoderSetNsLevel(Context(), 2), 1);
  EXPECT_EQ(apiEncoderSetAgcDb(Context(), 6), 1);
  EXPECT_EQ(apiEncoderEnableNs2(Context(), 0, 1, 0), 1);
  EXPECT_FALSE(std::filesystem::exists(PathOf("other.wav")));
}

TEST_F(ContractTest, StopTwiceFailsTheSecondTime) {
  Prepare();
  ASSERT_EQ(apiEncoderEncode(Context()), 1);
  EXPECT_EQ(apiEncodeIsDone(Context()), 0);
  EXPECT_EQ(apiEncoderStop(Context()), 1);
  // Whether the worker is still finishing or has ended, a second Stop gives the same code; the
  // third, after WaitDone, covers the ended state for certain.
  EXPECT_EQ(apiEncoderStop(Context()), TESSALINE_E_STATE);
  WaitDone(Context());
  EXPECT_EQ(apiEncoderStop(Context()), TESSALINE_E_STATE);
  EXPECT_NE(LastError(Context()).find("stopped already"), std::string::npos);
}

// IsDone means that no work is outstanding, not that a file was written, so a wait loop on a
// context that was only set up ends at once.
TEST_F(ContractTest, IsDoneAnswersForAContextThatNeverEncoded) {
  EXPECT_EQ(apiEncodeIsDone(Context()), 1);
  Prepare();
  EXPECT_EQ(apiEncodeIsDone(Context()), 1);
}

// Uses plain handles instead of EncoderSession so that each Close result can be checked: just
// created, after a failed Encode, stopped, and still encoding.
TEST_F(FolderTest, CloseWorksInEveryPhase) {
  EXPECT_EQ(apiEncoderClose(apiEncoderCreate()), 1);
  {
    TessalineContext* hEncoder = apiEncoderCreate();
    apiEncoderSetOutputPath(hEncoder, PathOf("missing/out.mp3").c_str());
    ASSERT_LE(apiEncoderEncode(hEncoder), 0);
    EXPECT_EQ(apiEncoderClose(hEncoder), 1);
  }
  {
    // Stopped but not yet finished.
    TessalineContext* hEncoder = apiEncoderCreate();
    apiEncoderSetOutputPath(hEncoder, PathOf("stopped.mp3").c_str());
    ASSERT_EQ(apiEncoderEncode(hEncoder), 1);
    ASSERT_EQ(apiEncoderStop(hEncoder), 1);
    EXPECT_EQ(apiEncoderClose(hEncoder), 1);
  }
  // Encoding with audio still queued: Close finishes the file first.
  const std::vector<int16_t> pcm = StereoTone(44100 * 3 + 5, 44100, 440, 880, 0.5);
  TessalineContext* hEncoder = apiEncoderCreate();
  apiEncoderSetOutputPath(hEncoder, PathOf("unstopped.mp3").c_str());
  ASSERT_EQ(apiEncoderEncode(hEncoder), 1);
  // One push carries 132305 frames, 529220 bytes. The five frames beyond three seconds must
  // survive too, so a Close that dropped the queue or the partial last codec frame would change
  // the count below.
  const PushAudioRecord record{pcm.data(), static_cast<uint32_t>(pcm.size() * 2), 0};
  ASSERT_EQ(apiEncoderPushAudio(hEncoder, &record), 1);
  EXPECT_EQ(apiEncoderClose(hEncoder), 1);
  DecodedAudio audio;
  std::string error;
  ASSERT_TRUE(DecodeFile(PathOf("unstopped.mp3"), &audio, &error)) << error;
  EXPECT_EQ(audio.Frames(), pcm.size() / 2);
}

// The record is replaced by failures only: it starts as code 0 with an empty text, outlives the
// successful SetNsLevel, and changes when SetAgcDb is refused.
TEST_F(ContractTest, LastErrorKeepsTheLatestFailureAndCutsItToTheBuffer) {
  int32_t nCode = -100;
  EXPECT_EQ(LastError(Context(), &nCode), "");
  EXPECT_EQ(nCode, 0);
  EXPECT_EQ(apiEncoderSetAudioCodec(Context(), "wma"), TESSALINE_E_CODEC);
  EXPECT_EQ(apiEncoderSetNsLevel(Context(), 1), 1);  // a success leaves the record alone
  const std::string reason = LastError(Context(), &nCode);
  EXPECT_EQ(nCode, TESSALINE_E_CODEC);
  // rfind with position 0 matches only at the start, so the text must begin with the name of the
  // failed function; what follows is left open.
  EXPECT_EQ(reason.rfind("apiEncoderSetAudioCodec: unknown codec \"wma\"", 0), 0u) << reason;
  char szShort[8];
  EXPECT_EQ(apiEncoderGetLastError(Context(), szShort, sizeof(szShort)), TESSALINE_E_CODEC);
  // Eight bytes hold seven characters and the terminating zero, and a cut text still returns the
  // code.
  EXPECT_STREQ(szShort, "apiEnco");
  EXPECT_EQ(apiEncoderGetLastError(Context(), nullptr, 0), TESSALINE_E_CODEC);
  EXPECT_EQ(apiEncoderSetAgcDb(Context(), 99), TESSALINE_E_ARGUMENT);
  EXPECT_EQ(apiEncoderGetLastError(Context(), nullptr, 0), TESSALINE_E_ARGUMENT);
}

// The variable changes while the context exists, so the setting has to be looked up when a failure
// happens and not once at creation.
TEST_F(ContractTest, FailuresTraceToStandardErrorOnlyWhenAsked) {
  unsetenv("TESSALINE_TRACE");
  ::testing::internal::CaptureStderr();
  apiEncoderSetAudioCodec(Context(), "wma");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  setenv("TESSALINE_TRACE", "1", 1);
  ::testing::internal::CaptureStderr();
  apiEncoderSetAudioCodec(Context(), "wma");
  apiEncoderSetOutputPath(Context(), "out.txt");
  const std::string trace = ::testing::internal::GetCapturedStderr();
  // Unset before the checks, so that later tests in this process run without the trace.
  unsetenv("TESSALINE_TRACE");
  EXPECT_NE(trace.find("tessaline: apiEncoderSetAudioCodec: unknown codec \"wma\""),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("tessaline: apiEncoderSetOutputPath: \""), std::string::npos) << trace;
  EXPECT_NE(trace.find("names no audio format"), std::string::npos) << trace;
}

// Reads the size in each stage: 0 before Encode, above 0 right after it, more while the worker
// writes, and in the end exactly the size on disk.
TEST_F(ContractTest, FileSizeGrowsWhileEncodingAndEndsAtTheFileSize) {
  EXPECT_EQ(apiEncoderGetFileSize(Context()), 0);
  Prepare("out.mp3");
  ASSERT_EQ(apiEncoderEncode(Context()), 1);
  const int64_t nHeader = apiEncoderGetFileSize(Context());
  EXPECT_GT(nHeader, 0);
  ASSERT_EQ(m_session.Push(StereoTone(44100 * 2, 44100, 440, 880, 0.5), 4410), 1);
  // The worker writes without waiting for Stop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The deadline turns a worker that writes nothing until Stop into a failed check after 60
  // seconds, not a hang. The check afterwards tells which way the loop ended.
  while (apiEncoderGetFileSize(Context()) < nHeader + 16000 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_GE(apiEncoderGetFileSize(Context()), nHeader + 16000);
  m_session.StopAndWait();
  EXPECT_EQ(apiEncoderGetFileSize(Context()),
            static_cast<int64_t>(std::filesystem::file_size(PathOf("out.mp3"))));
}

// The final path: what it held stays until a recording is finished, and only a finished one
// takes its place.
class FinalPathTest : public FolderTest {
 protected:
  std::string Read(const std::string& name) {
    std::ifstream file(PathOf(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file when the
    // call returns; an existing file is overwritten.
    std::ofstream(PathOf(name), std::ios::binary) << text;
  }
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory is listed in no fixed order; sorting makes the result comparable with a literal
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(FinalPathTest, ARecordingWithoutAudioLeavesThePathAsItWas) {
  // A host whose start fails after Encode (no capture) stops or closes the context unfed.
  struct Case {
    const char* szName;
    bool bEarlierFile;
    bool bStop;
  };
  // The cases share one folder and one file name, so each begins by removing what the previous one
  // left.
  for (const Case& c :
       {Case{"new, stopped", false, true}, Case{"new, closed", false, false},
        Case{"earlier, stopped", true, true}, Case{"earlier, closed", true, false}}) {
    SCOPED_TRACE(c.szName);
    std::filesystem::remove_all(PathOf("meeting.mp3"));
    if (c.bEarlierFile) Write("meeting.mp3", "an earlier recording");
    TessalineContext* hEncoder = apiEncoderCreate();
    ASSERT_EQ(apiEncoderSetOutputPath(hEncoder, PathOf("meeting.mp3").c_str()), 1);
    ASSERT_EQ(apiEncoderEncode(hEncoder), 1);
    if (c.bStop) {
      ASSERT_EQ(apiEncoderStop(hEncoder), 1);
      WaitDone(hEncoder);
      // No audio is no failure: the last error stays 0. This can be asked only before Close, which
      // ends the handle.
      EXPECT_EQ(apiEncoderGetLastError(hEncoder, nullptr, 0), 0);
    }
    EXPECT_EQ(apiEncoderClose(hEncoder), 1);
    if (c.bEarlierFile) {
      EXPECT_EQ(Read("meeting.mp3"), "an earlier recording");
      EXPECT_EQ(Entries(), std::vector<std::string>{"meeting.mp3"});
    } else {
      EXPECT_TRUE(Entries().empty());
    }
  }
}

// The leftover .part file already has the first temporary name, so the new recording is written as
// meeting.flac.1.part. At the end that name is gone, while the leftover keeps its text because it
// is not this recording's to remove.
TEST_F(FinalPathTest, AFinishedRecordingReplacesAnEarlierFileOnlyAtTheEnd) {
  Write("meeting.flac", "an earlier recording");
  Write("meeting.flac.part", "left by a killed recording");
  EncoderSession session;
  EncodeSettings settings;
  ASSERT_EQ(session.Open(settings, PathOf("meeting.flac")), 1);
  const std::vector<int16_t> pcm = StereoTone(44100, 44100, 440, 880, 0.5);
  ASSERT_EQ(session.Push(pcm, 4410), 1);
  // While it records, the earlier file and the leftover are untouched; the new file grows
  // under the next free name.
  EXPECT_EQ(Read("meeting.flac"), "an earlier recording");
  EXPECT_EQ(Entries(),
            (std::vector<std::string>{"meeting.flac", "meeting.flac.1.part", "meeting.flac.part"}));
  session.StopAndWait();
  EXPECT_EQ(Entries(), (std::vector<std::string>{"meeting.flac", "meeting.flac.part"}));
  EXPECT_EQ(Read("meeting.flac.part"), "left by a killed recording");
  DecodedAudio audio;
  std::string error;
  ASSERT_TRUE(DecodeFile(PathOf("meeting.flac"), &audio, &error)) << error;
  EXPECT_TRUE(audio.samples == pcm);
  EXPECT_EQ(apiEncoderGetFileSize(session.Handle()),
            static_cast<int64_t>(std::filesystem::file_size(PathOf("meeting.flac"))));
}

// Writing through the link would change target.wav. The path itself must become a file of its own,
// with the link gone; is_symlink looks at the entry without following it.
TEST_F(FinalPathTest, ASymlinkAtThePathIsReplacedNotWrittenThrough) {
  Write("target.wav", "someone else's file");
  std::filesystem::create_symlink(PathOf("target.wav"), PathOf("out.wav"));
  ASSERT_EQ(EncodeToFile({}, PathOf("out.wav"), StereoTone(4410, 44100, 440, 880, 0.5), 4410), 1);
  EXPECT_EQ(Read("target.wav"), "someone else's file");
  EXPECT_FALSE(std::filesystem::is_symlink(PathOf("out.wav")));
  DecodedAudio audio;
  std::string error;
  ASSERT_TRUE(DecodeFile(PathOf("out.wav"), &audio, &error)) << error;
  EXPECT_EQ(audio.Frames(), 4410u);
}

// Opening a FIFO for writing waits for a reader, so the kind of file has to be checked before any
// open. The final listing shows that both entries are still there and nothing was added.
TEST_F(FinalPathTest, APathThatIsNotARegularFileIsRefusedAtEncode) {
  ASSERT_EQ(mkfifo(PathOf("fifo.mp3").c_str(), 0600), 0);
  std::filesystem::create_directory(PathOf("folder.wav"));
  for (const char* szName : {"fifo.mp3", "folder.wav"}) {
    SCOPED_TRACE(szName);
    EncoderSession session;
    ASSERT_EQ(apiEncoderSetOutputPath(session.Handle(), PathOf(szName).c_str()), 1);
    // Returns at once: a FIFO without a reader is never opened.
    EXPECT_EQ(apiEncoderEncode(session.Handle()), TESSALINE_E_IO);
    EXPECT_NE(LastError(session.Handle()).find("not a regular file"), std::string::npos)
        << LastError(session.Handle());
  }
  EXPECT_EQ(Entries(), (std::vector<std::string>{"fifo.mp3", "folder.wav"}));
  EXPECT_TRUE(std::filesystem::is_fifo(PathOf("fifo.mp3")));
}

TEST_F(FinalPathTest, AnExistingFileWeMayNotWriteFailsAtEncode) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
  Write("locked.mp3", "read only");
  // Only the file is read-only; its folder still allows new entries, so a rename over it would
  // succeed on POSIX. The refusal therefore has to come from a check of the existing file itself.
  std::filesystem::permissions(PathOf("locked.mp3"), std::filesystem::perms::owner_read);
  EncoderSession session;
  ASSERT_EQ(apiEncoderSetOutputPath(session.Handle(), PathOf("locked.mp3").c_str()), 1);
  EXPECT_EQ(apiEncoderEncode(session.Handle()), TESSALINE_E_IO);
  EXPECT_NE(LastError(session.Handle()).find("cannot write"), std::string::npos);
  EXPECT_EQ(Read("locked.mp3"), "read only");
  EXPECT_EQ(Entries(), std::vector<std::string>{"locked.mp3"});
}

}  // namespace
}  // namespace tessaline_test
