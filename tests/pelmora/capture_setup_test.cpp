// Setting the capture up from the host's code, and the reasons a host can show: the capture
// library's pmcSetSetting, pmcGetLastError and report callback, and the engine's
// apiAudioRecorderSetCaptureSetting and apiAudioRecorderGetLastError over them. On the file
// source, which needs no sound server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvexa.h"
#include "corvexa_ext.h"
#include "pelmora.h"
#include "test_audio.h"

namespace {

using namespace std::chrono_literals;

// The engine's trace lines go to standard error too, read once per process: set before any line.
const bool kTraceToStandardError = setenv("CORVEXA_TRACE", "stderr", 1) == 0;

const int kRate = pelmora_test::EngineSampleRate();

std::string LastCaptureError() {
  char szReason[1024];
  const int32_t nLength = pmcGetLastError(szReason, sizeof(szReason));
  EXPECT_EQ(nLength, static_cast<int32_t>(std::strlen(szReason)));
  return szReason;
}

std::string LastRecorderError(HRECORDER hRecorder) {
  char szReason[1024];
  const int32_t nLength = apiAudioRecorderGetLastError(hRecorder, szReason, sizeof(szReason));
  EXPECT_EQ(nLength, static_cast<int32_t>(std::strlen(szReason)));
  return szReason;
}

int32_t Callback(void*, void*, void*, void*, uint32_t, void*) {
  return 1;
}

bool WaitFinished() {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (pmcIsFinished() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  return pmcIsFinished() != 0;
}

class CaptureSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kTraceToStandardError);
    m_folder = pelmora_test::MakeTempFolder();
    ASSERT_FALSE(m_folder.empty());
    m_input = m_folder + "/input.wav";
    pelmora_test::Pcm pcm{kRate, 2, std::vector<int16_t>(static_cast<size_t>(kRate) * 2, 1000)};
    pelmora_test::WriteWav(m_input, pcm);
    // Only the host's calls set the capture up here.
    for (const char* szName : {"PELMORA_BACKEND", "PELMORA_FILE", "PELMORA_PACE", "PELMORA_OPTION",
                               "PELMORA_SINK", "PELMORA_SOURCE", "PELMORA_ECHO_CANCEL"}) {
      unsetenv(szName);
    }
  }
  void TearDown() override {
    pmcEndRecord();
    for (const char* szKey : {"backend", "file", "pace", "option", "sink", "echo_cancel"}) {
      pmcSetSetting(szKey, nullptr);
    }
    std::filesystem::remove_all(m_folder);
  }
  std::string m_folder;
  std::string m_input;
};

