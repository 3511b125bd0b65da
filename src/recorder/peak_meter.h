// Peak measurement: the level meter's values for every captured buffer, and the per-channel
// levels that a host reads through apiAudioRecorderGetLevels.
#ifndef CORVEXA_RECORDER_PEAK_METER_H
#define CORVEXA_RECORDER_PEAK_METER_H

#include <atomic>
#include <cstdint>

#include "corvexa.h"
#include "corvexa_ext.h"

class CCorvexaImp;

struct PeakReading {
  QuanPoint peaks;    // what the host is shown, also stored in m_QuanPoint
  int32_t nScanMax1;  // the first pair as the scan left it, before any fallback
  int32_t nScanMin1;
  bool bSquares = false;  // nSquares was measured (a silence rule was set)
  int64_t nSquares = 0;   // sum of the squares of every sample, a lone one after the frames too
};

// The levels of the latest measured buffer, by channel: written by the capture thread, read by
// any thread. The capture thread measures them only once a host has asked for them, so a host
// that never reads levels pays nothing for them. A sequence number, odd while the capture
// thread writes, gives every reader one buffer's values, never a mix of two.
class ChannelLevels {
 public:
  struct Buffer {
    int32_t nPeak[2];     // largest magnitude, 0 ... 32768
    int64_t nSquares[2];  // sum of the squares
    int64_t nFrames;
    int64_t nFullScale[2];  // samples at -32768 or 32767
  };

  bool Wanted() const { return m_bWanted.load(std::memory_order_relaxed) != 0; }
  // Capture thread only: the buffer's values, its full-scale samples added to the counts.
  void Publish(const Buffer& buffer);
  // Any thread: the latest values in dBFS; the first call switches the measurement on.
  CorvexaLevels Read();
  // The full-scale counts start again from 0 with the next buffer (a new recording).
  void RestartCounts() { m_bRestart.store(1, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> m_nSequence{0};
  std::atomic<int32_t> m_nPeak[2] = {0, 0};
  std::atomic<int64_t> m_nSquares[2] = {0, 0};
  std::atomic<int64_t> m_nFrames{0};
  std::atomic<int64_t> m_nClipped[2] = {0, 0};
  std::atomic<int64_t> m_nBuffer{0};
  std::atomic<int32_t> m_bWanted{0};
  std::atomic<int32_t> m_bRestart{0};
};

// The peaks of a buffer of nSize bytes, stored in the recorder's m_QuanPoint. With a notify
// callback the four values are the left channel's extremes in the first and the second half of
// the buffer; without one, those of the left and of the right channel. Each starts at 0. The
// same pass sums the squares when a silence rule is set and measures the levels when a host
// reads them.
PeakReading MeasurePeaks(CCorvexaImp& recorder, const int16_t* pPcm, uint32_t nSize);

#endif
