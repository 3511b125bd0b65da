// The quiet pause and the silence rules: whether a buffer is recorded at all.
#ifndef CORVEXA_RECORDER_SILENCE_RULES_H
#define CORVEXA_RECORDER_SILENCE_RULES_H

#include <cstdint>

#include "recorder/peak_meter.h"

class CCorvexaImp;

enum class SilenceOutcome {
  kContinue,  // record the buffer
  kDrop,      // leave it out: not encoded, not timed, not notified
  kEnded,     // a stop notification was sent
};

SilenceOutcome EvaluateSilence(CCorvexaImp& recorder, const int16_t* pPcm, uint32_t nSize,
                               const PeakReading& reading);

#endif
