#include "drift_corrector.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "report.h"

namespace pelmora {
namespace {

constexpr int kChannels = 2;
// The controller settles like a critically damped spring of 0.3 rad/s (a period of 20 s): by
// 10 s it has taken out most of what a difference of 2000 parts per million puts between the
// streams while the first buffers are learnt (3 ms), and it carries little of the backlogs'
// jitter (a few ms of scheduling) into the ratio. Faster would carry more.
constexpr double kOmega = 0.3;  // rad/s
constexpr double kDamping = 1.0;
// The distance steered by is smoothed over a few buffers, which keeps most of the backlogs'
// jitter out of the ratio and lags the controller by a small part of its period.
constexpr double kSmoothing = 0.25;
// Buffers of distances the controller learns from before it steers.
constexpr int kLearnBuffers = 16;
// No pair of sound cards is 1 % apart; a ratio held to that keeps a bad count from racing.
constexpr double kMaxCorrection = 0.01;
// Buffers running the distance must stay 1 ms off before the resampler takes over.
constexpr int kEngageBuffers = 5;
// The ratio reaches the resampler as a change of so many output samples in this many.
constexpr int kCompensationDistance = 1'000'000;

}  // namespace

DriftCorrector::DriftCorrector(int32_t nSampleRate, size_t nBufferFrames)
    : m_nSampleRate(nSampleRate),
      m_nBufferFrames(nBufferFrames),
      m_input((nBufferFrames + nBufferFrames / 50 + 64) * kChannels, 0),
      m_history(kFilterHalf * kChannels, 0),
      m_discard(4 * kFilterHalf * kChannels, 0) {}

DriftCorrector::~DriftCorrector() {
  swr_free(&m_pResampler);
}

std::unique_ptr<DriftCorrector> DriftCorrector::Create(int32_t nSampleRate, size_t nBufferFrames) {
  std::unique_ptr<DriftCorrector> corrector(new DriftCorrector(nSampleRate, nBufferFrames));
  if (!corrector->Setup()) return nullptr;
  return corrector;
}

bool DriftCorrector::Setup() {
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  int nError = swr_alloc_set_opts2(&m_pResampler, &stereo, AV_SAMPLE_FMT_S16, m_nSampleRate,
                                   &stereo, AV_SAMPLE_FMT_S16, m_nSampleRate, 0, nullptr);
  // Equal rates would pass the samples through untouched; the compensation needs the filter.
  if (nError >= 0) nError = av_opt_set_int(m_pResampler, "flags", SWR_FLAG_RESAMPLE, 0);
  if (nError >= 0) nError = swr_init(m_pResampler);
  if (nError >= 0) nError = swr_set_compensation(m_pResampler, 0, kCompensationDistance);
  if (nError >= 0) {
    // One buffer of silence sizes the resampler's own buffers here rather than on the capture
    // thread. It keeps the last of it as its look-ahead, which Engage takes out again.
    std::vector<int16_t> out(m_nBufferFrames * kChannels);
    const uint8_t* pIn = reinterpret_cast<const uint8_t*>(m_input.data());
    uint8_t* pOut = reinterpret_cast<uint8_t*>(out.data());
    nError = swr_convert(m_pResampler, &pOut, static_cast<int>(m_nBufferFrames), &pIn,
                         static_cast<int>(m_nBufferFrames));
  }
  if (nError < 0) {
    char szWhy[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(nError, szWhy, sizeof(szWhy));
    Report("cannot set up the microphone's resampler: %s", szWhy);
    return false;
  }
  return true;
}

double DriftCorrector::Held() const {
  if (!m_bResampling) return 0;
  constexpr int64_t kSubFrames = 256;
  return static_cast<double>(swr_get_delay(m_pResampler, m_nSampleRate * kSubFrames)) / kSubFrames;
}

size_t DriftCorrector::Wanted(size_t nFrames) const {
  // At the largest ratio: a backend asks before it steers, and steering may raise the ratio.
  return static_cast<size_t>(std::ceil(static_cast<double>(nFrames) * (1 + kMaxCorrection))) + 1;
}

void DriftCorrector::Steer(double fFirstBacklog, double fSecondBacklog) {
  const double fDistance = fSecondBacklog + Held() - fFirstBacklog;
  const auto nBuffer = static_cast<double>(m_nBufferFrames);
  if (m_nLearnt < kLearnBuffers) {
    // A backlog counted at one instant is off by the fragments' lateness, a few ms: the distance
    // to keep, and a first guess of the clocks' difference, come from a line through the first
    // buffers' distances, taken at the ratio 1.
    const auto x = static_cast<double>(m_nLearnt++);
    m_fSumX += x;
    m_fSumY += fDistance;
    m_fSumXX += x * x;
    m_fSumXY += x * fDistance;
    if (m_nLearnt < kLearnBuffers) return;
    const double n = kLearnBuffers;
    const double fSlope = (n * m_fSumXY - m_fSumX * m_fSumY) / (n * m_fSumXX - m_fSumX * m_fSumX);
    m_fTarget = (m_fSumY - fSlope * m_fSumX) / n;
    m_fIntegral = std::clamp(fSlope / nBuffer, -kMaxCorrection, kMaxCorrection);
    m_fError = fDistance - m_fTarget;
  }
  const double fError = fDistance - m_fTarget;  // frames the second stream is ahead
  if (std::fabs(fError - m_fError) > nBuffer / 2) {
    // No clock drifts that far in one buffer: a stream stopped and went on. Its new place is
    // kept rather than raced back to.
    m_fTarget += fError - m_fError;
  } else {
    m_fError += kSmoothing * (fError - m_fError);
  }
  if (!m_bResampling) {
    // Devices on one clock (a card's microphone beside its own monitor) keep their distance to
    // within their jitter, and their frames pass untouched. Once the distance has moved by 1 ms
    // for several buffers running, the clocks differ, and the resampler takes over for good.
    m_nBeyond = std::fabs(m_fError) > m_nSampleRate / 1000.0 ? m_nBeyond + 1 : 0;
    if (m_nBeyond < kEngageBuffers) return;
    m_bResampling = true;
    m_bPrime = true;
  }
  const double fPeriod = nBuffer / m_nSampleRate;
  const double fRate = static_cast<double>(m_nSampleRate);
  m_fIntegral = std::clamp(m_fIntegral + kOmega * kOmega / fRate * m_fError * fPeriod,
                           -kMaxCorrection, kMaxCorrection);
  m_fCorrection = std::clamp(2 * kDamping * kOmega / fRate * m_fError + m_fIntegral,
                             -kMaxCorrection, kMaxCorrection);
}

size_t DriftCorrector::PassThrough(Reader read, void* pUser, int16_t* pOut, size_t nFrames) {
  size_t nDone = 0;
  while (nDone < nFrames) {
    const size_t nIn = read(pUser, pOut + nDone * kChannels, nFrames - nDone);
    if (nIn == 0) break;
    nDone += nIn;
  }
  // The frames given last, for the resampler's filter should it take over.
  const size_t nKeep = std::min(nDone, kFilterHalf);
  std::memmove(m_history.data(), m_history.data() + nKeep * kChannels,
               (kFilterHalf - nKeep) * kChannels * sizeof(int16_t));
  std::memcpy(m_history.data() + (kFilterHalf - nKeep) * kChannels,
              pOut + (nDone - nKeep) * kChannels, nKeep * kChannels * sizeof(int16_t));
  return nDone;
}

void DriftCorrector::Engage(Reader read, void* pUser) {
  // The resampler still holds the silence of Setup. The frames given last go in behind it, then
  // the stream's next frames, for the filter's look-ahead; what comes out for the silence and
  // for the frames given last is dropped. Its filter then sees the frames given last, and its
  // next frame out is the stream's next frame.
  int nDrop = static_cast<int>(std::lround(swr_get_delay(m_pResampler, m_nSampleRate))) +
              static_cast<int>(kFilterHalf);
  nDrop = std::min(nDrop, static_cast<int>(m_discard.size() / kChannels));
  uint8_t* pDiscard = reinterpret_cast<uint8_t*>(m_discard.data());
  const uint8_t* pHistory = reinterpret_cast<const uint8_t*>(m_history.data());
  nDrop -= std::max(
      0, swr_convert(m_pResampler, &pDiscard, nDrop, &pHistory, static_cast<int>(kFilterHalf)));
  size_t nIn = 0;
  while (nIn < 2 * kFilterHalf) {
    const size_t n = read(pUser, m_input.data() + nIn * kChannels, 2 * kFilterHalf - nIn);
    if (n == 0) break;
    nIn += n;
  }
  const uint8_t* pIn = reinterpret_cast<const uint8_t*>(m_input.data());
  swr_convert(m_pResampler, &pDiscard, nDrop, &pIn, static_cast<int>(nIn));
}

size_t DriftCorrector::Pull(Reader read, void* pUser, int16_t* pOut, size_t nFrames) {
  nFrames = std::min(nFrames, m_nBufferFrames);
  if (!m_bResampling) {
    const size_t nDone = PassThrough(read, pUser, pOut, nFrames);
    std::memset(pOut + nDone * kChannels, 0, (nFrames - nDone) * kChannels * sizeof(int16_t));
    return nDone;
  }
  if (m_bPrime) {
    Engage(read, pUser);
    m_bPrime = false;
  }
  // Taking more of the second stream per frame given is giving fewer frames per frame taken:
  // a negative change of the output.
  swr_set_compensation(m_pResampler,
                       static_cast<int>(std::lround(-m_fCorrection * kCompensationDistance)),
                       kCompensationDistance);
  const size_t nInputFrames = m_input.size() / kChannels;
  size_t nDone = 0;
  size_t nAtLeast = 0;
  while (nDone < nFrames) {
    // Only what the frames still to give need, beyond what the resampler holds: fed more, it
    // would keep the rest, and at a ratio below 1 what it keeps would grow buffer by buffer.
    const size_t nLeft = nFrames - nDone;
    const double fNeed = static_cast<double>(nLeft) * Ratio() + kFilterHalf - Held();
    const size_t nWant = std::min(
        nInputFrames, std::max(nAtLeast, fNeed > 0 ? static_cast<size_t>(std::ceil(fNeed)) : 0));
    const size_t nIn = nWant > 0 ? read(pUser, m_input.data(), nWant) : 0;
    const uint8_t* pIn = reinterpret_cast<const uint8_t*>(m_input.data());
    uint8_t* pTo = reinterpret_cast<uint8_t*>(pOut + nDone * kChannels);
    const int nGot =
        swr_convert(m_pResampler, &pTo, static_cast<int>(nLeft), &pIn, static_cast<int>(nIn));
    if (nGot < 0) break;
    if (nGot == 0 && nIn == 0) {
      if (nWant > 0) break;  // the stream ran dry
      nAtLeast = 1;          // the count was a frame short
      continue;
    }
    nDone += static_cast<size_t>(nGot);
  }
  if (nDone < nFrames) {
    std::memset(pOut + nDone * kChannels, 0, (nFrames - nDone) * kChannels * sizeof(int16_t));
  }
  return nDone;
}

}  // namespace pelmora
