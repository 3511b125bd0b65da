// The voice processor on speexdsp's preprocessor, for Windows: one preprocessor per channel on
// the 10 ms block. The levels keep their meaning: each suppresses noise by about as much as the
// webrtc level of the same number (6, 10, 15 and 20 dB), and the gain control aims at the same
// level below full scale.
#include <speex/speex_preprocess.h>

#include <array>
#include <cmath>
#include <vector>

#include "failure.h"
#include "tessaline.h"
#include "voice_processor.h"

namespace tessaline {

struct VoiceModule {
  std::array<SpeexPreprocessState*, 2> states{};
  std::vector<spx_int16_t> channel;  // one channel of the block
  ~VoiceModule() {
    for (SpeexPreprocessState* pState : states) {
      if (pState != nullptr) speex_preprocess_state_destroy(pState);
    }
  }
};

namespace {

// Attenuation of noise in dB (negative), by level 0 to 3; other levels count as 1.
int SuppressionDb(int32_t nLevel) {
  constexpr int kDb[] = {-6, -10, -15, -20};
  return nLevel >= 0 && nLevel <= 3 ? kDb[nLevel] : kDb[1];
}

}  // namespace

VoiceProcessor::VoiceProcessor() = default;
VoiceProcessor::~VoiceProcessor() = default;

bool VoiceProcessor::Apply(const VoiceSettings& settings) {
  m_bActive = false;
  if (!settings.Active() && m_pModule == nullptr) return true;
  const size_t nChannels = static_cast<size_t>(m_nChannels);
  if (m_pModule == nullptr) {
    auto pModule = std::make_unique<VoiceModule>();
    bool bMade = nChannels >= 1 && nChannels <= pModule->states.size();
    for (size_t c = 0; bMade && c < nChannels; ++c) {
      pModule->states[c] =
          speex_preprocess_state_init(static_cast<int>(m_nBlockFrames), m_nSampleRate);
      bMade = pModule->states[c] != nullptr;
    }
    if (!bMade) {
      Fail(m_pFailures, "noise suppression", TESSALINE_E_PROCESSING,
           "the processing module could not be created; audio stays unprocessed");
      return false;
    }
    pModule->channel.assign(m_nBlockFrames, 0);
    m_pModule = std::move(pModule);
  }
  bool bOk = true;
  for (size_t c = 0; c < nChannels; ++c) {
    SpeexPreprocessState* pState = m_pModule->states[c];
    spx_int32_t nDenoise = settings.bSuppress ? 1 : 0;
    spx_int32_t nSuppress = SuppressionDb(settings.nLevel);
    spx_int32_t nAgc = settings.nAgcDb > 0 ? 1 : 0;
    bOk = speex_preprocess_ctl(pState, SPEEX_PREPROCESS_SET_DENOISE, &nDenoise) == 0 && bOk;
    bOk = speex_preprocess_ctl(pState, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &nSuppress) == 0 && bOk;
    if (settings.nAgcDb > 0) {
      // The target as a sample amplitude.
      float fLevel = 32768.0f * std::pow(10.0f, -static_cast<float>(settings.nAgcDb) / 20.0f);
      bOk = speex_preprocess_ctl(pState, SPEEX_PREPROCESS_SET_AGC_LEVEL, &fLevel) == 0 && bOk;
    }
    bOk = speex_preprocess_ctl(pState, SPEEX_PREPROCESS_SET_AGC, &nAgc) == 0 && bOk;
  }
  if (!bOk) {
    Fail(m_pFailures, "noise suppression", TESSALINE_E_PROCESSING,
         "the settings were refused; audio stays unprocessed");
    return false;
  }
  m_bActive = settings.Active();
  return true;
}

const int16_t* VoiceProcessor::Process(bool bPad, size_t* pFrames) {
  const size_t nChannels = static_cast<size_t>(m_nChannels);
  *pFrames = m_nPending;
  if (bPad) {
    std::fill(m_block.begin() + static_cast<ptrdiff_t>(m_nPending * nChannels), m_block.end(), 0);
  }
  m_nPending = 0;
  spx_int16_t* pChannel = m_pModule->channel.data();
  for (size_t c = 0; c < nChannels; ++c) {
    for (size_t i = 0; i < m_nBlockFrames; ++i) pChannel[i] = m_block[i * nChannels + c];
    speex_preprocess_run(m_pModule->states[c], pChannel);
    for (size_t i = 0; i < m_nBlockFrames; ++i) m_block[i * nChannels + c] = pChannel[i];
  }
  return m_block.data();
}

}  // namespace tessaline
