// The one timeline of a live capture. Every device backend (PulseAudio's device streams and
// applications' streams, WASAPI's endpoints) only feeds it: frames as the device produced them,
// with when the device produced them, and word of a stretch the device did not produce. The
// capture thread takes one buffer at a time from it and hands it to the host.
//
// A feed's frames follow each other as the device counted them, whenever they reach us: data
// that comes late (a starved process, a host that holds the capture thread) is late, never lost,
// and the backlog is delivered at once. Silence stands in only where the device produced
// nothing: a hole it reported, a stream that is suspended, gone or not yet started, or data that
// stays away for longer than any scheduling delay. Frames that follow such a stretch begin a new
// run, placed by when they were captured, so the stretch is as long as it really was, and no
// frame is skipped after it. Rings of several seconds keep everything while the host's callback
// holds the capture thread; past them the frames that did not fit become silence in their place,
// counted, so the timeline keeps its length.
#ifndef PELMORA_TIMELINE_H
#define PELMORA_TIMELINE_H

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture.h"
#include "drift_corrector.h"
#include "frame_ring.h"

namespace pelmora {

// How long the rings hold: how long the host's callback may hold the capture thread.
inline constexpr int kRingSeconds = 5;

class Timeline;

// One stream of one device into the timeline: written by one backend thread at a time, read by
// the capture thread.
class Feed {
 public:
  Feed() = default;
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // Sized once, before any thread uses it.
  void Allocate(Timeline& timeline, size_t nRingFrames);

  // The writer. Frames the device produced, the first of them captured at tFirst (null: that
  // many frames of silence the device produced, such as a packet it flagged silent).
  void Write(const int16_t* pFrames, size_t nFrames, Clock::time_point tFirst);
  // Frames the device said it did not produce, where the next ones would be (a hole, a
  // discontinuity of known length).
  void Skip(size_t nFrames);
  // The device produces nothing from now on (suspended, gone, being reopened: silence stands in
  // on time), or it produces again. Frames it sent before it said so still follow.
  void SetIdle(bool bIdle);
  // The next frames begin a new run, placed by when they were captured (a stream opened anew,
  // a device resumed).
  void BeginRun();
  // A stream that joins a running capture (an application's): it begins at timeline position
  // nAt, where the capture is. Only while the reader leaves the feed alone.
  void Restart(uint64_t nAt);

  // The reader. Frames it may take now without silence.
  size_t Held() const;
  // Frames the device has produced by now, by the time of its latest frames, that are not yet
  // taken: unlike Held, it grows with the device's clock between two handovers.
  double Backlog(Clock::time_point now) const;
  // When the device will have produced the next nFrames, by the time of its latest frames.
  Clock::time_point Expected(size_t nFrames) const;
  // When silence may stand in for the frames of the next nFrames that are not held.
  Clock::time_point Due(size_t nFrames) const;
  // The next nFrames frames into pTo: what the device produced, silence where it did not.
  void Take(int16_t* pTo, size_t nFrames);

  // Frames that did not fit the ring (the host held the capture too long); silence took their
  // place.
  uint64_t Dropped() const { return m_nDropped.load(std::memory_order_relaxed); }
  // Frames delivered as silence because the device produced nothing there.
  uint64_t Silence() const {
    const uint64_t nSilence = m_nSilence.load(std::memory_order_relaxed);
    const uint64_t nDropped = Dropped();
    return nSilence > nDropped ? nSilence - nDropped : 0;
  }
  // Frames that came after silence had been delivered in their place, and were left out.
  uint64_t Late() const { return m_nLate.load(std::memory_order_relaxed); }

 private:
  struct Gap {
    uint64_t nAt = 0;  // the timeline position where the silence begins
    uint64_t nFrames = 0;
  };
  static constexpr size_t kGaps = 64;

  // Writer: publishes the pending silence before the frames after it; false when the queue of
  // gaps is full.
  bool PublishPending();
  void SetOrigin(Clock::time_point tEnd, uint64_t nEnd);

  Timeline* m_pTimeline = nullptr;
  std::unique_ptr<FrameRing> m_ring;

  // Written by the writer, read by both.
  std::atomic<uint64_t> m_nWritten{0};  // timeline frames published: frames and gaps
  // The time of timeline position 0 by the latest frames (ns of Clock); the reader places its
  // silence by it, the writer a new run.
  std::atomic<int64_t> m_nOriginNs{0};
  std::atomic<bool> m_bIdle{true};
  std::array<Gap, kGaps> m_gaps;
  std::atomic<uint64_t> m_nGapsIn{0};
  std::atomic<uint64_t> m_nGapsOut{0};
  std::atomic<uint64_t> m_nDropped{0};

  // Writer only.
  uint64_t m_nPending = 0;    // silence after m_nWritten, not yet published
  bool m_bNewRun = true;      // the next frames are placed by their time
  bool m_bFirstRun = true;    // frames from before the capture began are left out
  bool m_bOriginSet = false;  // m_nOriginNs holds this feed's own time

