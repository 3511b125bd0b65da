#include "ring_streams.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "echo_canceller.h"
#include "report.h"

namespace pelmora {
namespace {

bool Ready(RingStream* const* pStreams, size_t nStreams, size_t nFrames) {
  for (size_t i = 0; i < nStreams; ++i) {
    if (pStreams[i]->ring->Available() < nFrames + pStreams[i]->nDebt) return false;
  }
  return true;
}

// Fills pTo with nFrames frames of the stream, silence where it has none.
void Take(RingStream& stream, int16_t* pTo, size_t nFrames) {
  // Late data of a stretch that was already delivered as silence is left out, so the stream
  // stays where the clock is.
  if (stream.nDebt > 0) stream.nDebt -= stream.ring->Read(nullptr, stream.nDebt);
  const size_t nGot = stream.ring->Read(pTo, nFrames);
  if (nGot == nFrames) return;
  std::memset(pTo + nGot * kChannels, 0, (nFrames - nGot) * kChannels * sizeof(int16_t));
  // A stream that sent part of a buffer is late and its rest will come; one that sent nothing
  // has stopped, and what it sends next is new. At most one buffer is owed.
  stream.nDebt = nGot == 0 ? 0 : std::min(nFrames, stream.nDebt + (nFrames - nGot));
}

}  // namespace

void RingStream::Allocate(size_t nRingFrames, const Deliverer& deliverer) {
  ring = std::make_unique<FrameRing>(nRingFrames);
  scratch.assign(static_cast<size_t>(deliverer.Frames()) * kChannels, 0);
}

void RingStream::Arrive(Deliverer& deliverer, const int16_t* pFrames, size_t nFrames) {
  ring->Write(pFrames, nFrames);
  bFlowing.store(true, std::memory_order_release);
  deliverer.Wakeup().Notify();
}

void StreamLoss::Lose(Deliverer& deliverer, const char* szWhy) {
  if (m_bClaimed.exchange(true)) return;
  std::snprintf(m_szWhy, sizeof(m_szWhy), "%s", szWhy);
  m_bLost.store(true, std::memory_order_release);
  deliverer.Wakeup().Notify();
}

void RunRingStreams(Deliverer& deliverer, RingStream* const* pStreams, size_t nStreams,
                    const StreamLoss& loss, EchoCanceller* pEcho) {
  const size_t nFrames = deliverer.Frames();
  const Clock::duration period = deliverer.Period();
  const Clock::duration slack = period / 2;

  // The streams start apart: both begin with what arrives once each has started. One that
  // has not started within a buffer's time begins as silence, so the first buffer is on time.
  deliverer.WaitUntil(Clock::now() + period + slack, [&] {
    if (loss.Lost()) return true;
    for (size_t i = 0; i < nStreams; ++i) {
      if (!pStreams[i]->bFlowing.load(std::memory_order_acquire)) return false;
    }
    return true;
  });
  for (size_t i = 0; i < nStreams; ++i)
    pStreams[i]->ring->Read(nullptr, pStreams[i]->ring->Available());

  Clock::time_point deadline = Clock::now() + period + slack;
  while (!deliverer.StopRequested()) {
    const bool bReady = deliverer.WaitUntil(
        deadline, [&] { return loss.Lost() || Ready(pStreams, nStreams, nFrames); });
    if (deliverer.StopRequested()) break;
    if (loss.Lost()) {
      Report("%s; capture ended", loss.Why());
      break;
    }
    // On time with data, the next buffer is due a period after this one; without, the
    // silence keeps to the clock.
    deadline = bReady ? Clock::now() + period + slack : deadline + period;

    int16_t* pBuffer = deliverer.Buffer();
    if (nStreams == 1) {
      Take(*pStreams[0], pBuffer, nFrames);
    } else {
      RingStream& system = *pStreams[0];
      RingStream& microphone = *pStreams[1];
      Take(system, system.scratch.data(), nFrames);
      Take(microphone, microphone.scratch.data(), nFrames);
      const int16_t* pSystem = system.scratch.data();
      const int16_t* pMicrophone = microphone.scratch.data();
      for (size_t i = 0; i < nFrames * kChannels; i += kChannels) {
        pBuffer[i] = static_cast<int16_t>((pSystem[i] + pSystem[i + 1]) / 2);
        pBuffer[i + 1] = static_cast<int16_t>((pMicrophone[i] + pMicrophone[i + 1]) / 2);
      }
      if (pEcho != nullptr) {
        // Folded, the two are mono side by side: the canceller takes them as they lie.
        int16_t* pFar = system.scratch.data();
        int16_t* pNear = microphone.scratch.data();
        for (size_t i = 0; i < nFrames; ++i) {
          pFar[i] = pBuffer[2 * i];
          pNear[i] = pBuffer[2 * i + 1];
        }
        pEcho->Process(pFar, pNear, nFrames);
        for (size_t i = 0; i < nFrames; ++i) pBuffer[2 * i + 1] = pNear[i];
      }
      // Two devices on clocks of their own drift apart; past two buffers the one ahead skips
      // forward to stay beside the other.
      const size_t nSystem = system.ring->Available();
      const size_t nMicrophone = microphone.ring->Available();
      if (nSystem > nMicrophone + 2 * nFrames) system.ring->Read(nullptr, nSystem - nMicrophone);
      if (nMicrophone > nSystem + 2 * nFrames) {
        microphone.ring->Read(nullptr, nMicrophone - nSystem);
      }
    }
    if (!deliverer.Deliver()) break;
  }
  for (size_t i = 0; i < nStreams; ++i) {
    if (const uint64_t nDropped = pStreams[i]->ring->Dropped(); nDropped > 0) {
      Report("%llu ms of %s were lost while the host held the capture",
             static_cast<unsigned long long>(nDropped * 1000 /
                                             static_cast<uint64_t>(deliverer.SampleRate())),
             pStreams[i]->szRole);
    }
  }
}

}  // namespace pelmora
