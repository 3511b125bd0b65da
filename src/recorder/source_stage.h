// Source routing, gains, mixing with the background and the limiter, in place.
#ifndef CORVEXA_RECORDER_SOURCE_STAGE_H
#define CORVEXA_RECORDER_SOURCE_STAGE_H

#include <cstdint>

class CCorvexaImp;

// pBackground is null or holds nSize bytes of background PCM.
void ApplySourceStage(CCorvexaImp& recorder, int16_t* pPcm, uint32_t nSize,
                      const int16_t* pBackground);

#endif
