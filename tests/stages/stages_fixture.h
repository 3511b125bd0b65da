// What the stage tests share: the recorder behind a handle, buffers of known samples, and a
// recording started on the doubles.
#ifndef CORVEXA_TESTS_STAGES_STAGES_FIXTURE_H
#define CORVEXA_TESTS_STAGES_STAGES_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "recorder/corvexa_imp.h"
#include "spine_fixture.h"

namespace stages {

// 100 ms at the fixture's 44100 Hz.
inline constexpr size_t kFrames100Ms = 4410;
inline constexpr uint32_t kBytes100Ms = kFrames100Ms * 4;

inline CCorvexaImp& Imp(HRECORDER hRecorder) {
  return *reinterpret_cast<CCorvexaImp*>(hRecorder);
}

// nFrames frames of a constant left and right sample.
std::vector<int16_t> Stereo(size_t nFrames, int16_t nLeft, int16_t nRight);
// Interleaved frames from a list of {left, right} pairs.
std::vector<int16_t> Frames(std::initializer_list<std::pair<int16_t, int16_t>> frames);
// nFrames frames that differ from sample to sample, starting at nSeed.
std::vector<int16_t> Ramp(size_t nFrames, int nSeed);

uint32_t Bytes(const std::vector<int16_t>& pcm);
int64_t Count(const std::vector<std::string>& lines, const std::string& line);
std::vector<int64_t> NotifiedTimes();

class StagesTest : public spine::SpineTest {
 protected:
  // A recorder from the exports, with the notification collector or without a callback.
  HRECORDER Create(bool bNotify = true);
  // Starts a recording into the test's folder; the capture double reports nCaptureOpt.
  HRECORDER StartRecording(bool bNotify = true, int32_t nCaptureOpt = 3,
                           const std::string& name = "talk.wav");
  std::string Path(const std::string& name) const { return (m_folder / name).string(); }
};

}  // namespace stages

#endif
