// The capture side of a device backend whose streams are filled by threads of their own: one ring
// per stream, and the loop on the capture thread that takes one buffer from each ring, folds the
// two sources of option 3 into the left and right channels and keeps them aligned. The loop
// keeps to the clock: a stream with nothing to give (a loopback while nothing plays) becomes
// silence, on time.
#ifndef PELMORA_RING_STREAMS_H
#define PELMORA_RING_STREAMS_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture.h"
#include "frame_ring.h"

namespace pelmora {

struct RingStream {
  const char* szRole = "";  // "system sound" or "microphone", for the lines on standard error
  std::unique_ptr<FrameRing> ring;
  std::atomic<bool> bFlowing{false};  // the first data arrived
  // Capture thread only: frames already replaced by silence whose late data is still to come.
  size_t nDebt = 0;
  std::vector<int16_t> scratch;  // one buffer, for folding

  // Sizes the ring for nRingFrames and the scratch for one buffer of the deliverer.
  void Allocate(size_t nRingFrames, const Deliverer& deliverer);
  // The writer thread: frames arrived (null: that many frames of silence).
  void Arrive(Deliverer& deliverer, const int16_t* pFrames, size_t nFrames);
};

// Why capture ends, set once by a backend thread and read by the capture thread.
class StreamLoss {
 public:
  void Lose(Deliverer& deliverer, const char* szWhy);
  bool Lost() const { return m_bLost.load(std::memory_order_acquire); }
  const char* Why() const { return m_szWhy; }

 private:
  std::atomic<bool> m_bLost{false};
  std::atomic<bool> m_bClaimed{false};
  char m_szWhy[256] = {};  // written before m_bLost is set
};

class EchoCanceller;

// Delivers buffers from the streams (one, or two in channel order: system sound, microphone)
// until deliveries must stop or a loss is reported. With pEcho, the microphone's echo of the
// system sound is cancelled as the two are folded.
void RunRingStreams(Deliverer& deliverer, RingStream* const* pStreams, size_t nStreams,
                    const StreamLoss& loss, EchoCanceller* pEcho = nullptr);

}  // namespace pelmora

#endif
