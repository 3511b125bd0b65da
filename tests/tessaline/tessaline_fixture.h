// A private folder per test, removed afterwards.
#ifndef CORVEXA_TESTS_TESSALINE_TESSALINE_FIXTURE_H
#define CORVEXA_TESTS_TESSALINE_TESSALINE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace tessaline_test {

// Creates a uniquely named folder before a test and deletes it afterwards; overrides must call
// SetUp here first and TearDown last.
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaline-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so pattern is the real path only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_folder = pattern;
  }
  void TearDown() override {
    // Taking the error code keeps a failed removal from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }
  std::string PathOf(const std::string& name) const { return (m_folder / name).string(); }

  std::filesystem::path m_folder;
};

}  // namespace tessaline_test

#endif
