// Every container leaves exactly its output file when it is finished: no temporary file beside
// it, whether the path was free or held an earlier recording. Written for both platforms (on
// Windows a file still open cannot be removed, and a temporary one would stay behind).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessaline.h"

namespace {

// A folder of its own under the temporary folder, removed at the end.
class ContainerFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto nNow = std::chrono::steady_clock::now().time_since_epoch().count();
    m_folder =
        std::filesystem::temp_directory_path() / ("tessaline-containers-" + std::to_string(nNow));
    ASSERT_TRUE(std::filesystem::create_directory(m_folder));
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  std::filesystem::path m_folder;
};

// One second of a tone into path, fnMeanwhile run half-way; where the file ended.
int32_t RecordSecond(const std::string& path, void (*fnMeanwhile)(const std::string&) = nullptr) {
  TessalineContext* hEncoder = apiEncoderCreate();
  if (hEncoder == nullptr) return -100;
  std::vector<int16_t> pcm(44100 * 2);
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<int16_t>(8000.0 * std::sin(static_cast<double>(i / 2) * 0.0627));
  }
  int32_t nStatus = apiEncoderSetOutputPath(hEncoder, path.c_str());
  if (nStatus > 0) nStatus = apiEncoderEncode(hEncoder);
  for (size_t nFirst = 0; nStatus > 0 && nFirst < pcm.size(); nFirst += 4410 * 2) {
    const PushAudioRecord record{pcm.data() + nFirst, 4410 * 4, 0};
    nStatus = apiEncoderPushAudio(hEncoder, &record);
    if (fnMeanwhile != nullptr && nFirst == pcm.size() / 2) fnMeanwhile(path);
  }
  if (nStatus > 0) {
    apiEncoderStop(hEncoder);
    while (apiEncodeIsDone(hEncoder) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    nStatus = apiEncoderGetFilePlace(hEncoder, nullptr);
  }
  apiEncoderClose(hEncoder);
  return nStatus;
}

TEST_F(ContainerFilesTest, EachContainerLeavesExactlyItsOutputFile) {
  std::set<std::string> expected;
  for (const char* szExtension : {"mp3", "m4a", "aac", "ogg", "opus", "flac", "wav"}) {
    SCOPED_TRACE(szExtension);
    const std::string name = std::string("take.") + szExtension;
    const std::string path = (m_folder / name).string();
    // A new file, then another recording over it.
    EXPECT_EQ(RecordSecond(path), TESSALINE_FILE_AT_PATH);
    EXPECT_EQ(RecordSecond(path), TESSALINE_FILE_AT_PATH);
    expected.insert(name);
    EXPECT_EQ(Entries(), expected);
  }
}

TEST_F(ContainerFilesTest, AFileThatAppearsAtThePathMeanwhileIsNeverReplaced) {
  const std::string path = (m_folder / "z.mp3").string();
  EXPECT_EQ(RecordSecond(path, [](const std::string& at) { std::ofstream(at) << "a copy"; }),
            TESSALINE_FILE_RENAMED);
  EXPECT_EQ(Entries(), (std::set<std::string>{"z.mp3", "z_1.mp3"}));
  EXPECT_EQ(std::filesystem::file_size(path), 6u);
  EXPECT_GT(std::filesystem::file_size(m_folder / "z_1.mp3"), 1000u);
}

}  // namespace
