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

  // Writer: appends frames (silence when pFrames is null); what does not fit is dropped and
  // counted. Answers the frames kept.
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
    if (nKept < nFrames) m_nDropped.fetch_add(nFrames - nKept, std::memory_order_relaxed);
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

  // Frames the writer could not keep since the ring was made.
  uint64_t Dropped() const { return m_nDropped.load(std::memory_order_relaxed); }

 private:
  const size_t m_nCapacity;
  std::vector<int16_t> m_samples;
  std::atomic<uint64_t> m_nWritten{0};
  std::atomic<uint64_t> m_nRead{0};
  std::atomic<uint64_t> m_nDropped{0};
};

// The capture thread's side of a stream's ring: takes one buffer at a time and keeps the
// stream where the clock is when its data comes late.
class BufferTaker {
 public:
  explicit BufferTaker(size_t nFrames) : m_nFrames(nFrames) {}

  // Frames the next Take wants in the ring. Either thread may ask: the writer wakes the reader
  // once they are there.
  size_t Wanted() const { return m_nFrames.load(std::memory_order_acquire); }

  // Fills pTo with nFrames frames, silence where the ring has none.
  void Take(FrameRing& ring, int16_t* pTo, size_t nFrames) {
    // Late data of a stretch that was already delivered as silence is left out, from what the
    // ring holds beyond this buffer: a stream that hands its data over a buffer at a time never
    // has more, and skipping into this buffer would leave it short again, buffer after buffer.
    const size_t nHeld = ring.Available();
    if (m_nDebt > 0 && nHeld > nFrames) {
      m_nDebt -= ring.Read(nullptr, std::min(m_nDebt, nHeld - nFrames));
    }
    const size_t nGot = ring.Read(pTo, nFrames);
    if (nGot < nFrames) {
      std::memset(pTo + nGot * 2, 0, (nFrames - nGot) * 2 * sizeof(int16_t));
      // A stream that sent part of a buffer is late and its rest will come; one that sent
      // nothing has stopped, and what it sends next is new. At most one buffer is owed.
      m_nDebt = nGot == 0 ? 0 : std::min(nFrames, m_nDebt + (nFrames - nGot));
    }
  }

  // Forgets what is owed (a stream that begins anew), for buffers of nFrames.
  void Reset(size_t nFrames) {
    m_nDebt = 0;
    m_nFrames.store(nFrames, std::memory_order_release);
  }

 private:
  size_t m_nDebt = 0;  // reader only: frames delivered as silence whose data is still to come
  std::atomic<size_t> m_nFrames;
};

}  // namespace pelmora

#endif
