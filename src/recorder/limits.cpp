#include "recorder/limits.h"

#include "recorder/corvexa_imp.h"

LimitOutcome CheckLimits(CCorvexaImp& /*recorder*/, const QuanPoint& /*peaks*/) {
  return LimitOutcome::kWithinLimits;
}
