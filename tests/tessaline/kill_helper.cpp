// A host that dies while it records, or whose disk fills up:
//   tessaline_kill_helper kill <output path> <seconds>
//     encodes a tone of that length and kills itself before Stop, as a crashing host would;
//   tessaline_kill_helper limit=<bytes> <output path> <seconds>
//     lets no file grow past <bytes> (SIGXFSZ ignored, as a host does: the write fails with
//     EFBIG), pushes the tone until a push fails, waits for the worker to finish what it can and
//     prints the failure's code and reason; exits 0 when the push failed with TESSALINE_E_IO.
// Exits with 2 when it could not get that far.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "audio_file.h"
#include "encoder_session.h"

namespace {

int KillWhileRecording(tessaline_test::EncoderSession& session, const std::vector<int16_t>& pcm) {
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

int RecordUntilTheWriteFails(tessaline_test::EncoderSession& session,
                             const std::vector<int16_t>& pcm) {
  apiEncoderSetPushWait(session.Handle(), 60000);
  int32_t nStatus = session.Push(pcm, 4410);
  // The disk never filled: the recording ends as usual.
  if (nStatus > 0) apiEncoderStop(session.Handle());
  while (apiEncodeIsDone(session.Handle()) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  char szReason[512];
  const int32_t nCode = apiEncoderGetLastError(session.Handle(), szReason, sizeof(szReason));
  std::printf("%d %d %s\n", nStatus, nCode, szReason);
  return nStatus == TESSALINE_E_IO ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1];
  const int nSeconds = std::atoi(argv[3]);
  if (mode.rfind("limit=", 0) == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = std::strtoull(mode.c_str() + 6, nullptr, 10);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  } else if (mode != "kill") {
    return 2;
  }
  tessaline_test::EncoderSession session;
  tessaline_test::EncodeSettings settings;
  if (session.Open(settings, argv[2]) <= 0) return 2;
  const auto pcm =
      tessaline_test::StereoTone(static_cast<size_t>(44100 * nSeconds), 44100, 440.0, 880.0, 0.5);
  return mode == "kill" ? KillWhileRecording(session, pcm) : RecordUntilTheWriteFails(session, pcm);
}
