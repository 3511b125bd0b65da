// What plays now: two players of different application names are listed under the names that
// the app setting matches, each with the sink it plays into, and one leaves the list when it
// stops while the other stays under its index.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pelmora.h"
#include "sound_server.h"
#include "test_audio.h"

namespace {

using namespace std::chrono_literals;

struct Entry {
  uint32_t nIndex;
  std::string name, binary, sink;
};

void Collect(const PelmoraApp* pApp, void* pContext) {
  static_cast<std::vector<Entry>*>(pContext)->push_back(
      {pApp->nIndex, pApp->szName, pApp->szBinary, pApp->szSink});
}

std::optional<std::vector<Entry>> List() {
  std::vector<Entry> entries;
  if (pmcListApps(&Collect, &entries) != 1) return std::nullopt;
  return entries;
}

const Entry* Find(const std::vector<Entry>& entries, const std::string& name) {
  for (const Entry& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Lists until done(entries) holds, for at most 10 seconds: a stream appears, and leaves, a
// moment after its player starts or ends. The last list, or none when listing failed.
template <typename Done>
std::optional<std::vector<Entry>> ListUntil(Done done) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  std::optional<std::vector<Entry>> entries = List();
  while (entries && !done(*entries) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    entries = List();
  }
  return entries;
}

using pelmora_test::Shell;

class AppsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SOUND_SERVER();
    m_folder = pelmora_test::MakeTempFolder();
    ASSERT_FALSE(m_folder.empty());
    // Half a minute of a quiet tone: longer than any case here waits.
    pelmora_test::Pcm pcm{48000, 2, std::vector<int16_t>(2 * 48000 * 30)};
    for (size_t i = 0; i < pcm.samples.size(); ++i) {
      pcm.samples[i] = static_cast<int16_t>((i / 2) % 48 < 24 ? 500 : -500);
    }
    m_tone = m_folder + "/tone.wav";
    pelmora_test::WriteWav(m_tone, pcm);
  }
  void TearDown() override {
    for (pid_t nPid : m_players) Stop(nPid);
    if (!m_folder.empty()) std::filesystem::remove_all(m_folder);
  }
  // A player of this application name, into the system sink, in the background.
  pid_t Play(const std::string& app) {
    const pid_t nPid =
        std::atoi(Shell("paplay --client-name='" + app + "' --device='" +
                        pelmora_test::SystemSink() + "' '" + m_tone + "' >/dev/null 2>&1 & echo $!")
                      .c_str());
    if (nPid > 0) m_players.push_back(nPid);
    return nPid;
  }
  static void Stop(pid_t nPid) {
    kill(nPid, SIGTERM);
    Shell("while kill -0 " + std::to_string(nPid) + " 2>/dev/null; do sleep 0.05; done");
  }

  std::string m_folder, m_tone;
  std::vector<pid_t> m_players;
};

TEST_F(AppsTest, ListsWhatPlaysUnderTheNamesTheAppSettingMatches) {
  const pid_t nFirst = Play("pelmora-list-first");
  ASSERT_GT(nFirst, 0);
  ASSERT_GT(Play("pelmora-list-second"), 0);
  const std::optional<std::vector<Entry>> playing = ListUntil([](const std::vector<Entry>& e) {
    return Find(e, "pelmora-list-first") != nullptr && Find(e, "pelmora-list-second") != nullptr;
  });
  ASSERT_TRUE(playing);
  const Entry* pFirst = Find(*playing, "pelmora-list-first");
  const Entry* pSecond = Find(*playing, "pelmora-list-second");
  ASSERT_NE(pFirst, nullptr);
  ASSERT_NE(pSecond, nullptr);
  for (const Entry* pEntry : {pFirst, pSecond}) {
    SCOPED_TRACE(pEntry->name);
    // paplay plays through its binary pacat, the name that app = pacat matches.
    EXPECT_EQ(pEntry->binary, "pacat");
    EXPECT_EQ(pEntry->sink, pelmora_test::SystemSink());
  }
  EXPECT_NE(pFirst->nIndex, pSecond->nIndex);

  // The first stops: its stream leaves the list, the second's stays under its index.
  const uint32_t nFirstIndex = pFirst->nIndex, nSecondIndex = pSecond->nIndex;
  Stop(nFirst);
  const std::optional<std::vector<Entry>> after = ListUntil(
      [](const std::vector<Entry>& e) { return Find(e, "pelmora-list-first") == nullptr; });
  ASSERT_TRUE(after);
  EXPECT_EQ(Find(*after, "pelmora-list-first"), nullptr);
  for (const Entry& entry : *after) EXPECT_NE(entry.nIndex, nFirstIndex);
  const Entry* pStill = Find(*after, "pelmora-list-second");
  ASSERT_NE(pStill, nullptr);
  EXPECT_EQ(pStill->nIndex, nSecondIndex);
}

// Faults that need no server: each fails with a reason and calls nothing.
TEST(AppsFailure, FailsWithAReasonAndNoCallback) {
  struct Case {
    const char* szName;
    const char* szServer;  // PULSE_SERVER for the call, or null to leave it
    bool bCallback;
    const char* szMessage;
  };
  const Case cases[] = {
      {"no callback", nullptr, false, "pmcListApps needs a callback"},
      {"a server that is not there", "unix:/nonexistent/pelmora/native", true,
       "cannot reach the PulseAudio server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    const char* szBefore = std::getenv("PULSE_SERVER");
    const std::string before = szBefore != nullptr ? szBefore : "";
    if (c.szServer != nullptr) setenv("PULSE_SERVER", c.szServer, 1);
    std::vector<Entry> entries;
    testing::internal::CaptureStderr();
    const int32_t nResult = pmcListApps(c.bCallback ? &Collect : nullptr, &entries);
    const std::string errors = testing::internal::GetCapturedStderr();
    if (szBefore != nullptr) {
      setenv("PULSE_SERVER", before.c_str(), 1);
    } else {
      unsetenv("PULSE_SERVER");
    }
    EXPECT_EQ(nResult, 0);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(errors.rfind("pelmora: ", 0), 0u) << errors;
    EXPECT_NE(errors.find(c.szMessage), std::string::npos) << errors;
  }
}

}  // namespace
