#include "context.h"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <system_error>

#include "tessaline.h"

namespace tessaline {

// The worker hands the queue back in steps of this many frames while it drains.
constexpr size_t kChunkFrames = 4096;

uint32_t PackVoice(const VoiceSettings& settings) {
  return (settings.bSuppress ? 1u : 0u) | (static_cast<uint32_t>(settings.nLevel & 3) << 1) |
         (static_cast<uint32_t>(settings.nAgcDb & 31) << 3);
}

VoiceSettings UnpackVoice(uint32_t nWord) {
  VoiceSettings settings;
  settings.bSuppress = (nWord & 1u) != 0;
  settings.nLevel = static_cast<int32_t>((nWord >> 1) & 3u);
  settings.nAgcDb = static_cast<int32_t>((nWord >> 3) & 31u);
  return settings;
}

}  // namespace tessaline

using tessaline::Phase;

TessalineContext::TessalineContext() : m_nVoice(tessaline::PackVoice({})) {}

TessalineContext::~TessalineContext() {
  Finish();
}

int32_t TessalineContext::Encode() {
  static constexpr const char* kFunction = "apiEncoderEncode";
  if (m_phase.load() != Phase::kSetup) {
    return tessaline::Fail(&failures, kFunction, TESSALINE_E_STATE,
                           "the context is already encoding");
  }
  if (settings.Container() == nullptr) {
    return tessaline::Fail(&failures, kFunction, TESSALINE_E_FORMAT,
                           settings.ToStandardOutput()
                               ? "standard output needs a container named by "
                                 "apiEncoderSetContainer"
                               : "no output path was set");
  }
  m_nFrameBytes = static_cast<size_t>(settings.nSrcChannels) * sizeof(int16_t);
  // Room for the bound in pushes of 10 ms or more; smaller pushes spend more on their headers.
  const size_t nCapacity = tessaline::PcmQueue::CapacityFor(
      static_cast<size_t>(TESSALINE_QUEUE_SECONDS) * static_cast<size_t>(settings.nSrcRate) *
          m_nFrameBytes,
      static_cast<size_t>(settings.nSrcRate / 100) * m_nFrameBytes);
  if (m_queue.Capacity() != nCapacity && !m_queue.Allocate(nCapacity)) {
    return tessaline::Fail(&failures, kFunction, TESSALINE_E_MEMORY,
                           "no memory for a queue of %zu bytes", nCapacity);
  }
  auto pPipeline =
      std::unique_ptr<tessaline::EncoderPipeline>(new (std::nothrow) tessaline::EncoderPipeline);
  if (pPipeline == nullptr) {
    return tessaline::Fail(&failures, kFunction, TESSALINE_E_MEMORY, "no memory for the encoder");
  }
  // The worker starts from the settings the pipeline opened with, and applies any later change.
  const uint32_t nVoice = m_nVoice.load();
  if (const int32_t nStatus =
          pPipeline->Open(settings, tessaline::UnpackVoice(nVoice), &failures, &file);
      nStatus <= 0) {
    return nStatus;
  }
  m_pPipeline = std::move(pPipeline);
  m_nWorkerFailure.store(0);
  m_bWorkerDone.store(false);
  m_phase.store(Phase::kEncoding);
  try {
    m_worker = std::thread([this, nVoice] { Work(nVoice); });
  } catch (const std::system_error& error) {
    m_phase.store(Phase::kSetup);
    m_pPipeline->Abandon(true);
    file.End(TESSALINE_FILE_PENDING, "");
    m_pPipeline.reset();
    return tessaline::Fail(&failures, kFunction, TESSALINE_E_MEMORY, "no worker thread: %s",
                           error.what());
  }
  return 1;
}

