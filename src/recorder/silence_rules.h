// The quiet pause and the silence rules: whether a buffer is recorded at all.
#ifndef CORVEXA_RECORDER_SILENCE_RULES_H
#define CORVEXA_RECORDER_SILENCE_RULES_H

#include <atomic>
#include <cstdint>

#include "recorder/peak_meter.h"

class CCorvexaImp;

// Quiet time counted by the quiet pause, in milliseconds. One count for the process: the
// capture library serves one stream at a time, and every recorder's buffers add to it or clear
// it.
extern std::atomic<int64_t> g_nPauseSlienceElapsed;

enum class SilenceOutcome {
  kContinue,  // record the buffer
  kDrop,      // leave it out: not encoded, not timed, not notified
  kEnded,     // a stop notification was sent
};

// Runs on the capture thread for every buffer past the state dispatch, on the PCM as captured.
// The new-file rule may roll over to a new file from here.
SilenceOutcome EvaluateSilence(CCorvexaImp& recorder, const int16_t* pPcm, uint32_t nSize,
                               const PeakReading& reading);

// The level of a buffer of nSize bytes: 10 × log10(sum of squares ÷ nSize); minus infinity for
// silence, not a number for an empty buffer.
double BufferLevelDb(const int16_t* pPcm, uint32_t nSize);
// The same level from the sum of the squares.
double LevelDb(int64_t nSquares, uint32_t nSize);

#endif
