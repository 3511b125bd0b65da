// A ring of stereo 16-bit frames between one writer thread and one reader thread, allocated
// once: writing and reading never allocate or lock.
#ifndef PELMORA_FRAME_RING_H
#define PELMORA_FRAME_RING_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pelmora {

class FrameRing {
 public:
  explicit FrameRing(size_t nCapacityFrames)
      : m_nCapacity(nCapacityFrames), m_samples(nCapacityFrames * 2) {}

  size_t Capacity() const { return m_nCapacity; }
  // Frames written and not yet read. Either side may ask.
  size_t Available() const {
    return static_cast<size_t>(m_nWritten.load(std::memory_order_acquire) -
                               m_nRead.load(std::memory_order_acquire));
  }

  // Writer: frames it could append now.
  size_t Free() const {
    return m_nCapacity - static_cast<size_t>(m_nWritten.load(std::memory_order_relaxed) -
                                             m_nRead.load(std::memory_order_acquire));
  }
  // Writer: appends frames (silence when pFrames is null); what does not fit is left out.
  // Answers the frames kept.
  size_t Write(const int16_t* pFrames, size_t nFrames) {
    const uint64_t nWritten = m_nWritten.load(std::memory_order_relaxed);
    const size_t nFree =
        m_nCapacity - static_cast<size_t>(nWritten - m_nRead.load(std::memory_order_acquire));
    const size_t nKept = std::min(nFree, nFrames);
    size_t nDone = 0;
    while (nDone < nKept) {
      const size_t nAt = static_cast<size_t>((nWritten + nDone) % m_nCapacity);
      const size_t nRun = std::min(nKept - nDone, m_nCapacity - nAt);
      int16_t* pTo = m_samples.data() + nAt * 2;
      if (pFrames != nullptr) {
        std::memcpy(pTo, pFrames + nDone * 2, nRun * 2 * sizeof(int16_t));
      } else {
        std::memset(pTo, 0, nRun * 2 * sizeof(int16_t));
      }
      nDone += nRun;
    }
    m_nWritten.store(nWritten + nKept, std::memory_order_release);
    return nKept;
  }

  // Reader: moves up to nFrames frames into pTo (or discards them when pTo is null); answers
  // the frames taken.
  size_t Read(int16_t* pTo, size_t nFrames) {
    const uint64_t nRead = m_nRead.load(std::memory_order_relaxed);
    const size_t nTaken = std::min(Available(), nFrames);
    size_t nDone = 0;
    while (pTo != nullptr && nDone < nTaken) {
      const size_t nAt = static_cast<size_t>((nRead + nDone) % m_nCapacity);
      const size_t nRun = std::min(nTaken - nDone, m_nCapacity - nAt);
      std::memcpy(pTo + nDone * 2, m_samples.data() + nAt * 2, nRun * 2 * sizeof(int16_t));
      nDone += nRun;
    }
    m_nRead.store(nRead + nTaken, std::memory_order_release);
    return nTaken;
  }

 private:
  const size_t m_nCapacity;
  std::vector<int16_t> m_samples;
  std::atomic<uint64_t> m_nWritten{0};
  std::atomic<uint64_t> m_nRead{0};
};

}  // namespace pelmora

#endif
