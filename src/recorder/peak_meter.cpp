#include "recorder/peak_meter.h"

#include <algorithm>

#include "recorder/corvexa_imp.h"
#include "recorder/pcm_kernels.h"

QuanPoint ScanPeaks(const int16_t* pPcm, uint32_t nSize, bool bHalves) {
  const size_t nFrames = nSize / 4;
  QuanPoint peaks{};
  if (bHalves) {
    // The left channel only: the first half (one frame more for an odd count), then the rest.
    const size_t nFirst = nFrames - nFrames / 2;
    const pcm::Extremes first = pcm::FrameExtremes(pPcm, nFirst);
    const pcm::Extremes second = pcm::FrameExtremes(pPcm + 2 * nFirst, nFrames - nFirst);
    peaks = QuanPoint{first.nMaxLeft, first.nMinLeft, second.nMaxLeft, second.nMinLeft};
  } else {
    const pcm::Extremes all = pcm::FrameExtremes(pPcm, nFrames);
    peaks = QuanPoint{all.nMaxLeft, all.nMinLeft, all.nMaxRight, all.nMinRight};
  }
  return peaks;
}

QuanPoint FallbackPeaks(const int16_t* pPcm, uint32_t nSize) {
  const size_t nSamples = nSize / 2;
  const pcm::Extremes all = pcm::FrameExtremes(pPcm, nSamples / 2);
  int32_t nMax = std::max(all.nMaxLeft, all.nMaxRight);
  int32_t nMin = std::min(all.nMinLeft, all.nMinRight);
  if (nSamples % 2 != 0) {
    // A lone sample after the last whole frame counts too.
    nMax = std::max<int32_t>(nMax, pPcm[nSamples - 1]);
    nMin = std::min<int32_t>(nMin, pPcm[nSamples - 1]);
  }
  return QuanPoint{nMax, nMin, nMax, nMin};
}

PeakReading MeasurePeaks(CCorvexaImp& recorder, const int16_t* pPcm, uint32_t nSize) {
  const QuanPoint scanned = ScanPeaks(pPcm, nSize, recorder.m_pCBNotify != nullptr);
  PeakReading reading{scanned, scanned.nMax1, scanned.nMin1};
  // No positive sample seen: the whole buffer, both channels, decides all four values.
  if (scanned.nMax1 == 0 && scanned.nMax2 == 0) reading.peaks = FallbackPeaks(pPcm, nSize);
  recorder.m_QuanPoint.Store(reading.peaks);
  return reading;
}
