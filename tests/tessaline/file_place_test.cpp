// Where a recording's file is written and where it ends, as apiEncoderGetPath and
// apiEncoderGetFilePlace report it, on real files and folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio_file.h"
#include "encoder_session.h"
#include "tessaline.h"
#include "tessaline_fixture.h"

namespace tessaline_test {
namespace {

std::string PathOfContext(TessalineContext* hEncoder, int32_t nWhich) {
  const int32_t nLength = apiEncoderGetPath(hEncoder, nWhich, nullptr, 0);
  if (nLength < 0) return "failed";
  std::string path(static_cast<size_t>(nLength) + 1, '\0');
  EXPECT_EQ(apiEncoderGetPath(hEncoder, nWhich, path.data(), nLength + 1), nLength);
  path.resize(static_cast<size_t>(nLength));
  return path;
}

std::string Contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

const std::vector<int16_t> kSecond = StereoTone(44100, 44100, 440.0, 880.0, 0.5);

TEST_F(FolderTest, ThePathsSayWhereTheFileIsWrittenAndWhereItEnds) {
  // A leftover of a killed recording: the new one is written beside it, and says so.
  const std::string path = PathOf("talk.mp3");
  std::ofstream(path + ".part") << "leftover";
  EncoderSession session;
  EXPECT_EQ(PathOfContext(session.Handle(), TESSALINE_PATH_WRITING), "");
  EXPECT_EQ(apiEncoderGetFilePlace(session.Handle(), nullptr), TESSALINE_FILE_PENDING);
  ASSERT_EQ(session.Open({}, path), 1);
  EXPECT_EQ(PathOfContext(session.Handle(), TESSALINE_PATH_WRITING), path + ".1.part");
  EXPECT_EQ(PathOfContext(session.Handle(), TESSALINE_PATH_FINAL), path);
  EXPECT_EQ(apiEncoderGetFilePlace(session.Handle(), nullptr), TESSALINE_FILE_PENDING);
  // A buffer too small gets what fits, terminated, and the whole length.
  char szShort[6] = "xxxxx";
  EXPECT_EQ(apiEncoderGetPath(session.Handle(), TESSALINE_PATH_FINAL, szShort, sizeof(szShort)),
            static_cast<int32_t>(path.size()));
  EXPECT_EQ(std::string(szShort), path.substr(0, 5));
  EXPECT_EQ(apiEncoderGetPath(session.Handle(), 2, szShort, sizeof(szShort)), TESSALINE_E_ARGUMENT);
  EXPECT_EQ(std::string(szShort), "");

  ASSERT_EQ(session.Push(kSecond, 4410), 1);
  session.StopAndWait();
  EXPECT_EQ(apiEncoderGetFilePlace(session.Handle(), nullptr), TESSALINE_FILE_AT_PATH);
  EXPECT_EQ(PathOfContext(session.Handle(), TESSALINE_PATH_WRITING), "");
  EXPECT_EQ(PathOfContext(session.Handle(), TESSALINE_PATH_FINAL), path);
  EXPECT_EQ(Contents(path + ".part"), "leftover");
  EXPECT_FALSE(std::filesystem::exists(path + ".1.part"));
}

TEST_F(FolderTest, ARecordingOfNothingLeavesNoFileAndSaysSo) {
  EncoderSession session;
  ASSERT_EQ(session.Open({}, PathOf("empty.wav")), 1);
  session.StopAndWait();
  EXPECT_EQ(apiEncoderGetFilePlace(session.Handle(), nullptr), TESSALINE_FILE_EMPTY);
  EXPECT_EQ(PathOfContext(session.Handle(), TESSALINE_PATH_FINAL), "");
  EXPECT_TRUE(std::filesystem::is_empty(m_folder));
}

}  // namespace
}  // namespace tessaline_test
