#include "drift_fixture.h"

#include <algorithm>
#include <cmath>

namespace drift_test {
namespace {

// A click every half second or so (irregular, so that no buffer length lines up with them),
// the first at 1 s: a Gaussian pulse of 0.25 ms, far below the resampler's cut-off, so that
// its peak survives resampling to a small part of a frame.
constexpr double kFirstClick = 1.0;
constexpr double kSpacing = 0.5;
constexpr double kSigma = 0.25e-3;
constexpr double kPeak = 20000;

double ClickTime(int64_t k) {
  return kFirstClick + kSpacing * static_cast<double>(k) + 0.011 * static_cast<double>(k % 7);
}

}  // namespace

int16_t SignalAt(double fWall) {
  const auto k = static_cast<int64_t>(std::floor((fWall - kFirstClick) / kSpacing));
  double fValue = 0;
  for (int64_t j = std::max<int64_t>(k - 1, 0); j <= k + 1; ++j) {
    const double d = (fWall - ClickTime(j)) / kSigma;
    if (std::fabs(d) < 8) fValue += kPeak * std::exp(-0.5 * d * d);
  }
  return static_cast<int16_t>(std::lround(fValue));
}

Simulation::Simulation(Device first, Device second, uint32_t nSeed)
    : m_first{first, {}, 0, 0, 0, 0}, m_second{second, {}, 0, 0, 0, 0}, m_random(nSeed) {
  ScheduleNext(m_first);
  ScheduleNext(m_second);
}

void Simulation::ScheduleNext(Stream& stream) {
  const double fDue =
      static_cast<double>((stream.nFragments + 1) * stream.device.nFragment) / stream.device.fRate;
  std::uniform_real_distribution<double> jitter(0, stream.device.fJitterMs * 1e-3);
  const Device& d = stream.device;
  double fLate = d.fStepMs < 0 ? -d.fStepMs : 0;
  if (d.fStepMs != 0 && fDue >= d.fStepAt) fLate += d.fStepMs;
  // Fragments arrive in order, however late.
  stream.fNextArrival = std::max(stream.fArrival, fDue + fLate * 1e-3 + jitter(m_random));
}

void Simulation::Arrive(Stream& stream) {
  const uint64_t nFirst = stream.nFragments * stream.device.nFragment;
  for (uint64_t i = nFirst; i < nFirst + stream.device.nFragment; ++i) {
    const int16_t v = SignalAt(static_cast<double>(i) / stream.device.fRate);
    stream.frames.push_back(v);
    stream.frames.push_back(v);
  }
  stream.fArrival = stream.fNextArrival;
  ++stream.nFragments;
  ScheduleNext(stream);
}

Recording Simulation::Run(pelmora::DriftCorrector& corrector, size_t nBufferFrames, double fSeconds,
                          bool bSteer) {
  Recording rec;
  const auto nTotal = static_cast<size_t>(fSeconds * m_first.device.fRate);
  std::vector<int16_t> out(nBufferFrames * 2);
  auto read = [&](int16_t* pTo, size_t nFrames) {
    const size_t n = std::min(nFrames, m_second.Available());
    std::copy_n(m_second.frames.begin() + static_cast<ptrdiff_t>(m_second.nRead * 2), n * 2, pTo);
    for (size_t i = 0; i < n; ++i) rec.taken.push_back(pTo[i * 2]);
    m_second.nRead += n;
    return n;
  };
  while (rec.left.size() < nTotal) {
    Stream& next = m_first.fNextArrival <= m_second.fNextArrival ? m_first : m_second;
    const double fNow = next.fNextArrival;
    Arrive(next);
    while (m_first.Available() >= nBufferFrames &&
           m_second.Available() >= corrector.Wanted(nBufferFrames)) {
      if (bSteer) {
        // What each device produced and we have not taken, counted at this instant.
        auto backlog = [&](const Stream& s) {
          return static_cast<double>(s.Available()) + (fNow - s.fArrival) * s.device.fRate;
        };
        corrector.Steer(backlog(m_first), backlog(m_second));
      }
      for (size_t i = 0; i < nBufferFrames; ++i) {
        rec.left.push_back(m_first.frames[(m_first.nRead + i) * 2]);
      }
      m_first.nRead += nBufferFrames;
      if (corrector.Pull(read, out.data(), nBufferFrames) < nBufferFrames) ++rec.nShortPulls;
      for (size_t i = 0; i < nBufferFrames; ++i) rec.right.push_back(out[i * 2]);
    }
    // Taken frames are forgotten now and then, so the fixture stays small.
    for (Stream* s : {&m_first, &m_second}) {
      if (s->nRead > 1 << 20) {
        s->frames.erase(s->frames.begin(),
                        s->frames.begin() + static_cast<ptrdiff_t>(s->nRead * 2));
        s->nRead = 0;
      }
    }
  }
  return rec;
}

size_t ClicksBefore(double fWallSeconds) {
  size_t n = 0;
  while (ClickTime(static_cast<int64_t>(n)) < fWallSeconds) ++n;
  return n;
}

std::vector<double> FindClicks(const std::vector<int16_t>& mono, int32_t nRate) {
  std::vector<double> clicks;
  const size_t nGap = static_cast<size_t>(nRate / 50);  // one click is one run above half its peak
  size_t i = 1;
  while (i + 1 < mono.size()) {
    if (mono[i] < kPeak / 2) {
      ++i;
      continue;
    }
    size_t nTop = i;
    const size_t nEnd = std::min(mono.size() - 1, i + nGap);
    for (; i < nEnd && mono[i] >= kPeak / 4; ++i) {
      if (mono[i] > mono[nTop]) nTop = i;
    }
    // A Gaussian is a parabola in its logarithm: three samples place its peak.
    const double a = std::log(std::max<double>(mono[nTop - 1], 1));
    const double b = std::log(static_cast<double>(mono[nTop]));
    const double c = std::log(std::max<double>(mono[nTop + 1], 1));
    const double fDenominator = a - 2 * b + c;
    clicks.push_back(static_cast<double>(nTop) +
                     (fDenominator != 0 ? 0.5 * (a - c) / fDenominator : 0));
  }
  return clicks;
}

}  // namespace drift_test
