#include "timeline.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "report.h"

namespace pelmora {
namespace {

int64_t NsOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Clock::time_point TimeOf(int64_t nNs) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nNs)));
}

// The duration of nFrames frames, in ns, without overflow for days of frames.
int64_t FramesNs(uint64_t nFrames, int32_t nRate) {
  const auto nRateU = static_cast<uint64_t>(nRate);
  return static_cast<int64_t>(nFrames / nRateU * 1'000'000'000 +
                              nFrames % nRateU * 1'000'000'000 / nRateU);
}

// The frames in nNs ns, rounded to the nearest; negative for a negative duration.
int64_t NsFrames(int64_t nNs, int32_t nRate) {
  const int64_t nSeconds = nNs / 1'000'000'000;
  const int64_t nRest = nNs % 1'000'000'000;
  return nSeconds * nRate +
         (nRest * nRate + (nRest >= 0 ? 500'000'000 : -500'000'000)) / 1'000'000'000;
}

}  // namespace

void Feed::Allocate(Timeline& timeline, size_t nRingFrames) {
  m_pTimeline = &timeline;
  m_ring = std::make_unique<FrameRing>(nRingFrames);
}

bool Feed::PublishPending() {
  if (m_nPending == 0) return true;
  const uint64_t nIn = m_nGapsIn.load(std::memory_order_relaxed);
  if (nIn - m_nGapsOut.load(std::memory_order_acquire) == kGaps) return false;
  const uint64_t nAt = m_nWritten.load(std::memory_order_relaxed);
  m_gaps[nIn % kGaps] = Gap{nAt, m_nPending};
  m_nGapsIn.store(nIn + 1, std::memory_order_release);
  m_nWritten.store(nAt + m_nPending, std::memory_order_release);
  m_nPending = 0;
  return true;
}

void Feed::SetOrigin(Clock::time_point tEnd, uint64_t nEnd) {
  m_nOriginNs.store(NsOf(tEnd) - FramesNs(nEnd, m_pTimeline->Rate()), std::memory_order_release);
  m_bOriginSet = true;
}

void Feed::Write(const int16_t* pFrames, size_t nFrames, Clock::time_point tFirst) {
  if (nFrames == 0 || !m_pTimeline->Begun()) return;  // captured before the capture began
  const int32_t nRate = m_pTimeline->Rate();
  const uint64_t nEnd = m_nWritten.load(std::memory_order_relaxed) + m_nPending;
  // Silence already stood in for frames that did not come: what comes now begins anew.
  if (m_nTaken.load(std::memory_order_acquire) > nEnd) m_bNewRun = true;
  if (m_bNewRun) {
    const int64_t nOriginNs =
        m_bOriginSet ? m_nOriginNs.load(std::memory_order_relaxed) : m_pTimeline->StartNs();
    int64_t nAt = NsFrames(NsOf(tFirst) - nOriginNs, nRate);
    // A stream opened before the capture began whose first data comes within the patience for
    // it begins with the capture: its first frames only reached us late. Streams begin side by
    // side.
    if (m_bFirstRun && nAt > 0 &&
        nAt <= NsFrames(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(m_pTimeline->IdlePatience())
                       .count(),
                   nRate)) {
      nAt = 0;
    }
    if (nAt > static_cast<int64_t>(nEnd)) {
      // The stretch the device did not produce, as long as it lasted.
      m_nPending += static_cast<uint64_t>(nAt) - nEnd;
    } else if (m_bFirstRun && nAt < static_cast<int64_t>(nEnd)) {
      // Frames captured before the capture began are not part of it.
      const auto nBefore = std::min<uint64_t>(nFrames, nEnd - static_cast<uint64_t>(nAt));
      if (pFrames != nullptr) pFrames += nBefore * 2;
      nFrames -= nBefore;
      tFirst += std::chrono::duration_cast<Clock::duration>(
          std::chrono::nanoseconds(FramesNs(nBefore, nRate)));
      if (nFrames == 0) return;
    }
    // A run that would begin before the frames already there follows them instead.
    m_bNewRun = false;
    m_bFirstRun = false;
    m_bIdle.store(false, std::memory_order_release);
  }
  size_t nKept = 0;
  if (m_ring->Free() > 0) {
    if (!PublishPending() && m_ring->Free() >= m_nPending) {
      // No room to say where the silence is: it goes into the ring as frames.
      m_ring->Write(nullptr, m_nPending);
      m_nWritten.fetch_add(m_nPending, std::memory_order_relaxed);
      m_nPending = 0;
    }
    if (m_nPending == 0) nKept = m_ring->Write(pFrames, nFrames);
  }
  if (nKept < nFrames) {
    // The ring is full: the frames that do not fit become silence in their place.
    m_nPending += nFrames - nKept;
    m_nDropped.fetch_add(nFrames - nKept, std::memory_order_relaxed);
  }
  m_nWritten.store(m_nWritten.load(std::memory_order_relaxed) + nKept, std::memory_order_release);
  SetOrigin(tFirst + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::nanoseconds(FramesNs(nFrames, nRate))),
            m_nWritten.load(std::memory_order_relaxed) + m_nPending);
}

