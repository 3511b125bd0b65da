/*
 * Scans each captured 16-bit stereo buffer once for its extremes and, when needed, its sums of
 * squares. MeasurePeaks stores the four peak values in the recorder, returns them with the raw
 * scan result, and hands per-channel figures to ChannelLevels if a host has asked for them.
 * Publish writes those figures under a sequence number; Read copies them from another thread,
 * retries until the copy belongs to one buffer, and only then converts to decibels, which keeps
 * the logarithms off the capture thread.
 */
#include "recorder/peak_meter.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "recorder/corvexa_imp.h"
#include "recorder/pcm_kernels.h"

namespace {

constexpr double kFullScale = 32768.0;
constexpr double kSilenceDb = -200.0;

// Maxima, minima and sums combine without loss, so the result equals one pass over both stretches.
pcm::FrameMeasure Merged(const pcm::FrameMeasure& a, const pcm::FrameMeasure& b) {
  pcm::FrameMeasure m;
  m.extremes.nMaxLeft = std::max(a.extremes.nMaxLeft, b.extremes.nMaxLeft);
  m.extremes.nMinLeft = std::min(a.extremes.nMinLeft, b.extremes.nMinLeft);
  m.extremes.nMaxRight = std::max(a.extremes.nMaxRight, b.extremes.nMaxRight);
  m.extremes.nMinRight = std::min(a.extremes.nMinRight, b.extremes.nMinRight);
  m.nSquares = a.nSquares + b.nSquares;
  m.nSquaresLeft = a.nSquaresLeft + b.nSquaresLeft;
  return m;
}

void PublishLevels(ChannelLevels& levels, const int16_t* pPcm, size_t nFrames,
                   const pcm::FrameMeasure& all) {
  const pcm::Extremes& e = all.extremes;
  ChannelLevels::Buffer buffer{};
  // The extremes start at 0, so neither operand is negative; a minimum of -32768 gives 32768.
  buffer.nPeak[0] = std::max(e.nMaxLeft, -e.nMinLeft);
  buffer.nPeak[1] = std::max(e.nMaxRight, -e.nMinRight);
  buffer.nSquares[0] = all.nSquaresLeft;
  // Right is the total less left, which holds only for a measurement made with kByChannel.
  buffer.nSquares[1] = all.nSquares - all.nSquaresLeft;
  buffer.nFrames = static_cast<int64_t>(nFrames);
  // Counted only in a buffer whose extremes reached full scale: most buffers never do.
  if (e.nMaxLeft == 32767 || e.nMinLeft == -32768 || e.nMaxRight == 32767 ||
      e.nMinRight == -32768) {
    const pcm::FullScaleCount count = pcm::CountFullScale(pPcm, nFrames);
    buffer.nFullScale[0] = count.nLeft;
    buffer.nFullScale[1] = count.nRight;
  }
  levels.Publish(buffer);
}

double PeakDb(int32_t nPeak) {
  // Zero is caught first because its logarithm is minus infinity. A peak of 16384 is half of full
  // scale: 20 × log10(0.5), about -6.0 dB.
  return nPeak == 0 ? kSilenceDb : std::max(kSilenceDb, 20.0 * std::log10(nPeak / kFullScale));
}

double RmsDb(int64_t nSquares, int64_t nFrames) {
  if (nSquares == 0 || nFrames == 0) return kSilenceDb;
  const double mean = static_cast<double>(nSquares) / static_cast<double>(nFrames);
  // The mean is already a square, hence the factor 10 and the squared reference. A constant 16384
  // again gives about -6.0 dB, so peak and RMS share one scale.
  return std::max(kSilenceDb, 10.0 * std::log10(mean / (kFullScale * kFullScale)));
}

}  // namespace

