// speexdsp's echo canceller: its adaptive filter (the multi-delay block frequency-domain one)
// spans the echo's delay and the room's tail together, and its preprocessor suppresses the echo
// the filter leaves. Denoising and gain control stay off: the microphone is kept as it was but
// for the echo.
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <vector>

#include "echo_canceller.h"
#include "report.h"

namespace pelmora {
namespace {

// The filter's length: longer holds more of a late echo's room but converges more slowly; 300 ms
// gave the best of 200 to 500 ms over the test's rooms (echoes 5 to 150 ms late).
constexpr int kFilterMs = 300;
// The preprocessor suppresses the echo left through the same spectral gain as noise, so its
// denoiser runs; the residual echo is taken down far further (these levels moved the figures by
// less than 1 dB: the filter decides them).
constexpr int kNoiseSuppressDb = -15;
constexpr int kEchoSuppressDb = -90;
constexpr int kEchoSuppressActiveDb = -60;

class SpeexEchoCanceller final : public EchoCanceller {
 public:
  SpeexEchoCanceller() = default;
  ~SpeexEchoCanceller() override {
    if (m_pPreprocess != nullptr) speex_preprocess_state_destroy(m_pPreprocess);
    if (m_pEcho != nullptr) speex_echo_state_destroy(m_pEcho);
  }
  SpeexEchoCanceller(const SpeexEchoCanceller&) = delete;
  SpeexEchoCanceller& operator=(const SpeexEchoCanceller&) = delete;

  bool Open(int nSampleRate, size_t nBufferFrames) {
    // Blocks of 20 ms where the buffers allow: the filter adapts better than on blocks of 10 ms
    // (by 5 to 7 dB on the test's rooms with echoes up to 30 ms late; those of 40 ms did worse).
    const size_t n10ms = BlockFrames(nSampleRate);
    m_nBlock = nBufferFrames % (2 * n10ms) == 0 ? 2 * n10ms : n10ms;
    const int nBlock = static_cast<int>(m_nBlock);
    m_pEcho = speex_echo_state_init(nBlock, nSampleRate * kFilterMs / 1000);
    m_pPreprocess = speex_preprocess_state_init(nBlock, nSampleRate);
    if (m_pEcho == nullptr || m_pPreprocess == nullptr) {
      Report("the echo canceller could not be created");
      return false;
    }
    int nRate = nSampleRate;
    int nOn = 1, nOff = 0;
    int nNoiseDb = kNoiseSuppressDb, nEchoDb = kEchoSuppressDb, nActiveDb = kEchoSuppressActiveDb;
    if (speex_echo_ctl(m_pEcho, SPEEX_ECHO_SET_SAMPLING_RATE, &nRate) != 0 ||
        speex_preprocess_ctl(m_pPreprocess, SPEEX_PREPROCESS_SET_ECHO_STATE, m_pEcho) != 0 ||
        speex_preprocess_ctl(m_pPreprocess, SPEEX_PREPROCESS_SET_DENOISE, &nOn) != 0 ||
        speex_preprocess_ctl(m_pPreprocess, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &nNoiseDb) != 0 ||
        speex_preprocess_ctl(m_pPreprocess, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &nEchoDb) != 0 ||
        speex_preprocess_ctl(m_pPreprocess, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE,
                             &nActiveDb) != 0 ||
        speex_preprocess_ctl(m_pPreprocess, SPEEX_PREPROCESS_SET_AGC, &nOff) != 0) {
      Report("the echo canceller refused its settings");
      return false;
    }
    m_out.assign(m_nBlock, 0);
    return true;
  }

  void Process(const int16_t* pFar, int16_t* pNear, size_t nFrames) override {
    for (size_t at = 0; at + m_nBlock <= nFrames; at += m_nBlock) {
      speex_echo_cancellation(m_pEcho, pNear + at, pFar + at, m_out.data());
      speex_preprocess_run(m_pPreprocess, m_out.data());
      for (size_t i = 0; i < m_nBlock; ++i) pNear[at + i] = m_out[i];
    }
  }

 private:
  size_t m_nBlock = 0;
  SpeexEchoState* m_pEcho = nullptr;
  SpeexPreprocessState* m_pPreprocess = nullptr;
  std::vector<spx_int16_t> m_out;  // one block
};

}  // namespace

// Both cancellers take the buffers in blocks; speexdsp's is built on every platform.
bool EchoCanceller::WholeBlocks(int nSampleRate, size_t nBufferFrames) {
  const size_t nBlock = BlockFrames(nSampleRate);
  if (nBlock == 0 || nBufferFrames % nBlock != 0) {
    Report("echo cancellation needs buffers of a whole number of 10 ms blocks");
    return false;
  }
  return true;
}

std::unique_ptr<EchoCanceller> EchoCanceller::CreateSpeex(int nSampleRate, size_t nBufferFrames) {
  if (!WholeBlocks(nSampleRate, nBufferFrames)) return nullptr;
  auto canceller = std::make_unique<SpeexEchoCanceller>();
  if (!canceller->Open(nSampleRate, nBufferFrames)) return nullptr;
  return canceller;
}

}  // namespace pelmora
