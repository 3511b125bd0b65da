// speexdsp's echo canceller: its adaptive filter (the multi-delay block frequency-domain one)
// models the room, and its preprocessor suppresses the echo the filter leaves. The filter
// converges the faster the shorter it is, so a late echo's bulk delay is taken off first: the
// envelopes of the two streams say how late the echo comes, and the far end is delayed by that
// before the filter sees it. Denoising stays light and gain control off: the microphone is kept
// as it was but for the echo.
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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

// The bulk delay: looked for up to kMaxDelayBlocks of 10 ms, over the envelopes of the last
// kWindowBlocks blocks of 10 ms, once every kEstimateEveryBlocks, until the correlation first
// stands above kMinCorrelation; taken kMarginBlocks short of its peak, which a room's tail pulls
// late, so that the filter still sees the echo's onset, and only when that leaves
// kMinMoveBlocks or more (a shorter delay the filter holds by itself).
constexpr size_t kMaxDelayBlocks = 25;
constexpr size_t kWindowBlocks = 100;
constexpr size_t kEstimateEveryBlocks = 10;
constexpr double kMinCorrelation = 0.75;
constexpr size_t kMarginBlocks = 8;
constexpr size_t kMinMoveBlocks = 3;

// One canceller: speexdsp's filter and the preprocessor that suppresses what it leaves.
struct SpeexStages {
  SpeexEchoState* pEcho = nullptr;
  SpeexPreprocessState* pPreprocess = nullptr;

  ~SpeexStages() {
    if (pPreprocess != nullptr) speex_preprocess_state_destroy(pPreprocess);
    if (pEcho != nullptr) speex_echo_state_destroy(pEcho);
  }
  bool Open(int nSampleRate, int nBlock) {
    pEcho = speex_echo_state_init(nBlock, nSampleRate * kFilterMs / 1000);
    pPreprocess = speex_preprocess_state_init(nBlock, nSampleRate);
    if (pEcho == nullptr || pPreprocess == nullptr) {
      Report("the echo canceller could not be created");
      return false;
    }
    int nRate = nSampleRate;
    int nOn = 1, nOff = 0;
    int nNoiseDb = kNoiseSuppressDb, nEchoDb = kEchoSuppressDb, nActiveDb = kEchoSuppressActiveDb;
    if (speex_echo_ctl(pEcho, SPEEX_ECHO_SET_SAMPLING_RATE, &nRate) != 0 ||
        speex_preprocess_ctl(pPreprocess, SPEEX_PREPROCESS_SET_ECHO_STATE, pEcho) != 0 ||
        speex_preprocess_ctl(pPreprocess, SPEEX_PREPROCESS_SET_DENOISE, &nOn) != 0 ||
        speex_preprocess_ctl(pPreprocess, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &nNoiseDb) != 0 ||
        speex_preprocess_ctl(pPreprocess, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &nEchoDb) != 0 ||
        speex_preprocess_ctl(pPreprocess, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &nActiveDb) !=
            0 ||
        speex_preprocess_ctl(pPreprocess, SPEEX_PREPROCESS_SET_AGC, &nOff) != 0) {
      Report("the echo canceller refused its settings");
      return false;
    }
    return true;
  }
};

class SpeexEchoCanceller final : public EchoCanceller {
 public:
  bool Open(int nSampleRate, size_t nBufferFrames) {
    // Blocks of 20 ms where the buffers allow: the filter adapts better than on blocks of 10 ms
    // (by 5 to 7 dB on the test's rooms with echoes up to 30 ms late; those of 40 ms did worse).
    m_n10ms = BlockFrames(nSampleRate);
    m_nBlock = nBufferFrames % (2 * m_n10ms) == 0 ? 2 * m_n10ms : m_n10ms;
    const int nBlock = static_cast<int>(m_nBlock);
    if (!m_stages[0].Open(nSampleRate, nBlock) || !m_stages[1].Open(nSampleRate, nBlock)) {
      return false;
    }
    m_out.assign(m_nBlock, 0);
    m_farLine.assign(kMaxDelayBlocks * m_n10ms + m_nBlock, 0);
    m_farEnvelope.assign(kWindowBlocks + kMaxDelayBlocks, 0.0);
    m_nearEnvelope.assign(kWindowBlocks + kMaxDelayBlocks, 0.0);
    // The streams since the start, as far back as the delay's search looks.
    m_nHistory = (kWindowBlocks + kMaxDelayBlocks) * m_n10ms;
    m_nHistory += m_nBlock - m_nHistory % m_nBlock;
    m_farHistory.assign(m_nHistory, 0);
    m_nearHistory.assign(m_nHistory, 0);
    return true;
  }

