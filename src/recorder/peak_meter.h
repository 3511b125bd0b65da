// Peak measurement: the level meter's values for every captured buffer.
#ifndef CORVEXA_RECORDER_PEAK_METER_H
#define CORVEXA_RECORDER_PEAK_METER_H

#include <cstdint>

#include "corvexa.h"

class CCorvexaImp;

struct PeakReading {
  QuanPoint peaks;    // what the host is shown, also stored in m_QuanPoint
  int32_t nScanMax1;  // the first pair as the scan left it, before any fallback
  int32_t nScanMin1;
};

PeakReading MeasurePeaks(CCorvexaImp& recorder, const int16_t* pPcm, uint32_t nSize);

#endif
