#include "echo_canceller.h"

// webrtc::Config finds its options by the address of a static inside a header template: hidden,
// our copy of that static would differ from the library's and every option would be ignored.
#pragma GCC visibility push(default)
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#pragma GCC visibility pop

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "report.h"

namespace pelmora {
namespace {

constexpr float kScale = 32768.0f;
// The delay the canceller is told. Its search finds an echo from about 75 ms before to 70 ms
// after it (measured on speech through synthetic rooms): told 80 ms, it cancels echoes from
// about 5 to 150 ms late; told 0, only those up to about 100 ms.
constexpr int kStartDelayMs = 80;

class WebrtcEchoCanceller final : public EchoCanceller {
 public:
  static std::unique_ptr<EchoCanceller> Create(int nSampleRate, size_t nBufferFrames);
  void Process(const int16_t* pFar, int16_t* pNear, size_t nFrames) override;

 private:
  int m_nSampleRate = 0;
  size_t m_nBlock = 0;
  std::unique_ptr<webrtc::AudioProcessing> m_pModule;
  std::vector<float> m_far, m_near, m_out, m_farOut;  // one block each
  bool m_bWarned = false;                             // a failed block was reported
};

}  // namespace

std::unique_ptr<EchoCanceller> EchoCanceller::Create(int nSampleRate, size_t nBufferFrames) {
  return WebrtcEchoCanceller::Create(nSampleRate, nBufferFrames);
}

std::unique_ptr<EchoCanceller> WebrtcEchoCanceller::Create(int nSampleRate, size_t nBufferFrames) {
  if (!WholeBlocks(nSampleRate, nBufferFrames)) return nullptr;
  const size_t nBlock = BlockFrames(nSampleRate);
  std::unique_ptr<WebrtcEchoCanceller> canceller(new WebrtcEchoCanceller());
  canceller->m_nSampleRate = nSampleRate;
  canceller->m_nBlock = nBlock;
  canceller->m_far.assign(nBlock, 0.0f);
  canceller->m_near.assign(nBlock, 0.0f);
  canceller->m_out.assign(nBlock, 0.0f);
  canceller->m_farOut.assign(nBlock, 0.0f);

  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  // The experimental gain control drives an analog microphone level; it stays off.
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  canceller->m_pModule.reset(webrtc::AudioProcessing::Create(config));
  if (canceller->m_pModule == nullptr) {
    Report("the echo canceller could not be created");
    return nullptr;
  }
  webrtc::EchoCancellation* pEcho = canceller->m_pModule->echo_cancellation();
  // Without drift compensation: both streams are taken at the capture rate, side by side.
  if (pEcho->enable_drift_compensation(false) != webrtc::AudioProcessing::kNoError ||
      pEcho->set_suppression_level(webrtc::EchoCancellation::kHighSuppression) !=
          webrtc::AudioProcessing::kNoError ||
      pEcho->Enable(true) != webrtc::AudioProcessing::kNoError) {
    Report("the echo canceller refused its settings");
    return nullptr;
  }
  return canceller;
}

void WebrtcEchoCanceller::Process(const int16_t* pFar, int16_t* pNear, size_t nFrames) {
  const webrtc::StreamConfig stream(m_nSampleRate, 1);
  for (size_t at = 0; at + m_nBlock <= nFrames; at += m_nBlock) {
    for (size_t i = 0; i < m_nBlock; ++i) {
      m_far[i] = static_cast<float>(pFar[at + i]) / kScale;
      m_near[i] = static_cast<float>(pNear[at + i]) / kScale;
    }
    const float* pFarIn = m_far.data();
    const float* pNearIn = m_near.data();
    float* pOut = m_out.data();
    float* pFarOut = m_farOut.data();
    int nResult = m_pModule->ProcessReverseStream(&pFarIn, stream, stream, &pFarOut);
    // Delay-agnostic mode searches for the delay around the one it is told as it starts.
    if (nResult == webrtc::AudioProcessing::kNoError) {
      nResult = m_pModule->set_stream_delay_ms(kStartDelayMs);
    }
    if (nResult == webrtc::AudioProcessing::kNoError) {
      nResult = m_pModule->ProcessStream(&pNearIn, stream, stream, &pOut);
    }
    if (nResult != webrtc::AudioProcessing::kNoError) {
      // The block stays as captured.
      if (!m_bWarned) {
        Report("the echo canceller failed on a block (error %d)", nResult);
        m_bWarned = true;
      }
      continue;
    }
    for (size_t i = 0; i < m_nBlock; ++i) {
      const float v = std::round(m_out[i] * kScale);
      pNear[at + i] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    }
  }
}

}  // namespace pelmora
