/*
 * Builds interleaved 16-bit stereo buffers and starts recorders for the stage tests. A recording
 * goes through the exported functions: a handle is created and tracked, the capture double is
 * given its option, and then the start call is made, since the double has to be scripted by then.
 */
#include "stages_fixture.h"

#include <algorithm>

namespace stages {

std::vector<int16_t> Stereo(size_t nFrames, int16_t nLeft, int16_t nRight) {
  return doubles::StereoBuffer(nFrames, nLeft, nRight);
}

std::vector<int16_t> Frames(std::initializer_list<std::pair<int16_t, int16_t>> frames) {
  std::vector<int16_t> pcm;
  for (const auto& [nLeft, nRight] : frames) {
    pcm.push_back(nLeft);
    pcm.push_back(nRight);
  }
  return pcm;
}

std::vector<int16_t> Ramp(size_t nFrames, int nSeed) {
  std::vector<int16_t> pcm(nFrames * 2);
  for (size_t i = 0; i < pcm.size(); ++i) {
    // Samples step by 37 and wrap within 20000 values. With nSeed 0 they run -10000, -9963 and so
    // on up to 9980 at index 540, then index 541 gives 20017 % 20000 - 10000 = -9983.
    pcm[i] = static_cast<int16_t>((nSeed + static_cast<int>(i) * 37) % 20000 - 10000);
  }
  return pcm;
}

uint32_t Bytes(const std::vector<int16_t>& pcm) {
  return static_cast<uint32_t>(pcm.size() * sizeof(int16_t));
}

int64_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

std::vector<int64_t> NotifiedTimes() {
  std::vector<int64_t> times;
  for (const spine::Notification& note : spine::Notifications()) times.push_back(note.nTimeMs);
  return times;
}

HRECORDER StagesTest::Create(bool bNotify) {
  return Track(bNotify ? apiCreateAudioReocrder(&spine::CollectNotification)
                       : apiCreateAudioReocrder2());
}

HRECORDER StagesTest::StartRecording(bool bNotify, int32_t nCaptureOpt, const std::string& name) {
  HRECORDER hRecorder = Create(bNotify);
  doubles::FakeCapture::Script().nOption = nCaptureOpt;
  const AudioRecordParam param = spine::Param("pcm_s16le");
  EXPECT_EQ(apiAudioRecorderStart(hRecorder, Path(name).c_str(), &param), 1);
  return hRecorder;
}

}  // namespace stages