int32_t TessalineContext::Push(const void* pData, uint32_t nSize) {
  static constexpr const char* kFunction = "apiEncoderPushAudio";
  // Counted from before the phase test to after the copy: a Stop in between waits for it.
  struct InFlight {
    explicit InFlight(std::atomic<int32_t>& nCount) : m_nCount(nCount) { m_nCount.fetch_add(1); }
    ~InFlight() { m_nCount.fetch_sub(1); }
    std::atomic<int32_t>& m_nCount;
  } inFlight(m_nPushing);
  const Phase phase = m_phase.load();
  if (phase != Phase::kEncoding) {
    return tessaline::Fail(
        &failures, kFunction, TESSALINE_E_STATE,
        phase == Phase::kSetup ? "the context is not encoding yet" : "the context was stopped");
  }
  // The frame size is fixed by Encode, before the phase changed.
  if (nSize % m_nFrameBytes != 0) {
    return tessaline::Fail(&failures, kFunction, TESSALINE_E_ARGUMENT,
                           "%u bytes is not a whole number of %zu-byte frames", nSize,
                           m_nFrameBytes);
  }
  if (nSize == 0) return 1;
  if (const int32_t nFailure = m_nWorkerFailure.load(); nFailure != 0) {
    // The record keeps the worker's reason, which says more than this.
    return tessaline::Fail(nullptr, kFunction, nFailure, "encoding stopped after a failure");
  }
  const int64_t nNowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  if (const int64_t nBytes = FileSize(); nBytes != m_nOutputBytesSeen.load()) {
    m_nOutputBytesSeen.store(nBytes);
    m_nOutputMovedMs.store(nNowMs);
  }
  const uint32_t nVoice = m_nVoice.load();
  if (!m_queue.Push(pData, nSize, nVoice)) {
    const int32_t nWaitMs = m_nPushWaitMs.load(std::memory_order_relaxed);
    const int32_t nStatus = nWaitMs > 0 ? WaitForRoom(pData, nSize, nVoice, nWaitMs)
                                        : static_cast<int32_t>(TESSALINE_E_QUEUE_FULL);
    if (nStatus == TESSALINE_E_QUEUE_FULL) {
      if (nWaitMs > 0) {
        return tessaline::Fail(&failures, kFunction, TESSALINE_E_QUEUE_FULL,
                               "the queue of %d s stayed full for %d ms; %u bytes refused (the "
                               "encoder is stalled)",
                               TESSALINE_QUEUE_SECONDS, nWaitMs, nSize);
      }
      // Full while the output took nothing for half of it: the output does not drain (a pipe
      // that is not read, a stalled disk); else the encoding is slower than the audio comes.
      if (const int64_t nStillMs = nNowMs - m_nOutputMovedMs.load();
          nStillMs >= TESSALINE_QUEUE_SECONDS * 1000 / 2) {
        return tessaline::Fail(&failures, kFunction, TESSALINE_E_QUEUE_FULL,
                               "the queue of %d s is full: the output has taken nothing for "
                               "%.1f s; %u bytes refused",
                               TESSALINE_QUEUE_SECONDS, static_cast<double>(nStillMs) / 1000,
                               nSize);
      }
      return tessaline::Fail(&failures, kFunction, TESSALINE_E_QUEUE_FULL,
                             "the queue of %d s is full: the encoding is slower than the audio "
                             "comes; %u bytes refused",
                             TESSALINE_QUEUE_SECONDS, nSize);
    }
    if (nStatus == TESSALINE_E_STATE) {
      return tessaline::Fail(&failures, kFunction, TESSALINE_E_STATE,
                             "the context was stopped while the push waited for room");
    }
    if (nStatus <= 0) {
      return tessaline::Fail(nullptr, kFunction, nStatus, "encoding stopped after a failure");
    }
  }
  m_nFramesPushed.fetch_add(static_cast<int64_t>(nSize / m_nFrameBytes), std::memory_order_relaxed);
  Wake();
  return 1;
}

int32_t TessalineContext::WaitForRoom(const void* pData, uint32_t nSize, uint32_t nTag,
                                      int32_t nWaitMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(nWaitMs);
  std::unique_lock<std::mutex> lock(m_roomMutex);
  m_nRoomWaiters.fetch_add(1);
  // Pairs with the meeting in NotifyRoom: either the worker sees this waiter, or the push below
  // sees the room the worker made.
  m_nRoomMeeting.fetch_add(1, std::memory_order_acq_rel);
  int32_t nResult = TESSALINE_E_QUEUE_FULL;
  for (bool bLastTry = false;;) {
    if (m_queue.Push(pData, nSize, nTag)) {
      nResult = 1;
      break;
    }
    if (m_phase.load() != Phase::kEncoding) {
      nResult = TESSALINE_E_STATE;
      break;
    }
    if (const int32_t nFailure = m_nWorkerFailure.load(); nFailure != 0) {
      nResult = nFailure;
      break;
    }
    if (bLastTry) break;
    bLastTry = m_roomCv.wait_until(lock, deadline) == std::cv_status::timeout;
  }
  m_nRoomWaiters.fetch_sub(1);
  return nResult;
}

void TessalineContext::NotifyRoom(bool bAlways) {
  if (!bAlways) {
    m_nRoomMeeting.fetch_add(1, std::memory_order_acq_rel);
    if (m_nRoomWaiters.load(std::memory_order_relaxed) == 0) return;
    // A waiting push is woken once half the queue is free, so that it refills in one burst
    // instead of waking for every block; at its deadline it looks for room itself.
    if (m_queue.Queued() > m_queue.Capacity() / 2) return;
  }
  { const std::lock_guard<std::mutex> lock(m_roomMutex); }
  m_roomCv.notify_all();
}

