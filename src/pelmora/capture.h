// The frame shared by Pelmora's sources: the capture thread's buffer, its wake-ups and the hand
// over to the host's callback.
#ifndef PELMORA_CAPTURE_H
#define PELMORA_CAPTURE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "outside/pelmora_contract.h"
#include "pelmora.h"
#include "settings.h"

namespace pelmora {

using Clock = std::chrono::steady_clock;

// The capture format: two channels of signed 16-bit samples.
inline constexpr int kChannels = 2;

// Wakes the capture thread: a source's own threads notify when data arrived, pmcEndRecord
// when deliveries must stop.
class Signal {
 public:
  void Notify() {
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_condition.notify_all();
    if (m_pHook != nullptr) m_pHook(m_pHookContext);
  }
  // A source whose capture thread also waits elsewhere (in its sound system's event loop) is
  // told as well. Set before the capture thread starts, cleared after it ended.
  void SetHook(void (*pHook)(void*), void* pContext) {
    m_pHook = pHook;
    m_pHookContext = pContext;
  }
  // Waits until pred() holds or the deadline passes; answers pred() as it stands at the end.
  template <typename Pred>
  bool WaitUntil(Clock::time_point deadline, Pred pred) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_condition.wait_until(lock, deadline, pred);
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_condition;
  void (*m_pHook)(void*) = nullptr;
  void* m_pHookContext = nullptr;
};

// What the capture has been through, for pmcGetStatus: one per process, reset when a capture
// begins. Events come from the backends' threads, the counts from the capture thread; the lock
// is held only to copy.
class StatusBoard {
 public:
  void Reset();
  void SetState(int32_t nState);
  // The device recorded now for a source (PMC_SOURCE_*); empty while none is.
  void SetDevice(int nSource, const char* szDevice);
  // Writes "pelmora: <text>" on standard error and keeps it as the latest event of its kind
  // (PMC_EVENT_*).
  void Event(int32_t nKind, const char* szText);
  // The capture thread: what the timeline counted so far for a source, in frames.
  void Count(int nSource, uint64_t nSilence, uint64_t nLost, int32_t nRate);
  void Read(PelmoraStatus* pStatus);

 private:
  std::mutex m_mutex;
  PelmoraStatus m_status{};
  std::atomic<int64_t> m_nSilenceMs[2] = {};
  std::atomic<int64_t> m_nLostMs[2] = {};
};
StatusBoard& TheStatus();

// Owns the buffer a source fills and calls the host's callback with it.
class Deliverer {
 public:
  Deliverer(PelmoraCallback pCallback, void* pContext, int32_t nSampleRate, uint32_t nFrames)
      : m_pCallback(pCallback),
        m_pContext(pContext),
        m_nSampleRate(nSampleRate),
        m_nFrames(nFrames),
        m_buffer(static_cast<size_t>(nFrames) * kChannels) {}

  int32_t SampleRate() const { return m_nSampleRate; }
  uint32_t Frames() const { return m_nFrames; }
  // The duration of one buffer.
  Clock::duration Period() const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(static_cast<int64_t>(m_nFrames) * 1'000'000'000 / m_nSampleRate));
  }
  int16_t* Buffer() { return m_buffer.data(); }

  // Hands the buffer to the callback; false when deliveries must stop.
  bool Deliver();
  bool StopRequested() const { return m_bStop.load(std::memory_order_acquire); }
  void RequestStop() {
    m_bStop.store(true, std::memory_order_release);
    m_signal.Notify();
  }
  // Waits until pred() holds, deliveries must stop, or the deadline passes; answers pred().
  template <typename Pred>
  bool WaitUntil(Clock::time_point deadline, Pred pred) {
    m_signal.WaitUntil(deadline, [&] { return StopRequested() || pred(); });
    return pred();
  }
  Signal& Wakeup() { return m_signal; }

  // A finite source has delivered its last buffer.
  void MarkFinished();

 private:
  const PelmoraCallback m_pCallback;
  void* const m_pContext;
  const int32_t m_nSampleRate;
  const uint32_t m_nFrames;
  std::vector<int16_t> m_buffer;
  std::atomic<bool> m_bStop{false};
  Signal m_signal;
};

// A source runs on the capture thread and fills and delivers buffers until it ends or
// deliveries must stop.
class Source {
 public:
  virtual ~Source() = default;
  virtual void Run(Deliverer& deliverer) = 0;
};

// Open a source, or write why not to standard error and answer null. The deliverer outlives
// the source.
std::unique_ptr<Source> OpenFileSource(const Settings& settings, Deliverer& deliverer);
// pmcEndRecord from outside the callback tells the file source first: an open that waits on its
// input (a URL that does not answer) then gives up, before the capture's lock is taken.
void NoteEndRequest();
// The platform's sound system: pulse_source.cpp on POSIX, wasapi_source.cpp on Windows.
std::unique_ptr<Source> OpenDeviceSource(const Settings& settings, Deliverer& deliverer);

}  // namespace pelmora

#endif
