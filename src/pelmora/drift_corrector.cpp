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
// No pair of sound cards is 1 % apart; a ratio held to that keeps a bad count from racing.
constexpr double kMaxCorrection = 0.01;
// The ratio reaches the resampler as a change of so many output samples in this many.
constexpr int kCompensationDistance = 1'000'000;

// Telling drift from jitter. A fragment's lateness moves a point off the line by a few ms, once;
// a step moves every point after it by the same amount: kStepBuffers points running more than
// kStepJitters times the jitter off the line, on one side, are a step, measured over the first
// kStepSettle points after it. The jitter is the points'
// smoothed distance from the line, no smaller than kJitterFloorMs. The line looks for steps once
// it has seen kLeastBuffers points; before, too few points tell the jitter.
constexpr double kStepJitters = 3;
constexpr double kJitterFloorMs = 0.25;
constexpr double kJitterSmoothing = 1.0 / 32;
// The drift is measured once the line has seen kLeastBuffers points, its slope is kSignificance
// times its standard error, and the drift it shows has moved the streams by more than kEngageMs
// and kEngageJitters times the jitter: a step too small to be seen as one (under kStepJitters
// times the jitter) moves a line through it by no more than one and a half times itself.
constexpr double kSignificance = 5;
constexpr double kLeastBuffers = 10;
constexpr double kEngageMs = 1;
constexpr double kEngageJitters = 5;
// What the second stream is ahead of where its clock puts it is taken out over so many buffers
// (2 s), at no more than this much beside the clocks' difference.
constexpr double kCatchUpBuffers = 20;
constexpr double kMaxCatchUp = 0.005;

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

void DriftCorrector::Line::Add(double x, double v) {
  ++n;
  const double dx = x - fMeanX;
  const double dv = v - fMeanV;
  fMeanX += dx / n;
  fMeanV += dv / n;
  fXX += dx * (x - fMeanX);
  fXV += dx * (v - fMeanV);
  fVV += dv * (v - fMeanV);
}

double DriftCorrector::Line::Residual() const {
  if (n < 3 || fXX <= 0) return 0;
  return std::sqrt(std::max(0.0, fVV - fXV * fXV / fXX) / (n - 2));
}

double DriftCorrector::Jitter() const {
  return std::max(std::sqrt(m_fJitter2), kJitterFloorMs * m_nSampleRate / 1000.0);
}

void DriftCorrector::Learn(double x, double v, double fResidual) {
  m_line.Add(x, v);
  if (m_line.n == kLeastBuffers) {
    m_fJitter2 = m_line.Residual() * m_line.Residual();
  } else if (m_line.n > kLeastBuffers) {
    m_fJitter2 += kJitterSmoothing * (fResidual * fResidual - m_fJitter2);
  }
}

double DriftCorrector::ClockDifference() const {
  return m_bResampling ? m_line.Slope() / static_cast<double>(m_nBufferFrames) : 0;
}

void DriftCorrector::Steer(double fFirstBacklog, double fSecondBacklog) {
  const auto nBuffer = static_cast<double>(m_nBufferFrames);
  const auto fRead = static_cast<double>(m_nRead);
  const auto fGiven = static_cast<double>(m_nGiven);
  // The first device's time, in buffers, and what the second device produced beyond it: each
  // one's frames delivered and still to come.
  double x = (fFirstBacklog + fGiven) / nBuffer;
  double u = (fSecondBacklog + fRead) - (fFirstBacklog + fGiven);
  if (!m_bStarted) {
    m_bStarted = true;
    m_fX0 = x;
    m_fU0 = u;
  }
  x -= m_fX0;
  u -= m_fU0;
  const double v = u - m_fSteps;
  if (m_line.n < kLeastBuffers) {
    Learn(x, v, 0);
  } else {
    // How far the point is off the line, against how far jitter and the line's own uncertainty
    // put it.
    const double r = v - m_line.At(x);
    const double dx = x - m_line.fMeanX;
    const double fSpread = Jitter() * std::sqrt(1 + 1 / m_line.n + dx * dx / m_line.fXX);
    const bool bOff = std::fabs(r) > kStepJitters * fSpread;
    if (m_nOff > 0 && !m_bStep && (!bOff || (r > 0) != (m_offR[0] > 0))) {
      // The points off the line were jitter, not a step.
      for (int i = 0; i < m_nOff; ++i) Learn(m_offX[i], m_offV[i], m_offR[i]);
      m_nOff = 0;
    }
    if (!bOff && !m_bStep) {
      Learn(x, v, r);
    } else {
      m_offX[m_nOff] = x;
      m_offV[m_nOff] = v;
      m_offR[m_nOff] = r;
      // kStepBuffers points running off by about as much are a step, which becomes the new
      // distance rather than drift to take out. The points until kStepSettle measure it, against
      // the line as it was before it, and then join the line less the step.
      if (++m_nOff == kStepBuffers) m_bStep = true;
      if (m_nOff == kStepSettle) {
        double fStep = 0;
        for (const double fOff : m_offR) fStep += fOff / kStepSettle;
        m_fSteps += fStep;
        for (int i = 0; i < kStepSettle; ++i) {
          Learn(m_offX[i], m_offV[i] - fStep, m_offR[i] - fStep);
        }
        m_nOff = 0;
        m_bStep = false;
      }
    }
  }

  const double fSlope = m_line.Slope();  // frames per buffer
  if (!m_bResampling) {
    // Devices on one clock (a card's microphone beside its own monitor) show no slope beyond
    // their jitter, and their frames pass untouched. Once the slope is beyond it, and the drift
    // it shows beyond what jitter and a step unseen could make, the resampler takes over for good.
    const double fError = m_line.Residual() / std::sqrt(std::max(m_line.fXX, 1e-9));
    const double fMoved = std::fabs(fSlope) * x;
    if (m_line.n < kLeastBuffers || std::fabs(fSlope) <= kSignificance * fError ||
        fMoved <= std::max(kEngageMs * m_nSampleRate / 1000.0, kEngageJitters * Jitter())) {
      return;
    }
    m_bResampling = true;
    m_bPrime = true;
  }
  // What the second stream is ahead of where its clock puts it: the drift since the first Steer,
  // less what was taken beyond what was given to make up for it (the resampler's own store is
  // not taken yet).
  const double fAhead = fSlope * x - (fRead - Held() - fGiven);
  const double fCatchUp = std::clamp(fAhead / kCatchUpBuffers / nBuffer, -kMaxCatchUp, kMaxCatchUp);
  m_fCorrection = std::clamp(fSlope / nBuffer + fCatchUp, -kMaxCorrection, kMaxCorrection);
}

size_t DriftCorrector::PassThrough(Reader read, void* pUser, int16_t* pOut, size_t nFrames) {
  size_t nDone = 0;
  while (nDone < nFrames) {
    const size_t nIn = read(pUser, pOut + nDone * kChannels, nFrames - nDone);
    if (nIn == 0) break;
    nDone += nIn;
  }
  m_nRead += nDone;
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
  m_nRead += nIn;
  const uint8_t* pIn = reinterpret_cast<const uint8_t*>(m_input.data());
  swr_convert(m_pResampler, &pDiscard, nDrop, &pIn, static_cast<int>(nIn));
}

size_t DriftCorrector::Pull(Reader read, void* pUser, int16_t* pOut, size_t nFrames) {
  nFrames = std::min(nFrames, m_nBufferFrames);
  m_nGiven += nFrames;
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
    m_nRead += nIn;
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