  void Process(const int16_t* pFar, int16_t* pNear, size_t nFrames) override {
    for (size_t at = 0; at + m_nBlock <= nFrames; at += m_nBlock) {
      for (size_t sub = 0; sub < m_nBlock; sub += m_n10ms) {
        Envelope(pFar + at + sub, pNear + at + sub);
      }
      if (!m_bDelayFound) {
        std::memcpy(m_farHistory.data() + m_nHistoryAt, pFar + at, m_nBlock * sizeof(int16_t));
        std::memcpy(m_nearHistory.data() + m_nHistoryAt, pNear + at, m_nBlock * sizeof(int16_t));
        m_nHistoryAt = (m_nHistoryAt + m_nBlock) % m_nHistory;
        m_nHistorySeen = std::min(m_nHistorySeen + m_nBlock, m_nHistory);
      }
      // The far end, delayed by the bulk delay: the newest block at the line's end.
      const size_t nLine = m_farLine.size();
      std::memmove(m_farLine.data(), m_farLine.data() + m_nBlock,
                   (nLine - m_nBlock) * sizeof(int16_t));
      std::memcpy(m_farLine.data() + nLine - m_nBlock, pFar + at, m_nBlock * sizeof(int16_t));
      const int16_t* pDelayed = m_farLine.data() + nLine - m_nBlock - m_nDelayBlocks * m_n10ms;
      SpeexStages& stages = m_stages[m_nActive];
      speex_echo_cancellation(stages.pEcho, pNear + at, pDelayed, m_out.data());
      speex_preprocess_run(stages.pPreprocess, m_out.data());
      std::memcpy(pNear + at, m_out.data(), m_nBlock * sizeof(int16_t));
    }
  }

 private:
  // Log energies of 10 ms of each stream, newest last; every so often the bulk delay is looked
  // for again.
  void Envelope(const int16_t* pFar, const int16_t* pNear) {
    double far = 0, near = 0;
    for (size_t i = 0; i < m_n10ms; ++i) {
      far += static_cast<double>(pFar[i]) * pFar[i];
      near += static_cast<double>(pNear[i]) * pNear[i];
    }
    std::rotate(m_farEnvelope.begin(), m_farEnvelope.begin() + 1, m_farEnvelope.end());
    std::rotate(m_nearEnvelope.begin(), m_nearEnvelope.begin() + 1, m_nearEnvelope.end());
    m_farEnvelope.back() = std::log10(far + 1.0);
    m_nearEnvelope.back() = std::log10(near + 1.0);
    if (!m_bDelayFound && ++m_nBlocks % kEstimateEveryBlocks == 0 &&
        m_nBlocks >= m_farEnvelope.size()) {
      EstimateDelay();
    }
  }

