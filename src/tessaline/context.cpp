#include "context.h"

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
  if (settings.pContainer == nullptr) {
    return tessaline::Fail(&failures, kFunction, TESSALINE_E_FORMAT, "no output path was set");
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
  if (const int32_t nStatus = pPipeline->Open(settings, tessaline::UnpackVoice(nVoice), &failures);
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
  if (!m_queue.Push(pData, nSize, m_nVoice.load())) {
    return tessaline::Fail(&failures, kFunction, TESSALINE_E_QUEUE_FULL,
                           "the queue of %d s is full; %u bytes refused", TESSALINE_QUEUE_SECONDS,
                           nSize);
  }
  Wake();
  return 1;
}

int64_t TessalineContext::FileSize() const {
  // The pipeline exists from the encoding phase on and stays until the context is freed.
  return m_phase.load() == Phase::kSetup ? 0 : m_pPipeline->FileSize();
}

bool TessalineContext::RequestStop() {
  Phase expected = Phase::kEncoding;
  if (!m_phase.compare_exchange_strong(expected, Phase::kStopping)) return false;
  Wake();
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
  m_nWake.fetch_add(1, std::memory_order_release);
  m_nWake.notify_one();
}

void TessalineContext::Work(uint32_t nAppliedVoice) {
  for (;;) {
    // Read before looking at the queue: a push after this point changes it, so the wait below
    // returns at once instead of sleeping through the push.
    const uint32_t nWake = m_nWake.load(std::memory_order_acquire);
    if (Drain(&nAppliedVoice)) continue;
    if (m_nWorkerFailure.load() != 0) break;
    if (m_phase.load() == Phase::kStopping) {
      // A push that saw the encoding phase finishes its copy first.
      while (m_nPushing.load() != 0) std::this_thread::yield();
      if (Drain(&nAppliedVoice)) continue;
      break;
    }
    m_nWake.wait(nWake, std::memory_order_acquire);
  }
  if (m_nWorkerFailure.load() == 0 && !m_pPipeline->Finish()) {
    m_nWorkerFailure.store(m_pPipeline->FailureCode());
  }
  if (m_nWorkerFailure.load() != 0) m_pPipeline->Abandon(false);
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
    if (!bFed) {
      m_nWorkerFailure.store(m_pPipeline->FailureCode());
      return false;
    }
    bTook = true;
  }
}
