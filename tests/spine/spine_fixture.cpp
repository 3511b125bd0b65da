/*
 * Gives each recorder test a clean start and collects what the host is told. Set-up resets the
 * doubles, makes a folder of the test's own, points the registry and the temporary folder into it
 * and clears the notifications and the journal; tear-down closes the tracked recorders and removes
 * the folder. The callback and the reader of notifications share one list under a mutex, because
 * buffers arrive on a capture thread.
 */
#include "spine_fixture.h"

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "recorder/corvexa_imp.h"
#include "system/debuglog.h"
#include "system/platform.h"

namespace spine {
namespace {
std::mutex g_mutex;
std::vector<Notification> g_notifications;
}  // namespace

CCorvexaImp& Imp(HRECORDER hRecorder) {
  return *reinterpret_cast<CCorvexaImp*>(hRecorder);
}

std::string HandleText(HRECORDER hRecorder) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%.8x",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(hRecorder)));
  return text;
}

std::vector<Notification> Notifications() {
  const std::lock_guard<std::mutex> lock(g_mutex);
  return g_notifications;
}

void CollectNotification(int64_t nTimeMs, const QuanPoint* pPoint) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  // A null point is recorded as four zeros, so it cannot be told from a silent one later.
  g_notifications.push_back({nTimeMs, pPoint != nullptr ? *pPoint : QuanPoint{}});
}

AudioRecordParam Param(const char* szEncoder, int32_t nBitrate, int32_t nSamples,
                       int32_t nChannels) {
  AudioRecordParam param{};
  // The last byte stays 0 from the zeroed record, so an overlong name is cut but still terminated.
  std::strncpy(param.szEncoder, szEncoder, sizeof(param.szEncoder) - 1);
  param.nBitrate = nBitrate;
  param.nSamples = nSamples;
  param.nChannels = nChannels;
  param.fVolGain = 1.0;
  return param;
}

void WriteRegistryValue(const std::string& keyPath, const std::string& name,
                        const std::string& text) {
  std::filesystem::path folder = std::getenv("CORVEXA_REGISTRY_ROOT");
  std::string part;
  // The added backslash flushes the last part: A\B gives the folders A and B, and empty parts from
  // doubled backslashes are skipped.
  for (char c : keyPath + "\\") {
    if (c == '\\') {
      if (!part.empty()) folder /= part;
      part.clear();
    } else {
      part += c;
    }
  }
  std::filesystem::create_directories(folder);
  std::ofstream(folder / name) << text << "\n";
}

HRECORDER SpineTest::Track(HRECORDER hRecorder) {
  m_recorders.push_back(hRecorder);
  return hRecorder;
}

void SpineTest::SetUp() {
  doubles::FakeCapture::Reset();
  doubles::FakeEncoder::Reset();
  // The folder the process started with: later tests point TMPDIR at their own folders.
  static const std::string base = std::filesystem::temp_directory_path().string();
  std::string pattern = base + "/corvexa-spine-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  m_folder = pattern.c_str();
  std::filesystem::create_directories(m_folder / "registry");
  std::filesystem::create_directories(m_folder / "tmp");
  setenv("CORVEXA_REGISTRY_ROOT", (m_folder / "registry").c_str(), 1);
  setenv("TMPDIR", (m_folder / "tmp").c_str(), 1);
  g_bDebugLog.store(0);
  corvexa::platform::SetOsMajorVersionForTesting(5);
  {
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_notifications.clear();
  }
  doubles::JournalReset();
}

void SpineTest::TearDown() {
  // Recorders go first, while the capture double's state and the folder they may use are still in
  // place.
  for (HRECORDER hRecorder : m_recorders) apiCloseAudioReocrder(hRecorder);
  doubles::FakeCapture::Reset();
  corvexa::platform::SetOsMajorVersionForTesting(-1);
  corvexa::platform::SetDebugOutputSinkForTesting(nullptr);
  g_bDebugLog.store(0);
  std::error_code ignored;
  std::filesystem::remove_all(m_folder, ignored);
}

}  // namespace spine
