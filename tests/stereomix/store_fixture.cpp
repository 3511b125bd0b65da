/*
 * Gives each test a registry store of its own, where a key is a folder and a value is a text file
 * holding one line. SetUp makes the folder and names it in the environment, the helpers reach it
 * through Key, and TearDown removes it. Service scripts and the wait bound outlive a test object,
 * so both ends reset them. Because the state is on disk, a check run in a forked child leaves
 * results the parent can read.
 */
#include "store_fixture.h"

#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "doubles/journal.h"
#include "system/platform.h"
#include "system/service.h"

namespace stereomix {

namespace fs = std::filesystem;

namespace {

constexpr uid_t kUnprivilegedUser = 65534;
constexpr gid_t kUnprivilegedGroup = 65534;

void GrantOwnerEverything(const fs::path& folder) {
  std::error_code ignored;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
  // An entry gets its rights before the iterator steps into it, so folders that were closed can
  // still be walked.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder, ignored)) {
    fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
}

}  // namespace

void StoreTest::SetUp() {
  // The folder the process started with, not one an earlier test pointed TMPDIR at.
  static const std::string base = fs::temp_directory_path().string();
  // mkdtemp replaces the six X characters in this string, so it must be a writable copy.
  std::string pattern = base + "/corvexa-stereomix-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  m_folder = pattern.c_str();
  m_root = m_folder / "registry";
  fs::create_directories(m_root);
  setenv("CORVEXA_REGISTRY_ROOT", m_root.c_str(), 1);
  corvexa::platform::ClearServiceScriptsForTesting();
  corvexa::platform::SetServiceWaitBoundMs(corvexa::platform::kServiceWaitBoundDefaultMs);
  doubles::JournalReset();
}

void StoreTest::TearDown() {
  corvexa::platform::ClearServiceScriptsForTesting();
  corvexa::platform::SetServiceWaitBoundMs(corvexa::platform::kServiceWaitBoundDefaultMs);
  corvexa::platform::SetDebugOutputSinkForTesting(nullptr);
  // Without this, a folder left read-only by a test would keep its contents from being removed
  // when the tests do not run as root.
  GrantOwnerEverything(m_folder);
  std::error_code ignored;
  fs::remove_all(m_folder, ignored);
}

fs::path StoreTest::Key(const std::string& keyPath) {
  fs::path folder = m_root;
  std::string part;
  // The added separator closes the last part, and empty parts are skipped: "SOFTWARE\\Key" becomes
  // the folders SOFTWARE and Key under m_root.
  for (char c : keyPath + "\\") {
    if (c != '\\') {
      part += c;
    } else if (!part.empty()) {
      folder /= part;
      part.clear();
    }
  }
  fs::create_directories(folder);
  return folder;
}

void StoreTest::Write(const std::string& keyPath, const std::string& name,
                      const std::string& text) {
  std::ofstream(Key(keyPath) / name) << text << "\n";
}

// Goes through Key, so reading from a key that does not exist creates its folder and then returns
// nothing.
std::optional<std::string> StoreTest::Read(const std::string& keyPath, const std::string& name) {
  std::ifstream in(Key(keyPath) / name);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  return text;
}

std::string StoreTest::ServiceKey(const std::string& name) const {
  return std::string(kServicesKey) + "\\" + name;
}

void StoreTest::AddService(const std::string& name, uint32_t nState) {
  char text[32];
  std::snprintf(text, sizeof(text), "dword:%08x", nState);
  Write(ServiceKey(name), "State", text);
}

uint32_t StoreTest::ServiceValue(const std::string& name, const char* szValue) {
  const std::optional<std::string> text = Read(ServiceKey(name), szValue);
  // Text of another type counts as 0, just like a missing value. For "dword:0000000a" the digits
  // after the six-character prefix give 10.
  if (!text || text->rfind("dword:", 0) != 0) return 0;
  return static_cast<uint32_t>(std::stoul(text->substr(6), nullptr, 16));
}

void StoreTest::OpenToEveryone() {
  const fs::perms folders = fs::perms::all;
  // Value files get no execute bit; folders need it to be entered.
  const fs::perms files = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
  // The test folder itself only needs to be passable.
  fs::permissions(m_folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(m_root, folders);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(m_root)) {
    fs::permissions(entry.path(), entry.is_directory() ? folders : files);
  }
}

void StoreTest::MakeReadOnly(const std::string& keyPath) {
  fs::permissions(Key(keyPath), fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
}

int RunWithoutRootRights(const std::function<int()>& fnCheck) {
  // Empties the output buffers first, so that the child does not inherit text and print it a
  // second time.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The groups go first, because after setuid the process no longer has the right to change
    // them.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedGroup) != 0 ||
                           setuid(kUnprivilegedUser) != 0)) {
      _exit(kCouldNotDropRoot);
    }
    // _exit skips the exit handlers and static destructors copied from the parent test process.
    _exit(fnCheck());
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by signal 9 gives 137, which a check's own small result will not be mistaken
  // for.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace stereomix
