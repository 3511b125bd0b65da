#include "recorder/silence_rules.h"

#include "recorder/corvexa_imp.h"

SilenceOutcome EvaluateSilence(CCorvexaImp& /*recorder*/, const int16_t* /*pPcm*/,
                               uint32_t /*nSize*/, const PeakReading& /*reading*/) {
  return SilenceOutcome::kContinue;
}