TEST_F(CaptureSetupTest, SettingsFromTheHostAreCheckedAsTheFileChecksThem) {
  struct Case {
    const char* szKey;
    const char* szValue;
    const char* szReason;  // null: accepted
  };
  const Case cases[] = {
      {"backend", "file", nullptr},
      {"option", "2", nullptr},
      {"pace", "20x", nullptr},
      {"sink", "", nullptr},  // the default sink again
      {"option", "7", "pelmora: pmcSetSetting: option \"7\" is not 1, 2 or 3"},
      {"pace", "slow", "pelmora: pmcSetSetting: unknown pace \"slow\""},
      {"bakend", "file", "pelmora: pmcSetSetting: unknown key \"bakend\""},
      {"bakend", nullptr, "pelmora: pmcSetSetting: unknown key \"bakend\""},
      {nullptr, "file", "pelmora: pmcSetSetting was given no key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.szKey ? c.szKey : "(null)") + " = " + (c.szValue ? c.szValue : ""));
    testing::internal::CaptureStderr();
    const int32_t nResult = pmcSetSetting(c.szKey, c.szValue);
    const std::string errors = testing::internal::GetCapturedStderr();
    if (c.szReason == nullptr) {
      EXPECT_EQ(nResult, 1) << errors;
      EXPECT_EQ(LastCaptureError(), "");
      continue;
    }
    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(LastCaptureError().rfind(c.szReason, 0), 0u) << LastCaptureError();
    EXPECT_EQ(errors, LastCaptureError() + "\n");
  }
  // The refused values left the accepted ones in place.
  EXPECT_EQ(pmcGetOption(), 2);
  EXPECT_EQ(pmcIsLive(), 0);
}

// A failed begin says why, through pmcGetLastError and the report callback, in the words of the
// line on standard error; a successful one leaves no reason.
TEST_F(CaptureSetupTest, TheLatestReasonAndTheReportCallbackCarryTheLineOfStandardError) {
  static std::mutex s_mutex;
  static std::vector<std::string> s_lines;
  pmcSetReportCallback(
      [](const char* szLine, void* pContext) {
        EXPECT_EQ(pContext, &s_lines);
        const std::lock_guard<std::mutex> lock(s_mutex);
        s_lines.emplace_back(szLine);
      },
      &s_lines);
  ASSERT_EQ(pmcSetSetting("backend", "file"), 1);
  ASSERT_EQ(pmcSetSetting("pace", "fast"), 1);
  ASSERT_EQ(pmcSetSetting("file", (m_folder + "/absent.wav").c_str()), 1);
  ASSERT_EQ(pmcSetFormat(2, kRate, 16), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(pmcBeginRecord(100, &Callback, nullptr), 0);
  const std::string errors = testing::internal::GetCapturedStderr();
  const std::string reason = LastCaptureError();
  EXPECT_NE(reason.find("absent.wav"), std::string::npos) << reason;
  EXPECT_EQ(reason.rfind("pelmora: ", 0), 0u) << reason;
  EXPECT_EQ(errors, reason + "\n");
  {
    const std::lock_guard<std::mutex> lock(s_mutex);
    EXPECT_EQ(s_lines, std::vector<std::string>{reason});
  }
  char szShort[10];
  EXPECT_EQ(pmcGetLastError(szShort, sizeof(szShort)), static_cast<int32_t>(reason.size()));
  EXPECT_EQ(std::string(szShort), reason.substr(0, 9));

  ASSERT_EQ(pmcSetSetting("file", m_input.c_str()), 1);
  EXPECT_EQ(pmcBeginRecord(100, &Callback, nullptr), 1);
  EXPECT_EQ(LastCaptureError(), "");
  EXPECT_TRUE(WaitFinished());
  pmcSetReportCallback(nullptr, nullptr);
}

class RecorderSetupTest : public CaptureSetupTest {
 protected:
  int32_t Start(HRECORDER hRecorder, const std::string& output) {
    AudioRecordParam param{};
    param.nSamples = kRate;
    param.nChannels = 2;
    param.fVolGain = 1.0;
    return apiAudioRecorderStart(hRecorder, output.c_str(), &param);
  }
};

// A host that links only the engine sets the capture up through it, and learns why a Start
// failed from the library that failed, in the words corvexa-rec prints; the capture library's
// reason reaches the diagnostic log's outputs as well.
TEST_F(RecorderSetupTest, AStartSetUpThroughTheEngineRecordsOrSaysWhyNot) {
  HRECORDER hRecorder = apiCreateAudioReocrder2();
  ASSERT_NE(hRecorder, nullptr);
  EXPECT_EQ(apiAudioRecorderSetCaptureSetting(hRecorder, "backend", "file"), 1);
  EXPECT_EQ(apiAudioRecorderSetCaptureSetting(hRecorder, "pace", "fast"), 1);
  EXPECT_EQ(apiAudioRecorderSetCaptureSetting(hRecorder, "option", "4"), 0);
  EXPECT_EQ(apiAudioRecorderSetCaptureSetting(nullptr, "option", "1"), 0);
  EXPECT_EQ(apiAudioRecorderGetLastError(nullptr, nullptr, 0), -1);

  struct Case {
    const char* szName;
    std::string input;
    std::string output;
    const char* szReason;  // the start of the reason; null: recorded
  };
  const Case cases[] = {
      {"an input that is not there", m_folder + "/absent.wav", m_folder + "/a.wav", "pelmora: "},
      {"an output folder that is not there", m_input, m_folder + "/no/such/b.wav",
       "tessaline: apiEncoderEncode: cannot create"},
      {"a recording", m_input, m_folder + "/c.wav", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    ASSERT_EQ(apiAudioRecorderSetCaptureSetting(hRecorder, "file", c.input.c_str()), 1);
    testing::internal::CaptureStderr();
    const int32_t nStarted = Start(hRecorder, c.output);
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string reason = LastRecorderError(hRecorder);
    if (c.szReason == nullptr) {
      ASSERT_EQ(nStarted, 1) << errors;
      EXPECT_EQ(reason, "");
      EXPECT_TRUE(WaitFinished());
      apiAudioRecorderStop(hRecorder);
      EXPECT_EQ(pelmora_test::DecodeFile(c.output).Frames(), static_cast<size_t>(kRate));
      continue;
    }
    apiAudioRecorderStop(hRecorder);
    EXPECT_EQ(nStarted, 0);
    EXPECT_EQ(reason.rfind(c.szReason, 0), 0u) << reason;
    if (reason.rfind("pelmora: ", 0) == 0) {
      // Once from the capture library, once more as the engine's trace line.
      const size_t nFirst = errors.find(reason + "\n");
      ASSERT_NE(nFirst, std::string::npos) << errors;
      EXPECT_NE(errors.find(reason + "\n", nFirst + 1), std::string::npos) << errors;
    }
  }
  apiCloseAudioReocrder(hRecorder);
}

}  // namespace
