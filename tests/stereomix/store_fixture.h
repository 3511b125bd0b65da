// What the enabler and service tests share: a registry store of the test's own in a temporary
// folder, helpers that write and read its keys as plain files, and a way to run a check as a
// user who may not write where the test's own user may.
#ifndef CORVEXA_TESTS_STEREOMIX_STORE_FIXTURE_H
#define CORVEXA_TESTS_STEREOMIX_STORE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace stereomix {

inline constexpr char kCaptureKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture";
inline constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";

// Exit codes of RunWithoutRootRights that are not the check's own.
inline constexpr int kCouldNotDropRoot = 101;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The folder of a key (created with its parents), for a path such as "SOFTWARE\\Key".
  std::filesystem::path Key(const std::string& keyPath);
  // Writes a value file ("dword:10000001").
  void Write(const std::string& keyPath, const std::string& name, const std::string& text);
  // The text of a value file, or nothing when the value is not there.
  std::optional<std::string> Read(const std::string& keyPath, const std::string& name);

  // A service key holding its state.
  void AddService(const std::string& name, uint32_t nState);
  std::string ServiceKey(const std::string& name) const;
  // A DWORD value of a service key; 0 when it is not there.
  uint32_t ServiceValue(const std::string& name, const char* szValue);

  // Opens the whole store to every user: keys 0777, values 0666.
  void OpenToEveryone();
  // Takes every write right away from a key's folder (0555).
  void MakeReadOnly(const std::string& keyPath);

  std::filesystem::path m_folder;  // this test's own, removed afterwards
  std::filesystem::path m_root;    // the registry store in it
};

// Runs fnCheck in a forked child without root's rights: run as root, the child drops to the
// unprivileged user and group 65534 first; run as anyone else, it stays that user, whom a
// folder without write bits already keeps out. Returns the child's exit code (fnCheck's result),
// kCouldNotDropRoot, or 128 plus the signal that ended it.
int RunWithoutRootRights(const std::function<int()>& fnCheck);

}  // namespace stereomix

#endif
