// What the recorder tests share: fresh doubles, a private registry and temporary folder, and a
// collector of the host notifications.
#ifndef CORVEXA_TESTS_SPINE_SPINE_FIXTURE_H
#define CORVEXA_TESTS_SPINE_SPINE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "corvexa.h"
#include "doubles/fake_capture.h"
#include "doubles/fake_encoder.h"
#include "doubles/journal.h"

class CCorvexaImp;

namespace spine {

// The recorder behind a handle.
CCorvexaImp& Imp(HRECORDER hRecorder);
// A handle as trace lines print it: "0x" and its low 32 bits in 8 hexadecimal digits.
std::string HandleText(HRECORDER hRecorder);

struct Notification {
  int64_t nTimeMs;
  QuanPoint point;
};

// The notifications received since the fixture's set-up, in order.
std::vector<Notification> Notifications();
// The notification callback that feeds Notifications().
void CollectNotification(int64_t nTimeMs, const QuanPoint* pPoint);

// A start record for a codec name, with unity gain.
AudioRecordParam Param(const char* szEncoder = "mp3", int32_t nBitrate = 128000,
                       int32_t nSamples = 44100, int32_t nChannels = 2);

// Writes a value file into the private registry ("dword:00000001").
void WriteRegistryValue(const std::string& keyPath, const std::string& name,
                        const std::string& text);

class SpineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A folder of this test's own, removed afterwards.
  std::filesystem::path m_folder;
  // Recorders the test made, closed at tear-down.
  HRECORDER Track(HRECORDER hRecorder);

 private:
  std::vector<HRECORDER> m_recorders;
};

}  // namespace spine

#endif