int64_t TessalineContext::FileSize() const {
  // The pipeline exists from the encoding phase on and stays until the context is freed.
  return m_phase.load() == Phase::kSetup ? 0 : m_pPipeline->FileSize();
}

int64_t TessalineContext::ExpectedSize() const {
  if (m_phase.load() == Phase::kSetup) return 0;
  return m_pPipeline->ExpectedSize(m_nFramesPushed.load(std::memory_order_relaxed));
}

bool TessalineContext::RequestStop() {
  Phase expected = Phase::kEncoding;
  if (!m_phase.compare_exchange_strong(expected, Phase::kStopping)) return false;
  Wake();
  NotifyRoom(true);
  return true;
}

bool TessalineContext::Done() const {
  return m_phase.load() == Phase::kSetup || m_bWorkerDone.load(std::memory_order_acquire);
}

void TessalineContext::Finish() {
  RequestStop();
  if (m_worker.joinable()) m_worker.join();
}

void TessalineContext::Wake() {
  // Pairs with the meeting in Sleep: either this sees the worker's flag, or the worker sees what
  // was pushed before it.
  m_nWakeMeeting.fetch_add(1, std::memory_order_acq_rel);
  if (!m_bWorkerSleeping.load(std::memory_order_relaxed)) return;
  // Taken and given back: the worker is in its wait (or has not looked at the queue yet), and
  // the notify after the lock does not make it wake into a held lock.
  { const std::lock_guard<std::mutex> lock(m_wakeMutex); }
  m_wakeCv.notify_one();
}

void TessalineContext::Sleep(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(m_wakeMutex);
  m_bWorkerSleeping.store(true, std::memory_order_relaxed);
  m_nWakeMeeting.fetch_add(1, std::memory_order_acq_rel);
  if (m_queue.Empty() && m_phase.load() == Phase::kEncoding) {
    if (deadline == Clock::time_point::max()) {
      m_wakeCv.wait(lock);
    } else {
      m_wakeCv.wait_until(lock, deadline);
    }
  }
  m_bWorkerSleeping.store(false, std::memory_order_relaxed);
}

void TessalineContext::FailWorker(int32_t nCode) {
  m_nWorkerFailure.store(nCode);
  NotifyRoom(true);
}

void TessalineContext::Work(uint32_t nAppliedVoice) {
  // Named for tools that list threads ("top -H", debuggers).
  pthread_setname_np(pthread_self(), "tessaline");
  for (;;) {
    const bool bTook = Drain(&nAppliedVoice);
    if (m_nWorkerFailure.load() != 0) break;
    const Clock::time_point next = m_pPipeline->Checkpoint(Clock::now());
    if (m_pPipeline->FailureCode() != 0) {
      FailWorker(m_pPipeline->FailureCode());
      break;
    }
    if (bTook) continue;
    if (m_phase.load() == Phase::kStopping) {
      // A push that saw the encoding phase finishes its copy first.
      while (m_nPushing.load() != 0) std::this_thread::yield();
      if (Drain(&nAppliedVoice)) continue;
      break;
    }
    Sleep(next);
  }
  if (m_nWorkerFailure.load() == 0 && !m_pPipeline->Finish()) {
    FailWorker(m_pPipeline->FailureCode());
  }
  if (m_nWorkerFailure.load() != 0) m_pPipeline->FinishAfterFailure();
  NotifyRoom(true);
  m_bWorkerDone.store(true, std::memory_order_release);
}

bool TessalineContext::Drain(uint32_t* pAppliedVoice) {
  if (m_nWorkerFailure.load() != 0) return false;
  bool bTook = false;
  for (;;) {
    size_t nBytes = 0;
    uint32_t nVoice = 0;
    const uint8_t* pBytes = m_queue.Peek(&nBytes, &nVoice);
    if (nBytes == 0) return bTook;
    // Blocks are whole frames and the ring wraps between frames, so runs are whole frames too.
    nBytes = std::min(nBytes, tessaline::kChunkFrames * m_nFrameBytes);
    // Each block is processed with the voice settings it was pushed under.
    if (nVoice != *pAppliedVoice) {
      m_pPipeline->ApplyVoice(tessaline::UnpackVoice(nVoice));
      *pAppliedVoice = nVoice;
    }
    const bool bFed =
        m_pPipeline->Feed(reinterpret_cast<const int16_t*>(pBytes), nBytes / m_nFrameBytes);
    m_queue.Release(nBytes);
    NotifyRoom(false);
    if (!bFed) {
      FailWorker(m_pPipeline->FailureCode());
      return false;
    }
    bTook = true;
  }
}
