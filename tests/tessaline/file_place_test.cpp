// Where a recording's file is written and where it ends, as apiEncoderGetPath and
// apiEncoderGetFilePlace report it, on real files and folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "audio_file.h"
#include "encoder_session.h"
#include "tessaline.h"
#include "tessaline_fixture.h"

namespace tessaline_test {
namespace {

// Runs recordings through EncoderSession into a test folder and checks three reports against what
// is really on disk: the path being written, the final path and the kind of place the file ended
// in. While a recording runs, its data sits under a temporary name beside the target; stopping it
// settles the final name, so the place is pending until StopAndWait returns. Several tests disturb
// the folder between Push and StopAndWait, by planting a file, re-pointing a link or moving the
// directory, and then expect the recording under a free name, in its original folder, or reported
// lost. Files of other owners must keep their contents throughout.
std::string PathOfContext(TessalineContext* hEncoder, int32_t nWhich) {
  // A null buffer of size 0 asks for the length alone, which does not count the terminator. A
  // negative result is an error code and becomes the text "failed", which equals no path expected
  // here.
  const int32_t nLength = apiEncoderGetPath(hEncoder, nWhich, nullptr, 0);
  if (nLength < 0) return "failed";
  // One byte more than the length leaves room for the terminator, which the resize below cuts off
  // again.
  std::string path(static_cast<size_t>(nLength) + 1, '\0');
  EXPECT_EQ(apiEncoderGetPath(hEncoder, nWhich, path.data(), nLength + 1), nLength);
  path.resize(static_cast<size_t>(nLength));
  return path;
}

std::string Contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// One second of interleaved stereo: 44100 frames, so 88200 values. ExpectOurRecording counts on
// this length.
const std::vector<int16_t> kSecond = StereoTone(44100, 44100, 440.0, 880.0, 0.5);

TEST_F(FolderTest, ThePathsSayWhereTheFileIsWrittenAndWhereItEnds) {
  // A leftover of a killed recording: the new one is written beside it, and says so.
  const std::string path = PathOf("talk.mp3");
  std::ofstream(path + ".part") << "leftover";
  EncoderSession session;
  EXPECT_EQ(PathOfContext(session.Handle(), TESSALINE_PATH_WRITING), "");
  EXPECT_EQ(apiEncoderGetFilePlace(session.Handle(), nullptr), TESSALINE_FILE_PENDING);
  // "talk.mp3.part" is taken by the leftover, so the temporary name gets a number:
  // "talk.mp3.1.part". The final path is already known at this point, though the place stays
  // pending.
  ASSERT_EQ(session.Open({}, path), 1);
  EXPECT_EQ(PathOfContext(session.Handle(), TESSALINE_PATH_WRITING), path + ".1.part");
  EXPECT_EQ(PathOfContext(session.Handle(), TESSALINE_PATH_FINAL), path);
  EXPECT_EQ(apiEncoderGetFilePlace(session.Handle(), nullptr), TESSALINE_FILE_PENDING);
  // A buffer too small gets what fits, terminated, and the whole length.
  char szShort[6] = "xxxxx";
  EXPECT_EQ(apiEncoderGetPath(session.Handle(), TESSALINE_PATH_FINAL, szShort, sizeof(szShort)),
            static_cast<int32_t>(path.size()));
  // Six bytes hold five characters and the terminator, while the returned length still counts the
  // whole path. A caller sees the truncation by comparing the two.
  EXPECT_EQ(std::string(szShort), path.substr(0, 5));
  // 2 selects neither path. The failing call also empties the buffer, so the five characters of
  // the previous call cannot be mistaken for an answer.
  EXPECT_EQ(apiEncoderGetPath(session.Handle(), 2, szShort, sizeof(szShort)), TESSALINE_E_ARGUMENT);
  EXPECT_EQ(std::string(szShort), "");

  ASSERT_EQ(session.Push(kSecond, 4410), 1);
  session.StopAndWait();
  EXPECT_EQ(apiEncoderGetFilePlace(session.Handle(), nullptr), TESSALINE_FILE_AT_PATH);
  EXPECT_EQ(PathOfContext(session.Handle(), TESSALINE_PATH_WRITING), "");
  EXPECT_EQ(PathOfContext(session.Handle(), TESSALINE_PATH_FINAL), path);
  // The leftover keeps its text, and the recording's own temporary name is gone once the file has
  // its final name.
  EXPECT_TRUE(Contents(path + ".part") == "leftover");
  EXPECT_FALSE(std::filesystem::exists(path + ".1.part"));
}

// Opening and stopping without a push ends as empty, not as a failure. The final path is then "",
// and the folder holds neither the target nor a temporary file.
TEST_F(FolderTest, ARecordingOfNothingLeavesNoFileAndSaysSo) {
  EncoderSession session;
  ASSERT_EQ(session.Open({}, PathOf("empty.wav")), 1);
  session.StopAndWait();
  EXPECT_EQ(apiEncoderGetFilePlace(session.Handle(), nullptr), TESSALINE_FILE_EMPTY);
  EXPECT_EQ(PathOfContext(session.Handle(), TESSALINE_PATH_FINAL), "");
  EXPECT_TRUE(std::filesystem::is_empty(m_folder));
}

// Cuts the buffer at its first zero byte, so a context without an error gives "". The text must
// end within the 20000 bytes: with no zero in them, find would return npos and the resize would
// throw.
std::string LastError(TessalineContext* hEncoder) {
  std::string reason(20000, '\0');
  apiEncoderGetLastError(hEncoder, reason.data(), static_cast<int32_t>(reason.size()));
  reason.resize(reason.find('\0'));
  return reason;
}

// A set, because directory_iterator gives no fixed order. Comparing it whole catches a missing
// file and a stray temporary one in the same check.
std::set<std::string> FolderEntries(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A recording of one second at path, with fnMeanwhile run while it is written; where it ended.
struct Finished {
  // Stays -1 when Open fails, as RecordWith then returns early with both strings still empty.
  int32_t nPlace = -1;
  std::string where;
  std::string reason;
};
Finished RecordWith(const std::string& path, const std::function<void()>& fnMeanwhile) {
  EncoderSession session;
  Finished finished;
  if (session.Open({}, path) != 1) return finished;
  EXPECT_EQ(session.Push(kSecond, 4410), 1);
  // Runs after the push and before the stop: the temporary file exists by now, but the final name
  // has not been taken. Earlier, the change would count as the state at the start; later, it would
  // come after the outcome.
  fnMeanwhile();
  session.StopAndWait();
  finished.nPlace = apiEncoderGetFilePlace(session.Handle(), nullptr);
  finished.where = PathOfContext(session.Handle(), TESSALINE_PATH_FINAL);
  finished.reason = LastError(session.Handle());
  return finished;
}

// The planted texts do not decode, so a file that decodes to 44100 frames is the recording. A
// failed ASSERT leaves this helper but not the calling test, which goes on with its other checks.
void ExpectOurRecording(const std::string& path) {
  DecodedAudio audio;
  std::string error;
  ASSERT_TRUE(DecodeFile(path, &audio, &error)) << path << ": " << error;
  EXPECT_EQ(audio.Frames(), 44100u) << path;
}

TEST_F(FolderTest, AFileThatAppearsAtThePathDuringTheRecordingSurvives) {
  const std::string path = PathOf("z.mp3");
  // The path was free when the recording opened, so the file planted there belongs to someone
  // else. The recording moves to "z_1.mp3", with the number before the extension, and this counts
  // as success: the reason stays empty.
  const Finished finished = RecordWith(path, [&] { std::ofstream(path) << "a copy"; });
  EXPECT_EQ(finished.nPlace, TESSALINE_FILE_RENAMED);
  EXPECT_EQ(finished.where, PathOf("z_1.mp3"));
  EXPECT_EQ(finished.reason, "");
  EXPECT_TRUE(Contents(path) == "a copy");
  ExpectOurRecording(PathOf("z_1.mp3"));
  EXPECT_EQ(FolderEntries(m_folder), (std::set<std::string>{"z.mp3", "z_1.mp3"}));
}

TEST_F(FolderTest, AFileThereAtTheStartIsReplacedOnlyWhileItIsStillTheSameFile) {
  // The path held a file at the start: that file is replaced, as asked.
  const std::string path = PathOf("talk.wav");
  std::ofstream(path) << "yesterday";
  Finished finished = RecordWith(path, [] {});
  EXPECT_EQ(finished.nPlace, TESSALINE_FILE_AT_PATH);
  ExpectOurRecording(path);

  // Replaced by another file meanwhile (a new inode at the name): that one stays.
  finished = RecordWith(path, [&] {
    // The remove matters: opening the stream on the existing file would truncate it in place and
    // keep its inode, and it would still count as the file seen at the start.
    std::filesystem::remove(path);
    std::ofstream(path) << "someone else's";
  });
  EXPECT_EQ(finished.nPlace, TESSALINE_FILE_RENAMED);
  EXPECT_TRUE(Contents(path) == "someone else's");
  ExpectOurRecording(PathOf("talk_1.wav"));

  // Asked to replace nothing: the file there at the start stays too.
  {
    const std::string kept = PathOf("kept.wav");
    std::ofstream(kept) << "keep me";
    EncoderSession session;
    // The choice has to be made before Open. Once encoding runs, the same call returns
    // TESSALINE_E_STATE and the earlier choice holds, as the renamed result shows.
    ASSERT_EQ(apiEncoderSetReplace(session.Handle(), 0), 1);
    ASSERT_EQ(session.Open({}, kept), 1);
    EXPECT_EQ(apiEncoderSetReplace(session.Handle(), 1), TESSALINE_E_STATE);
    ASSERT_EQ(session.Push(kSecond, 4410), 1);
    session.StopAndWait();
    EXPECT_EQ(apiEncoderGetFilePlace(session.Handle(), nullptr), TESSALINE_FILE_RENAMED);
    EXPECT_TRUE(Contents(kept) == "keep me");
    ExpectOurRecording(PathOf("kept_1.wav"));
  }

  // A symlink there at the start is replaced, and what it points to is left alone.
  const std::string target = PathOf("target.wav");
  std::ofstream(target) << "the link's target";
  const std::string link = PathOf("link.wav");
  std::filesystem::create_symlink(target, link);
  finished = RecordWith(link, [] {});
  EXPECT_EQ(finished.nPlace, TESSALINE_FILE_AT_PATH);
  // is_symlink looks at the name itself, without following it. Decoding alone would not tell a
  // replaced link from a recording written through it.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  ExpectOurRecording(link);
  EXPECT_TRUE(Contents(target) == "the link's target");
}

// The session that stops first takes the path, not the one that opened first. The second stops
// first and gets "both.flac"; the first then finds a file that was not there at its start and
// becomes "both_1.flac".
TEST_F(FolderTest, TwoRecordingsOnOnePathBothSurvive) {
  const std::string path = PathOf("both.flac");
  EncoderSession first;
  EncoderSession second;
  ASSERT_EQ(first.Open({}, path), 1);
  ASSERT_EQ(second.Open({}, path), 1);
  EXPECT_EQ(PathOfContext(second.Handle(), TESSALINE_PATH_WRITING), path + ".1.part");
  // 44100 interleaved values are 22050 stereo frames, half of what the first session gets. The
  // frame counts tell which recording ended under which name.
  const std::vector<int16_t> shorter(kSecond.begin(), kSecond.begin() + 44100);
  ASSERT_EQ(first.Push(kSecond, 4410), 1);
  ASSERT_EQ(second.Push(shorter, 4410), 1);
  second.StopAndWait();
  first.StopAndWait();
  EXPECT_EQ(apiEncoderGetFilePlace(second.Handle(), nullptr), TESSALINE_FILE_AT_PATH);
  EXPECT_EQ(apiEncoderGetFilePlace(first.Handle(), nullptr), TESSALINE_FILE_RENAMED);
  EXPECT_EQ(PathOfContext(first.Handle(), TESSALINE_PATH_FINAL), PathOf("both_1.flac"));
  ExpectOurRecording(PathOf("both_1.flac"));
  DecodedAudio audio;
  std::string error;
  ASSERT_TRUE(DecodeFile(path, &audio, &error)) << error;
  EXPECT_EQ(audio.Frames(), 22050u);
  EXPECT_EQ(FolderEntries(m_folder), (std::set<std::string>{"both.flac", "both_1.flac"}));
}

TEST_F(FolderTest, ARepointedFolderLinkLeavesTheRecordingInTheFolderItBeganIn) {
  std::filesystem::create_directory(m_folder / "a");
  std::filesystem::create_directory(m_folder / "b");
  const std::filesystem::path link = m_folder / "current";
  std::filesystem::create_directory_symlink(m_folder / "a", link);
  const std::string path = (link / "x.mp3").string();
  const Finished finished = RecordWith(path, [&] {
    // Re-pointed, with a file planted where the temporary name would now lead.
    std::filesystem::remove(link);
    // The link now leads to "b", so a rename done by path would pick up the planted file there
    // instead of the recording in "a".
    std::filesystem::create_directory_symlink(m_folder / "b", link);
    std::ofstream(m_folder / "b" / "x.mp3.part") << "planted";
  });
  // Moved means that the path asked for no longer leads to the file. The reported path goes
  // through the real folder "a", not through the link, and the reason repeats it.
  EXPECT_EQ(finished.nPlace, TESSALINE_FILE_MOVED);
  EXPECT_EQ(finished.where, (m_folder / "a" / "x.mp3").string());
  EXPECT_NE(finished.reason.find(finished.where), std::string::npos) << finished.reason;
  ExpectOurRecording((m_folder / "a" / "x.mp3").string());
  EXPECT_EQ(FolderEntries(m_folder / "a"), (std::set<std::string>{"x.mp3"}));
  // The planted file keeps its temporary name and its text: nothing in "b" was renamed,
  // overwritten or cleaned up.
  EXPECT_EQ(FolderEntries(m_folder / "b"), (std::set<std::string>{"x.mp3.part"}));
  EXPECT_TRUE(Contents((m_folder / "b" / "x.mp3.part").string()) == "planted");
}

TEST_F(FolderTest, AFolderMovedOrRemovedDuringTheRecordingIsAFailureThatSaysWhere) {
  std::filesystem::create_directory(m_folder / "rec");
  const std::string path = (m_folder / "rec" / "m.wav").string();
  Finished finished =
      RecordWith(path, [&] { std::filesystem::rename(m_folder / "rec", m_folder / "moved"); });
  EXPECT_EQ(finished.nPlace, TESSALINE_FILE_MOVED);
  // The reported path follows the folder to its new name, although the recording was opened under
  // "rec". The reason must quote this path in full.
  const std::string moved = (m_folder / "moved" / "m.wav").string();
  EXPECT_EQ(finished.where, moved);
  EXPECT_NE(finished.reason.find("moved"), std::string::npos) << finished.reason;
  EXPECT_NE(finished.reason.find("\"" + moved + "\""), std::string::npos) << finished.reason;
  ExpectOurRecording(moved);

  std::filesystem::create_directory(m_folder / "gone");
  finished = RecordWith((m_folder / "gone" / "g.wav").string(),
                        [&] { std::filesystem::remove_all(m_folder / "gone"); });
  // With the folder deleted there is no name left to report, so the final path is "" and the
  // reason carries the explanation.
  EXPECT_EQ(finished.nPlace, TESSALINE_FILE_LOST);
  EXPECT_EQ(finished.where, "");
  EXPECT_NE(finished.reason.find("removed"), std::string::npos) << finished.reason;
  EXPECT_NE(finished.reason.find("lost"), std::string::npos) << finished.reason;
}

TEST_F(FolderTest, ANameNearTheLimitGetsAShorterTemporaryNameAndAWholeReason) {
  // 251 bytes: a valid name, too long for ".part" after it.
  const std::string name = std::string(247, 'n') + ".mp3";
  const std::string path = PathOf(name);
  EncoderSession session;
  ASSERT_EQ(session.Open({}, path), 1);
  // ".part" would make 251 + 5 = 256 bytes, one over the usual limit of 255 for a file name. The
  // temporary name must therefore be shortened, yet stay in the same folder; the final name is
  // kept whole.
  const std::string writing = PathOfContext(session.Handle(), TESSALINE_PATH_WRITING);
  EXPECT_EQ(std::filesystem::path(writing).parent_path(), m_folder);
  EXPECT_LE(std::filesystem::path(writing).filename().string().size(), 255u);
  EXPECT_TRUE(std::filesystem::exists(writing));
  ASSERT_EQ(session.Push(kSecond, 4410), 1);
  session.StopAndWait();
  EXPECT_EQ(apiEncoderGetFilePlace(session.Handle(), nullptr), TESSALINE_FILE_AT_PATH);
  ExpectOurRecording(path);
  EXPECT_EQ(FolderEntries(m_folder), (std::set<std::string>{name}));

  // A name past the limit: the reason holds the whole path and the cause.
  const std::string tooLong = PathOf(std::string(300, 'l') + ".mp3");
  EncoderSession refused;
  // 304 bytes do not fit even without a suffix, so Open itself fails. The context still answers
  // LastError afterwards.
  EXPECT_EQ(refused.Open({}, tooLong), TESSALINE_E_IO);
  const std::string reason = LastError(refused.Handle());
  EXPECT_NE(reason.find(tooLong), std::string::npos) << reason;
  EXPECT_NE(reason.find("File name too long"), std::string::npos) << reason;
}

}  // namespace
}  // namespace tessaline_test