void Feed::Skip(size_t nFrames) {
  if (nFrames == 0 || !m_pTimeline->Begun()) return;
  m_nPending += nFrames;
  PublishPending();
}

void Feed::SetIdle(bool bIdle) {
  m_bIdle.store(bIdle, std::memory_order_release);
  m_pTimeline->Wake();
}

void Feed::BeginRun() {
  m_bNewRun = true;
}

void Feed::Restart(uint64_t nAt) {
  m_ring->Read(nullptr, m_ring->Available());
  m_nGapsOut.store(m_nGapsIn.load(std::memory_order_relaxed), std::memory_order_release);
  m_nGapDone = 0;
  m_nContent = nAt;
  m_nPending = 0;
  m_nWritten.store(nAt, std::memory_order_release);
  m_nTaken.store(nAt, std::memory_order_release);
  m_bNewRun = true;
  m_bFirstRun = false;
  m_bOriginSet = false;
  m_nOriginNs.store(0, std::memory_order_release);
  m_bIdle.store(true, std::memory_order_release);
}

size_t Feed::Held() const {
  const uint64_t nWritten = m_nWritten.load(std::memory_order_acquire);
  const uint64_t nTaken = m_nTaken.load(std::memory_order_acquire);
  return nWritten > nTaken ? static_cast<size_t>(nWritten - nTaken) : 0;
}

double Feed::Backlog(Clock::time_point now) const {
  const int64_t nOriginNs = m_nOriginNs.load(std::memory_order_acquire);
  if (nOriginNs == 0) return static_cast<double>(Held());
  const double fProduced =
      static_cast<double>(NsOf(now) - nOriginNs) * m_pTimeline->Rate() / 1'000'000'000.0;
  return fProduced - static_cast<double>(m_nTaken.load(std::memory_order_relaxed));
}

Clock::time_point Feed::Expected(size_t nFrames) const {
  int64_t nOriginNs = m_nOriginNs.load(std::memory_order_acquire);
  if (nOriginNs == 0) nOriginNs = m_pTimeline->StartNs();
  const uint64_t nEnd = m_nTaken.load(std::memory_order_relaxed) + nFrames;
  return TimeOf(nOriginNs + FramesNs(nEnd, m_pTimeline->Rate()));
}

Clock::time_point Feed::Due(size_t nFrames) const {
  const Clock::duration patience = m_bIdle.load(std::memory_order_acquire)
                                       ? m_pTimeline->IdlePatience()
                                       : m_pTimeline->LatePatience();
  return Expected(nFrames) + patience;
}

void Feed::Take(int16_t* pTo, size_t nFrames) {
  const uint64_t nTaken = m_nTaken.load(std::memory_order_relaxed);
  // The ring before the gaps: every frame seen was written after the gaps before it.
  size_t nAvailable = m_ring->Available();
  const uint64_t nGapsIn = m_nGapsIn.load(std::memory_order_acquire);
  uint64_t nGapsOut = m_nGapsOut.load(std::memory_order_relaxed);
  uint64_t nPos = nTaken;  // the timeline position of pTo's next frame
  size_t nDone = 0;
  uint64_t nLate = 0;
  uint64_t nSilence = 0;  // of gaps
  for (;;) {
    if (nGapsOut < nGapsIn && m_gaps[nGapsOut % kGaps].nAt <= m_nContent) {
      const Gap& gap = m_gaps[nGapsOut % kGaps];
      uint64_t nRun = gap.nFrames - m_nGapDone;
      if (m_nContent < nPos) {
        nRun = std::min(nRun, nPos - m_nContent);
      } else {
        if (nDone == nFrames) break;
        nRun = std::min<uint64_t>(nRun, nFrames - nDone);
        std::memset(pTo + nDone * kChannels, 0, nRun * kChannels * sizeof(int16_t));
        nDone += nRun;
        nPos += nRun;
        nSilence += nRun;
      }
      m_nContent += nRun;
      m_nGapDone += nRun;
      if (m_nGapDone == gap.nFrames) {
        m_nGapDone = 0;
        m_nGapsOut.store(++nGapsOut, std::memory_order_release);
      }
      continue;
    }
    uint64_t nRun = nAvailable;
    if (nGapsOut < nGapsIn) nRun = std::min(nRun, m_gaps[nGapsOut % kGaps].nAt - m_nContent);
    if (nRun == 0) break;
    if (m_nContent < nPos) {
      // Frames whose place was delivered as silence before they came.
      nRun = std::min(nRun, nPos - m_nContent);
      m_ring->Read(nullptr, nRun);
      nLate += nRun;
    } else {
      if (nDone == nFrames) break;
      nRun = std::min<uint64_t>(nRun, nFrames - nDone);
      m_ring->Read(pTo + nDone * kChannels, nRun);
      nDone += nRun;
      nPos += nRun;
    }
    nAvailable -= nRun;
    m_nContent += nRun;
  }
  if (nDone < nFrames) {
    std::memset(pTo + nDone * kChannels, 0, (nFrames - nDone) * kChannels * sizeof(int16_t));
    nSilence += nFrames - nDone;
  }
  if (nSilence > 0) m_nSilence.fetch_add(nSilence, std::memory_order_relaxed);
  if (nLate > 0) m_nLate.fetch_add(nLate, std::memory_order_relaxed);
  m_nTaken.store(nTaken + nFrames, std::memory_order_release);
}

