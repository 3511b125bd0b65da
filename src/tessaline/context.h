// The encoding context behind the handle: the host's settings, the queue from the pushing
// thread, the worker thread that drains it, and the state they share.
#ifndef TESSALINE_CONTEXT_H
#define TESSALINE_CONTEXT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "encoder_pipeline.h"
#include "failure.h"
#include "pcm_queue.h"
#include "voice_processor.h"

namespace tessaline {

enum class Phase : int32_t { kSetup, kEncoding, kStopping };

// Voice settings packed into one word, so that a reader never sees half of a change:
// bit 0 suppression on, bits 1-2 the level, bits 3-7 the gain-control target (0: off).
uint32_t PackVoice(const VoiceSettings& settings);
VoiceSettings UnpackVoice(uint32_t nWord);

}  // namespace tessaline

struct TessalineContext {
  TessalineContext();
  TessalineContext(const TessalineContext&) = delete;
  TessalineContext& operator=(const TessalineContext&) = delete;
  ~TessalineContext();

  // Set-up phase, the host's thread.
  tessaline::EncoderSettings settings;
  int32_t Encode();

  // The pushing thread.
  int32_t Push(const void* pData, uint32_t nSize);
  int64_t FileSize() const;
  // The file's size once everything pushed is written (apiEncoderGetExpectedSize).
  int64_t ExpectedSize() const;
  // Any thread: how long a push waits for room in a full queue (0: not at all).
  void SetPushWait(int32_t nWaitMs) { m_nPushWaitMs.store(nWaitMs, std::memory_order_relaxed); }

  // Any thread: changes the voice settings with fnChange, in one step.
  template <typename Change>
  void ChangeVoice(Change fnChange) {
    uint32_t nWord = m_nVoice.load();
    tessaline::VoiceSettings voice;
    do {
      voice = tessaline::UnpackVoice(nWord);
      fnChange(voice);
    } while (!m_nVoice.compare_exchange_weak(nWord, tessaline::PackVoice(voice)));
  }
  tessaline::VoiceSettings Voice() const { return tessaline::UnpackVoice(m_nVoice.load()); }

  // The host's thread.
  bool RequestStop();
  bool Done() const;
  // Stops an encoding context and waits for its worker.
  void Finish();

  tessaline::Phase CurrentPhase() const { return m_phase.load(); }
  tessaline::FailureRecord failures;
  tessaline::FileReport file;

 private:
  using Clock = std::chrono::steady_clock;
  // nAppliedVoice: the voice settings the pipeline opened with.
  void Work(uint32_t nAppliedVoice);
  // Feeds everything queued to the pipeline; true when it took anything.
  bool Drain(uint32_t* pAppliedVoice);
  // The worker sleeps until a push, a stop or the deadline (the pipeline's next flush).
  void Sleep(Clock::time_point deadline);
  // Wakes the worker when it sleeps; costs a lock only then.
  void Wake();
  // The worker's failure: stored, and every waiting push is told.
  void FailWorker(int32_t nCode);
  // A push that found the queue full: waits for the worker to make room. 1 when the block was
  // queued, else why not.
  int32_t WaitForRoom(const void* pData, uint32_t nSize, uint32_t nTag, int32_t nWaitMs);
  // After the worker released queue space, or ended: wakes a push that waits for room.
  void NotifyRoom(bool bAlways);

  std::atomic<tessaline::Phase> m_phase{tessaline::Phase::kSetup};
  std::atomic<uint32_t> m_nVoice;
  std::atomic<int32_t> m_nPushWaitMs{0};
  size_t m_nFrameBytes = 4;
  std::unique_ptr<tessaline::EncoderPipeline> m_pPipeline;
  tessaline::PcmQueue m_queue;
  // The worker's sleep: it raises the flag, looks at the queue once more and waits; a push or a
  // stop takes the lock and notifies only while the flag is up.
  std::mutex m_wakeMutex;
  std::condition_variable m_wakeCv;
  std::atomic<bool> m_bWorkerSleeping{false};
  // Pushes waiting for room; the worker notifies them only when there are any.
  std::mutex m_roomMutex;
  std::condition_variable m_roomCv;
  std::atomic<int32_t> m_nRoomWaiters{0};
  // Each side of a sleep and its wake-up adds to one of these between its store and its load:
  // the additions are ordered, so the later side sees what the earlier stored. (Read-modify-
  // writes do what a fence would, in a form the thread sanitizer follows.)
  std::atomic<uint32_t> m_nWakeMeeting{0};
  std::atomic<uint32_t> m_nRoomMeeting{0};
  // Pushes between their phase test and the end of their copy: the worker waits for them
  // after Stop, so nothing accepted is left behind.
  std::atomic<int32_t> m_nPushing{0};
  // Frames accepted by Push; the pushing thread's own.
  std::atomic<int64_t> m_nFramesPushed{0};
  // The output's size as the pushes last saw it change, and when (steady clock, ms): a queue
  // that fills while the output takes nothing is held up by the output, not by the encoding.
  std::atomic<int64_t> m_nOutputBytesSeen{-1};
  std::atomic<int64_t> m_nOutputMovedMs{0};
  // The code of the failure that stopped the worker; 0 while it works.
  std::atomic<int32_t> m_nWorkerFailure{0};
  std::atomic<bool> m_bWorkerDone{false};
  std::thread m_worker;
};

#endif