  // Written by the reader, read by both.
  std::atomic<uint64_t> m_nTaken{0};    // timeline frames delivered
  std::atomic<uint64_t> m_nSilence{0};  // delivered: gaps, and where frames had not come
  std::atomic<uint64_t> m_nLate{0};
  // Reader only: the timeline position of the next frame or gap it has not taken; behind
  // m_nTaken after silence stood in for frames that had not come.
  uint64_t m_nContent = 0;
  uint64_t m_nGapDone = 0;  // frames of the front gap already taken
};

// The frames of one channel group: a device stream's feed, or the mix of an application's
// streams.
class Lane {
 public:
  // nSourceIn: PMC_SOURCE_SYSTEM_SOUND or PMC_SOURCE_MICROPHONE.
  explicit Lane(int nSourceIn)
      : nSource(nSourceIn),
        szRole(nSourceIn == PMC_SOURCE_MICROPHONE ? "microphone" : "system sound") {}
  virtual ~Lane() = default;
  virtual size_t Held() const = 0;
  virtual double Backlog(Clock::time_point) const { return static_cast<double>(Held()); }
  virtual Clock::time_point Expected(size_t nFrames) const = 0;
  virtual Clock::time_point Due(size_t nFrames) const = 0;
  virtual void Take(int16_t* pTo, size_t nFrames) = 0;
  // As the feed's of the same names, for all of the lane's feeds.
  virtual uint64_t Dropped() const = 0;
  virtual uint64_t Silence() const = 0;
  virtual uint64_t Late() const = 0;

  const int nSource;
  const char* const szRole;  // "system sound" or "microphone", for the lines on standard error
};

// A lane of one feed.
class FeedLane final : public Lane {
 public:
  FeedLane(int nSourceIn, Feed& feed) : Lane(nSourceIn), m_feed(feed) {}
  size_t Held() const override { return m_feed.Held(); }
  double Backlog(Clock::time_point now) const override { return m_feed.Backlog(now); }
  Clock::time_point Expected(size_t nFrames) const override { return m_feed.Expected(nFrames); }
  Clock::time_point Due(size_t nFrames) const override { return m_feed.Due(nFrames); }
  void Take(int16_t* pTo, size_t nFrames) override { m_feed.Take(pTo, nFrames); }
  uint64_t Dropped() const override { return m_feed.Dropped(); }
  uint64_t Silence() const override { return m_feed.Silence(); }
  uint64_t Late() const override { return m_feed.Late(); }

 private:
  Feed& m_feed;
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

// A backend whose streams are fed on the capture thread itself, by an event loop that the
// timeline runs while it waits for a buffer. It sleeps until the buffer should be there without
// looking at the loop, then hands over what came.
class Pump {
 public:
  virtual ~Pump() = default;
  // Dispatches what arrived, without waiting.
  virtual void Drain() = 0;
  // Waits until something arrives, the signal of the deliverer is notified or the deadline
  // passes, and dispatches what came.
  virtual void Await(Clock::time_point deadline) = 0;
  // True while the loop has answers to wait for (a device or the server changed): the wait
  // watches the loop all through, so that each answer is taken as it comes.
  virtual bool Busy(Clock::time_point now) const = 0;
};

// The capture's timeline: its start, its lanes (one, or two in channel order: system sound,
// microphone) and the delivery loop.
class Timeline {
 public:
  explicit Timeline(Deliverer& deliverer) : m_deliverer(deliverer) {}

  Deliverer& Delivery() { return m_deliverer; }
  int32_t Rate() const { return m_deliverer.SampleRate(); }
  // Frames of the rings that keep kRingSeconds.
  size_t RingFrames() const;

  // Position 0 is now: feeds keep nothing captured before. Once, before the first frames.
  void Begin();
  bool Begun() const { return m_nStartNs.load(std::memory_order_acquire) != 0; }
  int64_t StartNs() const { return m_nStartNs.load(std::memory_order_acquire); }

  // How long silence waits for frames that have not come: for a feed known to produce nothing
  // (the time the device takes to hand over what it captured), and for one that should.
  Clock::duration IdlePatience() const;
  Clock::duration LatePatience() const;

  // Before Run: the lanes in channel order, and, for two, what runs on the two mono buffers
  // before they become the channels (the echo canceller), or null. With bCorrectDrift, the
  // second lane is resampled onto the first one's clock.
  using Processor = void (*)(void* pContext, int16_t* pFar, int16_t* pNear, size_t nFrames);
  void SetLanes(Lane* pFirst, Lane* pSecond, bool bCorrectDrift);
  void SetProcessor(Processor pProcess, void* pContext);
  // Before Run: the feeds are written on the capture thread by pPump's loop.
  void SetPump(Pump* pPump) { m_pPump = pPump; }

  // A backend thread: wakes the capture thread once every lane holds the next buffer, or when
  // what it waits for changed. Nothing to do for a pump's, which is the capture thread.
  void WakeIfReady();
  void Wake() {
    if (m_pPump == nullptr) m_deliverer.Wakeup().Notify();
  }

  // The capture thread: delivers buffers until deliveries must stop or loss ends them.
  void Run(const StreamLoss& loss);

 private:
  bool Ready() const;
  // Waits for the next buffer until due, on a pump's loop.
  void WaitOnPump(Clock::time_point due, const StreamLoss& loss);
  // Frames lane i must hold for the next buffer.
  size_t Needed(size_t i) const;
  // The second lane's frames for one buffer of the first's.
  void PullSecond(int16_t* pTo, size_t nFrames);

  Deliverer& m_deliverer;
  std::atomic<int64_t> m_nStartNs{0};
  Lane* m_pLanes[2] = {};
  size_t m_nLanes = 0;
  Processor m_pProcess = nullptr;
  void* m_pProcessContext = nullptr;
  Pump* m_pPump = nullptr;
  std::unique_ptr<DriftCorrector> m_pDrift;  // null: the second lane is taken as it comes
  std::vector<int16_t> m_first, m_second;    // one buffer each, for folding
  std::vector<int16_t> m_far, m_near;        // mono, for the processor
};

}  // namespace pelmora

#endif
