#include "recorder/peak_meter.h"

#include "recorder/corvexa_imp.h"

PeakReading MeasurePeaks(CCorvexaImp& recorder, const int16_t* /*pPcm*/, uint32_t /*nSize*/) {
  const PeakReading reading{};
  recorder.m_QuanPoint.Store(reading.peaks);
  return reading;
}
