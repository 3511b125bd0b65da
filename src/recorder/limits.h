// Recording limits and the roll-over into a new file.
#ifndef CORVEXA_RECORDER_LIMITS_H
#define CORVEXA_RECORDER_LIMITS_H

#include <cstdint>

#include "corvexa.h"

class CCorvexaImp;

enum class LimitOutcome {
  kWithinLimits,  // the frame notifies the buffer
  kHandled,       // rolled over or sent a stop notification
};

LimitOutcome CheckLimits(CCorvexaImp& recorder, const QuanPoint& peaks);

#endif