void StreamLoss::Lose(Deliverer& deliverer, const char* szWhy) {
  if (m_bClaimed.exchange(true)) return;
  std::snprintf(m_szWhy, sizeof(m_szWhy), "%s", szWhy);
  m_bLost.store(true, std::memory_order_release);
  deliverer.Wakeup().Notify();
}

size_t Timeline::RingFrames() const {
  return static_cast<size_t>(Rate()) * kRingSeconds + m_deliverer.Frames();
}

void Timeline::Begin() {
  m_nStartNs.store(NsOf(Clock::now()), std::memory_order_release);
}

Clock::duration Timeline::IdlePatience() const {
  return m_deliverer.Period() + std::chrono::milliseconds(150);
}

Clock::duration Timeline::LatePatience() const {
  return m_deliverer.Period() + std::chrono::seconds(1);
}

void Timeline::SetLanes(Lane* pFirst, Lane* pSecond, bool bCorrectDrift) {
  m_pLanes[0] = pFirst;
  m_pLanes[1] = pSecond;
  m_nLanes = pSecond != nullptr ? 2 : 1;
  if (m_nLanes == 2) {
    m_first.assign(static_cast<size_t>(m_deliverer.Frames()) * kChannels, 0);
    m_second.assign(m_first.size(), 0);
    // Without its resampler (a line said why) the second lane is taken as it comes.
    if (bCorrectDrift) m_pDrift = DriftCorrector::Create(Rate(), m_deliverer.Frames());
  }
}

void Timeline::SetProcessor(Processor pProcess, void* pContext) {
  m_pProcess = pProcess;
  m_pProcessContext = pContext;
  m_far.assign(m_deliverer.Frames(), 0);
  m_near.assign(m_deliverer.Frames(), 0);
}

size_t Timeline::Needed(size_t i) const {
  return i == 1 && m_pDrift ? m_pDrift->Wanted(m_deliverer.Frames()) : m_deliverer.Frames();
}

bool Timeline::Ready() const {
  for (size_t i = 0; i < m_nLanes; ++i) {
    if (m_pLanes[i]->Held() < Needed(i)) return false;
  }
  return true;
}

void Timeline::WakeIfReady() {
  if (m_pPump == nullptr && Ready()) Wake();
}

void Timeline::WaitOnPump(Clock::time_point due, const StreamLoss& loss) {
  // The server hands a buffer over a little after the device produced its last frame: the
  // loop is left alone until shortly before then, so that the chunks the server sends in
  // between cost no wake-up, and watched from then on, so that the frames that complete the
  // buffer are placed by when they came.
  constexpr auto kWatchEarly = std::chrono::milliseconds(5);
  Clock::time_point expected = Clock::time_point::min();
  for (size_t i = 0; i < m_nLanes; ++i) {
    if (m_pLanes[i]->Held() < Needed(i)) {
      expected = std::max(expected, m_pLanes[i]->Expected(Needed(i)));
    }
  }
  const Clock::time_point watchFrom = std::min(expected - kWatchEarly, due);
  const Clock::time_point now = Clock::now();
  if (now < watchFrom && !m_pPump->Busy(now)) {
    m_deliverer.WaitUntil(watchFrom, [&] { return loss.Lost(); });
    m_pPump->Drain();
  } else {
    m_pPump->Await(due);
  }
}

