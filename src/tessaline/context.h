// The encoding context behind the handle: the host's settings, the queue from the pushing
// thread, the worker thread that drains it, and the state they share.
#ifndef TESSALINE_CONTEXT_H
#define TESSALINE_CONTEXT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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

 private:
  // nAppliedVoice: the voice settings the pipeline opened with.
  void Work(uint32_t nAppliedVoice);
  // Feeds everything queued to the pipeline; true when it took anything.
  bool Drain(uint32_t* pAppliedVoice);
  void Wake();

  std::atomic<tessaline::Phase> m_phase{tessaline::Phase::kSetup};
  std::atomic<uint32_t> m_nVoice;
  size_t m_nFrameBytes = 4;
  std::unique_ptr<tessaline::EncoderPipeline> m_pPipeline;
  tessaline::PcmQueue m_queue;
  // Bumped after every push and at Stop; the worker sleeps on it.
  std::atomic<uint32_t> m_nWake{0};
  // Pushes between their phase test and the end of their copy: the worker waits for them
  // after Stop, so nothing accepted is left behind.
  std::atomic<int32_t> m_nPushing{0};
  // The code of the failure that stopped the worker; 0 while it works.
  std::atomic<int32_t> m_nWorkerFailure{0};
  std::atomic<bool> m_bWorkerDone{false};
  std::thread m_worker;
};

#endif
