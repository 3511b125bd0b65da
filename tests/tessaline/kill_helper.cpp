// Encodes a tone into a file and kills itself before Stop, as a crashing host would:
//   tessaline_kill_helper <output path> <seconds>
// Exits with 2 when it could not get that far.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "audio_file.h"
#include "encoder_session.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int nSeconds = std::atoi(argv[2]);
  tessaline_test::EncoderSession session;
  tessaline_test::EncodeSettings settings;
  if (session.Open(settings, argv[1]) <= 0) return 2;
  const auto pcm =
      tessaline_test::StereoTone(static_cast<size_t>(44100 * nSeconds), 44100, 440.0, 880.0, 0.5);
  if (session.Push(pcm, 4410) <= 0) return 2;
  // Until the worker has written everything it was given: the size stays the same for two
  // seconds, far longer than a busy machine holds up a worker.
  int64_t nSize = -1;
  int nStable = 0;
  while (nStable < 40) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t nNow = apiEncoderGetFileSize(session.Handle());
    nStable = nNow == nSize ? nStable + 1 : 0;
    nSize = nNow;
  }
  raise(SIGKILL);
  return 2;
}