void Timeline::PullSecond(int16_t* pTo, size_t nFrames) {
  // The microphone's frames for one buffer of the system sound's: the one place where the
  // second lane is taken on the first one's clock. Two devices run on clocks of their own; a
  // drift correction takes more or fewer of its frames here to keep the two lanes' fill steady.
  Lane& second = *m_pLanes[1];
  if (!m_pDrift) {
    second.Take(pTo, nFrames);
    return;
  }
  const Clock::time_point now = Clock::now();
  m_pDrift->Steer(m_pLanes[0]->Backlog(now), second.Backlog(now));
  // What the lane holds; where it holds nothing and its silence is due, that silence.
  auto read = [&](int16_t* pInto, size_t nWanted) {
    size_t nTaken = std::min(nWanted, second.Held());
    if (nTaken == 0 && now >= second.Due(nWanted)) nTaken = nWanted;
    if (nTaken > 0) second.Take(pInto, nTaken);
    return nTaken;
  };
  m_pDrift->Pull(read, pTo, nFrames);
}

void Timeline::Run(const StreamLoss& loss) {
  const size_t nFrames = m_deliverer.Frames();
  while (!m_deliverer.StopRequested()) {
    // What came while the host's callback held the thread.
    if (m_pPump != nullptr) m_pPump->Drain();
    // A buffer is taken once every lane holds it, or once silence is due where one does not.
    while (!m_deliverer.StopRequested() && !loss.Lost() && !Ready()) {
      Clock::time_point due = Clock::time_point::min();
      for (size_t i = 0; i < m_nLanes; ++i) {
        if (m_pLanes[i]->Held() < Needed(i)) due = std::max(due, m_pLanes[i]->Due(Needed(i)));
      }
      if (Clock::now() >= due) break;
      if (m_pPump != nullptr) {
        WaitOnPump(due, loss);
      } else {
        m_deliverer.WaitUntil(due, [&] { return loss.Lost() || Ready(); });
      }
    }
    if (m_deliverer.StopRequested()) break;
    if (loss.Lost()) {
      char line[320];
      std::snprintf(line, sizeof(line), "%s; capture ended", loss.Why());
      TheStatus().Event(PMC_EVENT_ENDED, line);
      break;
    }
    int16_t* pBuffer = m_deliverer.Buffer();
    if (m_nLanes == 1) {
      m_pLanes[0]->Take(pBuffer, nFrames);
    } else {
      m_pLanes[0]->Take(m_first.data(), nFrames);
      PullSecond(m_second.data(), nFrames);
      const int16_t* pFirst = m_first.data();
      const int16_t* pSecond = m_second.data();
      if (m_pProcess != nullptr) {
        for (size_t i = 0; i < nFrames; ++i) {
          m_far[i] = static_cast<int16_t>((pFirst[2 * i] + pFirst[2 * i + 1]) / 2);
          m_near[i] = static_cast<int16_t>((pSecond[2 * i] + pSecond[2 * i + 1]) / 2);
        }
        m_pProcess(m_pProcessContext, m_far.data(), m_near.data(), nFrames);
        for (size_t i = 0; i < nFrames; ++i) {
          pBuffer[2 * i] = m_far[i];
          pBuffer[2 * i + 1] = m_near[i];
        }
      } else {
        for (size_t i = 0; i < nFrames * kChannels; i += kChannels) {
          pBuffer[i] = static_cast<int16_t>((pFirst[i] + pFirst[i + 1]) / 2);
          pBuffer[i + 1] = static_cast<int16_t>((pSecond[i] + pSecond[i + 1]) / 2);
        }
      }
    }
    for (size_t i = 0; i < m_nLanes; ++i) {
      const Lane& lane = *m_pLanes[i];
      TheStatus().Count(lane.nSource, lane.Silence(), lane.Dropped(), Rate());
    }
    if (!m_deliverer.Deliver()) break;
  }
  for (size_t i = 0; i < m_nLanes; ++i) {
    const Lane& lane = *m_pLanes[i];
    const auto nRate = static_cast<uint64_t>(Rate());
    if (const uint64_t nDropped = lane.Dropped(); nDropped > 0) {
      Report(
          "%llu ms of %s were lost while the host held the capture; silence "
          "took their place",
          static_cast<unsigned long long>(nDropped * 1000 / nRate), lane.szRole);
    }
    if (const uint64_t nLate = lane.Late(); nLate > 0) {
      Report(
          "%llu ms of %s came after silence had taken their place and were "
          "left out",
          static_cast<unsigned long long>(nLate * 1000 / nRate), lane.szRole);
    }
  }
}

}  // namespace pelmora
