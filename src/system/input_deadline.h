// A wait on an input that FFmpeg reads (a file or any URL it opens): every open, probe, read and
// seek must end within a time-out, and the input's owner may end it at once from another thread.
// FFmpeg asks the interrupt callback while it waits on the network, so neither a server that
// accepts and never answers nor one that stalls in the middle of a stream holds the caller longer.
// Shared by the background decoder and the capture library's file source.
#ifndef CORVEXA_SYSTEM_INPUT_DEADLINE_H
#define CORVEXA_SYSTEM_INPUT_DEADLINE_H

#include <cstdint>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/time.h>
}

namespace corvexa::platform {

// The time-out of an input unless its settings say otherwise.
inline constexpr int64_t kInputTimeoutUs = 10'000'000;

// Why a wait ended before FFmpeg had its answer.
enum InputEnd : int32_t {
  kInputWaiting = 0,   // none did: every call may take its time-out
  kInputTimedOut = 1,  // the time-out passed
  kInputAborted = 2,   // the owner asked for the end
};

// Plain data, so that a record made with av_mallocz can hold one. Armed and asked on the thread
// that calls FFmpeg; only pfnAborted looks across threads, and it must not block.
struct InputDeadline {
  int64_t nTimeoutUs;                        // each blocking call's allowance
  int64_t nDeadlineUs;                       // on av_gettime_relative's clock
  bool (*pfnAborted)(const void* pContext);  // null: only the time-out ends a wait
  const void* pAbortContext;
  int32_t nEnd;  // an InputEnd: why a blocking call was cut short, once one was
};

// Starts the allowance of the next blocking call. A wait that was cut short stays so: FFmpeg's
// I/O keeps the error, and every later call on the input fails for that reason.
inline void ArmInputDeadline(InputDeadline* pDeadline) {
  pDeadline->nDeadlineUs = av_gettime_relative() + pDeadline->nTimeoutUs;
}

// FFmpeg's interrupt callback: non-zero ends the blocking call with AVERROR_EXIT.
inline int InputInterrupt(void* pContext) {
  auto* pDeadline = static_cast<InputDeadline*>(pContext);
  if (pDeadline->pfnAborted != nullptr && pDeadline->pfnAborted(pDeadline->pAbortContext)) {
    pDeadline->nEnd = kInputAborted;
  } else if (av_gettime_relative() > pDeadline->nDeadlineUs) {
    pDeadline->nEnd = kInputTimedOut;
  }
  return pDeadline->nEnd != kInputWaiting ? 1 : 0;
}

inline AVIOInterruptCB InputInterruptCallback(InputDeadline* pDeadline) {
  return AVIOInterruptCB{&InputInterrupt, pDeadline};
}

}  // namespace corvexa::platform

#endif
