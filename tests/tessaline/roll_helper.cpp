// A host of the engine that rolls over into the engine's own time-stamped names as fast as the
// buffers come, so that two of them in one folder contend for every name:
//   tessaline_roll_helper <output path> <buffers of 100 ms>
// records into mp3 with a time limit of one second and continuation, then prints one line per
// finished file: "<place> <recorded ms> <path>". Exits with 2 when it could not record.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "corvexa.h"
#include "corvexa_ext.h"
#include "doubles/fake_capture.h"
#include "system/platform.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  corvexa::platform::SetOsMajorVersionForTesting(5);
  HRECORDER hRecorder = apiCreateAudioReocrder2();
  if (hRecorder == nullptr || apiAudioRecorderSetLimitTime(hRecorder, 1000, 1) != 1) return 2;
  AudioRecordParam param{};
  std::snprintf(param.szEncoder, sizeof(param.szEncoder), "mp3");
  param.nBitrate = 64000;
  param.nSamples = 44100;
  param.nChannels = 2;
  param.fVolGain = 1.0;
  if (apiAudioRecorderStart(hRecorder, argv[1], &param) != 1) return 2;
  const int nBuffers = std::atoi(argv[2]);
  for (int i = 0; i < nBuffers; ++i) {
    if (!doubles::FakeCapture::Deliver(doubles::StereoBuffer(4410, 1000, -1000))) return 2;
    // Room for the other host to come in between.
    std::this_thread::yield();
  }
  apiAudioRecorderStop(hRecorder);
  for (int32_t i = 0; i < apiAudioRecorderGetFileCount(hRecorder); ++i) {
    CorvexaFileInfo info{};
    char szPath[1024];
    apiAudioRecorderGetFile(hRecorder, i, &info, szPath, sizeof(szPath));
    std::printf("%d %lld %s\n", info.nPlace, static_cast<long long>(info.nTimeMs), szPath);
  }
  apiCloseAudioReocrder(hRecorder);
  return 0;
}