  // The canceller that takes over has heard nothing yet: it is given the streams it would have
  // heard since the start (as far back as they are kept), with the delay, so that it takes over
  // as converged as one that had run from the start. Its output of them is dropped. Once, on the
  // capture thread: a few milliseconds of work.
  void Replay() {
    SpeexStages& stages = m_stages[m_nActive];
    const size_t nDelay = m_nDelayBlocks * m_n10ms;
    const size_t nOldest = (m_nHistoryAt + m_nHistory - m_nHistorySeen) % m_nHistory;
    std::vector<int16_t>& far = m_farLine;  // as scratch: it is filled again below
    for (size_t done = 0; done + m_nBlock <= m_nHistorySeen; done += m_nBlock) {
      const size_t nAt = (nOldest + done) % m_nHistory;
      for (size_t i = 0; i < m_nBlock; ++i) {
        far[i] = done + i >= nDelay ? m_farHistory[(nOldest + done + i - nDelay) % m_nHistory]
                                    : static_cast<int16_t>(0);
      }
      speex_echo_cancellation(stages.pEcho, m_nearHistory.data() + nAt, far.data(), m_out.data());
      speex_preprocess_run(stages.pPreprocess, m_out.data());
    }
    // The delay line as it stands: the far end's last samples, the newest at its end.
    const size_t nLine = m_farLine.size();
    for (size_t i = 0; i < nLine; ++i) {
      m_farLine[i] = i + m_nHistorySeen >= nLine
                         ? m_farHistory[(m_nHistoryAt + m_nHistory - nLine + i) % m_nHistory]
                         : static_cast<int16_t>(0);
    }
  }

  // The lag at which the far envelope best explains the near one.
  void EstimateDelay() {
    const size_t nEnd = m_nearEnvelope.size();
    const size_t nFirst = nEnd - kWindowBlocks;
    double bestCorrelation = 0;
    size_t nBest = 0;
    for (size_t nLag = 0; nLag <= kMaxDelayBlocks; ++nLag) {
      double sumF = 0, sumN = 0;
      for (size_t t = nFirst; t < nEnd; ++t) {
        sumF += m_farEnvelope[t - nLag];
        sumN += m_nearEnvelope[t];
      }
      const double meanF = sumF / kWindowBlocks, meanN = sumN / kWindowBlocks;
      double cross = 0, varF = 0, varN = 0;
      for (size_t t = nFirst; t < nEnd; ++t) {
        const double f = m_farEnvelope[t - nLag] - meanF, n = m_nearEnvelope[t] - meanN;
        cross += f * n;
        varF += f * f;
        varN += n * n;
      }
      const double correlation = varF > 0 && varN > 0 ? cross / std::sqrt(varF * varN) : 0;
      if (correlation > bestCorrelation) {
        bestCorrelation = correlation;
        nBest = nLag;
      }
    }
    if (bestCorrelation < kMinCorrelation) return;
    // Found once: a filter that has converged would not follow a later move (it adapts slowly
    // once converged), so the delay is kept, and a fresh canceller set up beforehand takes over.
    m_bDelayFound = true;
    const size_t nWanted = nBest > kMarginBlocks ? nBest - kMarginBlocks : 0;
    if (nWanted < kMinMoveBlocks) return;
    m_nDelayBlocks = nWanted;
    m_nActive = 1;
    Replay();
  }

  size_t m_n10ms = 0;   // frames in 10 ms
  size_t m_nBlock = 0;  // frames the canceller takes at once
  // The canceller that runs until the delay is found, and the one for after it: both set up
  // when the capture starts, so that the capture thread allocates nothing.
  SpeexStages m_stages[2];
  size_t m_nActive = 0;
  bool m_bDelayFound = false;
  std::vector<spx_int16_t> m_out;      // one block
  std::vector<int16_t> m_farLine;      // the far end of the last kMaxDelayBlocks and one block
  size_t m_nDelayBlocks = 0;           // the bulk delay taken off, in 10 ms
  std::vector<double> m_farEnvelope;   // log energy per 10 ms
  std::vector<double> m_nearEnvelope;  // the same, of the microphone as captured
  size_t m_nBlocks = 0;                // blocks of 10 ms seen
  // The streams as captured, kept in rings until the delay is found.
  std::vector<int16_t> m_farHistory, m_nearHistory;
  size_t m_nHistory = 0;      // frames each ring holds, whole blocks
  size_t m_nHistoryAt = 0;    // where the next block goes
  size_t m_nHistorySeen = 0;  // frames in the rings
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
