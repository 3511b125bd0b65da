// A host that records a tone, for tests that watch its standard output and standard error:
//   tessaline_stream_helper <output path, or - for standard output> <container, or -> <seconds>
// Pushes a stereo tone (440 Hz left, 880 Hz right, half scale, 44100 Hz) with a push wait, then
// logs one FFmpeg line of its own without an object ("host line: unchanged"), and prints
// "result <status> <code> <reason>" to standard error. Exits 0 when everything succeeded, 3
// when a call failed, 2 on bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio_file.h"
#include "encoder_session.h"

extern "C" {
#include <libavutil/log.h>
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string container = argv[2];
  const int nSeconds = std::atoi(argv[3]);
  tessaline_test::EncodeSettings settings;
  if (container != "-") settings.container = container;
  int32_t nStatus = 0;
  char szReason[512] = "";
  int32_t nCode = 0;
  {
    tessaline_test::EncoderSession session;
    nStatus = session.Open(settings, argv[1]);
    if (nStatus > 0) {
      apiEncoderSetPushWait(session.Handle(), 60000);
      nStatus = session.Push(tessaline_test::StereoTone(static_cast<size_t>(44100 * nSeconds),
                                                        44100, 440.0, 880.0, 0.5),
                             4410);
    }
    if (nStatus > 0 || apiEncodeIsDone(session.Handle()) == 0) session.StopAndWait();
    nCode = apiEncoderGetLastError(session.Handle(), szReason, sizeof(szReason));
  }
  av_log(nullptr, AV_LOG_WARNING, "host line: %s\n", "unchanged");
  std::fprintf(stderr, "result %d %d %s\n", nStatus, nCode, szReason);
  return nStatus > 0 && nCode == 0 ? 0 : 3;
}
