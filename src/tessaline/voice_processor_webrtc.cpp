// The voice processor on webrtc-audio-processing: its noise suppression and adaptive digital
// gain control on planar float blocks.
#include "voice_processor.h"

// webrtc::Config finds its options by the address of a static inside a header template: hidden,
// our copy of that static would differ from the library's and every option would be ignored.
#pragma GCC visibility push(default)
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#pragma GCC visibility pop

#include <algorithm>
#include <cmath>

#include "failure.h"
#include "tessaline.h"

namespace tessaline {
namespace {

// Level 1 and every value outside 0 to 3 give moderate suppression.
webrtc::NoiseSuppression::Level LevelOf(int32_t nLevel) {
  switch (nLevel) {
    case 0:
      return webrtc::NoiseSuppression::kLow;
    case 2:
      return webrtc::NoiseSuppression::kHigh;
    case 3:
      return webrtc::NoiseSuppression::kVeryHigh;
    default:
      return webrtc::NoiseSuppression::kModerate;
  }
}

}  // namespace

struct VoiceModule {
  std::unique_ptr<webrtc::AudioProcessing> pProcessing;
};

VoiceProcessor::VoiceProcessor() = default;
// Defined here, where VoiceModule is complete, because destroying the unique_ptr needs the full
// type.
VoiceProcessor::~VoiceProcessor() = default;

// Creates the module on first need, then pushes the settings into it. Later calls reuse the same
// module, and switching everything off disables its parts but keeps it.
bool VoiceProcessor::Apply(const VoiceSettings& settings) {
  // Cleared first, so that each failing return below leaves the processor inactive.
  m_bActive = false;
  if (!settings.Active() && m_pModule == nullptr) return true;
  if (m_pModule == nullptr) {
    webrtc::Config config;
    // The experimental gain control drives an analog microphone level; ours is digital only.
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    auto pModule = std::make_unique<VoiceModule>();
    pModule->pProcessing.reset(webrtc::AudioProcessing::Create(config));
    // The member is set only once the library object exists, so a failed creation leaves it null
    // and a later Apply tries again.
    if (pModule->pProcessing != nullptr) m_pModule = std::move(pModule);
    if (m_pModule == nullptr) {
      Fail(m_pFailures, "noise suppression", TESSALINE_E_PROCESSING,
           "the processing module could not be created; audio stays unprocessed");
      return false;
    }
  }
  webrtc::NoiseSuppression* pSuppression = m_pModule->pProcessing->noise_suppression();
  webrtc::GainControl* pGain = m_pModule->pProcessing->gain_control();
  bool bOk = pSuppression->set_level(LevelOf(settings.nLevel)) == webrtc::AudioProcessing::kNoError;
  // The call stands before "&& bOk" so that it runs even after an earlier setter failed; the other
  // way round, short-circuiting would skip it.
  bOk = pSuppression->Enable(settings.bSuppress) == webrtc::AudioProcessing::kNoError && bOk;
  // A target of 0 means no gain control, so mode, target and limiter are left as they were and
  // only Enable(false) follows.
  if (settings.nAgcDb > 0) {
    bOk = pGain->set_mode(webrtc::GainControl::kAdaptiveDigital) ==
              webrtc::AudioProcessing::kNoError &&
          bOk;
    bOk = pGain->set_target_level_dbfs(settings.nAgcDb) == webrtc::AudioProcessing::kNoError && bOk;
    bOk = pGain->enable_limiter(true) == webrtc::AudioProcessing::kNoError && bOk;
  }
  bOk = pGain->Enable(settings.nAgcDb > 0) == webrtc::AudioProcessing::kNoError && bOk;
  if (!bOk) {
    Fail(m_pFailures, "noise suppression", TESSALINE_E_PROCESSING,
         "the settings were refused; audio stays unprocessed");
    return false;
  }
  m_bActive = settings.Active();
  return true;
}

// Needs a module created by Apply. Samples go from interleaved integers to planar floats, through
// the library in place, and back into m_block.
const int16_t* VoiceProcessor::Process(bool bPad, size_t* pFrames) {
  const size_t nChannels = static_cast<size_t>(m_nChannels);
  *pFrames = m_nPending;
  if (bPad) {
    // Overwrites what an earlier block left after the pending frames: with 100 of 160 frames
    // pending, the last 60 become silence while *pFrames stays 100.
    std::fill(m_block.begin() + static_cast<ptrdiff_t>(m_nPending * nChannels), m_block.end(), 0);
  }
  m_nPending = 0;
  // With one channel the second pointer is just past the end of m_planar and is never
  // dereferenced.
  float* channels[2] = {m_planar.data(), m_planar.data() + m_nBlockFrames};
  for (size_t i = 0; i < m_nBlockFrames; ++i) {
    for (size_t c = 0; c < nChannels; ++c) {
      // Scales to the range -1 to 1: -32768 becomes -1.0 and 16384 becomes 0.5.
      channels[c][i] = static_cast<float>(m_block[i * nChannels + c]) * (1.0f / 32768.0f);
    }
  }
  const webrtc::StreamConfig stream(m_nSampleRate, m_nChannels);
  if (m_pModule->pProcessing->ProcessStream(channels, stream, stream, channels) !=
      webrtc::AudioProcessing::kNoError) {
    // One line, not one per 10 ms; the block goes on unprocessed.
    if (!m_bWarned) {
      Fail(m_pFailures, "noise suppression", TESSALINE_E_PROCESSING,
           "processing failed at %d Hz, %d channels; audio stays unprocessed", m_nSampleRate,
           m_nChannels);
    }
    m_bWarned = true;
    // The library worked on m_planar only, so m_block still holds the input samples.
    return m_block.data();
  }
  for (size_t i = 0; i < m_nBlockFrames; ++i) {
    for (size_t c = 0; c < nChannels; ++c) {
      const float fSample = std::nearbyint(channels[c][i] * 32768.0f);
      // Clamped before the cast because 1.0 scales to 32768, one more than int16_t can hold.
      m_block[i * nChannels + c] = static_cast<int16_t>(std::clamp(fSample, -32768.0f, 32767.0f));
    }
  }
  return m_block.data();
}

}  // namespace tessaline