void ChannelLevels::Publish(const Buffer& buffer) {
  // The exchange takes the request and clears it in one step, so a single buffer starts the counts
  // from 0 and later ones add up again.
  const bool bRestart = m_bRestart.exchange(0, std::memory_order_relaxed) != 0;
  // Odd while written; the acquire keeps the stores below after it, and each store's release
  // lets a reader that sees it also see the odd number.
  m_nSequence.fetch_add(1, std::memory_order_acquire);
  for (int c = 0; c < 2; ++c) {
    m_nPeak[c].store(buffer.nPeak[c], std::memory_order_release);
    m_nSquares[c].store(buffer.nSquares[c], std::memory_order_release);
    // A separate load and store are enough, since the capture thread is the sole writer.
    const int64_t nBefore = bRestart ? 0 : m_nClipped[c].load(std::memory_order_relaxed);
    m_nClipped[c].store(nBefore + buffer.nFullScale[c], std::memory_order_release);
  }
  m_nFrames.store(buffer.nFrames, std::memory_order_release);
  m_nBuffer.store(m_nBuffer.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  m_nSequence.fetch_add(1, std::memory_order_release);
}

CorvexaLevels ChannelLevels::Read() {
  // Until a buffer has been published, the values are still zero: the caller gets -200 dB and
  // buffer number 0.
  m_bWanted.store(1, std::memory_order_relaxed);
  while (true) {
    const uint32_t nSequence = m_nSequence.load(std::memory_order_acquire);
    if (nSequence % 2 == 0) {
      int32_t nPeak[2];
      int64_t nSquares[2];
      int64_t nClipped[2];
      for (int c = 0; c < 2; ++c) {
        nPeak[c] = m_nPeak[c].load(std::memory_order_acquire);
        nSquares[c] = m_nSquares[c].load(std::memory_order_acquire);
        nClipped[c] = m_nClipped[c].load(std::memory_order_acquire);
      }
      const int64_t nFrames = m_nFrames.load(std::memory_order_acquire);
      const int64_t nBuffer = m_nBuffer.load(std::memory_order_acquire);
      // An unchanged even number means no write overlapped the copy; otherwise the copy is thrown
      // away and taken again.
      if (m_nSequence.load(std::memory_order_relaxed) == nSequence) {
        // A restart still waiting for its buffer already reads as 0 here, so old counts don't show
        // in the new recording.
        const bool bRestarted = m_bRestart.load(std::memory_order_relaxed) != 0;
        CorvexaLevels levels{};
        for (int c = 0; c < 2; ++c) {
          levels.dbPeak[c] = PeakDb(nPeak[c]);
          levels.dbRms[c] = RmsDb(nSquares[c], nFrames);
          levels.nClipped[c] = bRestarted ? 0 : nClipped[c];
        }
        levels.nBuffer = nBuffer;
        return levels;
      }
    }
    // The capture thread is between the two increments, a few stores long.
    std::this_thread::yield();
  }
}

PeakReading MeasurePeaks(CCorvexaImp& recorder, const int16_t* pPcm, uint32_t nSize) {
  // Read once: the kind of squares measured and the decision to publish at the end must agree,
  // even if a host first asks midway.
  const bool bLevels = recorder.m_Levels.Wanted();
  const bool bSquares = recorder.m_nSlienceAction.load(std::memory_order_relaxed) > 0;
  // kByChannel comes first because it also yields the total that the silence rule needs.
  const pcm::Squares squares = bLevels    ? pcm::Squares::kByChannel
                               : bSquares ? pcm::Squares::kTotal
                                          : pcm::Squares::kNone;
  const size_t nFrames = nSize / 4;
  pcm::FrameMeasure all;
  QuanPoint peaks{};
  if (recorder.m_pCBNotify != nullptr) {
    // The left channel only: the first half (one frame more for an odd count), then the rest.
    const size_t nFirst = nFrames - nFrames / 2;
    const pcm::FrameMeasure first = pcm::MeasureFrames(pPcm, nFirst, squares);
    const pcm::FrameMeasure second =
        pcm::MeasureFrames(pPcm + 2 * nFirst, nFrames - nFirst, squares);
    peaks = QuanPoint{first.extremes.nMaxLeft, first.extremes.nMinLeft, second.extremes.nMaxLeft,
                      second.extremes.nMinLeft};
    all = Merged(first, second);
  } else {
    all = pcm::MeasureFrames(pPcm, nFrames, squares);
    peaks = QuanPoint{all.extremes.nMaxLeft, all.extremes.nMinLeft, all.extremes.nMaxRight,
                      all.extremes.nMinRight};
  }
  // The scan's first pair is copied before the fallback below can replace it; the quiet pause
  // judges by this pair.
  PeakReading reading{peaks, peaks.nMax1, peaks.nMin1};

  const size_t nSamples = nSize / 2;
  const bool bLone = nSamples % 2 != 0;
  const int32_t nLone = bLone ? pPcm[nSamples - 1] : 0;
  if (peaks.nMax1 == 0 && peaks.nMax2 == 0) {
    // No positive sample seen: every sample, both channels and a lone one after the last whole
    // frame, decides all four values.
    const int32_t nMax = std::max({all.extremes.nMaxLeft, all.extremes.nMaxRight, nLone});
    const int32_t nMin = std::min({all.extremes.nMinLeft, all.extremes.nMinRight, nLone});
    // With a callback, a left channel of zeros and a right one spanning -700 to 500 gives 500,
    // -700, 500, -700.
    reading.peaks = QuanPoint{nMax, nMin, nMax, nMin};
  }
  if (squares != pcm::Squares::kNone) {
    reading.bSquares = true;
    reading.nSquares = all.nSquares + int64_t{nLone} * nLone;
  }
  recorder.m_QuanPoint.Store(reading.peaks);
  // The lone sample belongs to no whole frame, so it counts in reading.nSquares but not in the
  // channel levels.
  if (bLevels) PublishLevels(recorder.m_Levels, pPcm, nFrames, all);
  return reading;
}
