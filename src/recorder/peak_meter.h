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

// The peaks of a buffer of nSize bytes, stored in the recorder's m_QuanPoint. With a notify
// callback the four values are the left channel's extremes in the first and the second half of
// the buffer; without one, those of the left and of the right channel. Each starts at 0.
PeakReading MeasurePeaks(CCorvexaImp& recorder, const int16_t* pPcm, uint32_t nSize);

// The scan alone, by halves of the left channel or by channel, before the fallback.
QuanPoint ScanPeaks(const int16_t* pPcm, uint32_t nSize, bool bHalves);
// The fallback for a buffer without a positive sample: the extremes of every sample, both
// channels, in both pairs.
QuanPoint FallbackPeaks(const int16_t* pPcm, uint32_t nSize);

#endif
