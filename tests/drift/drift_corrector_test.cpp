// The drift corrector offline: two devices whose clocks are 2000 parts per million apart (ten
// times what real devices drift, so that a few minutes show what two hours would), each
// clicking at the same instants of the wall clock and handing its frames over in fragments
// that arrive a little late, as a sound server's do. The capture is simulated around them:
// a buffer is taken when the first stream holds one and the second what the corrector wants,
// as a backend does. The clicks in the two channels must stay within 2 ms of each other once
// the first 10 s are over, and none may be lost or come twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "drift_corrector.h"
#include "drift_fixture.h"

namespace {

using drift_test::Device;
using drift_test::FindClicks;
using drift_test::Simulation;

constexpr int32_t kRate = 48000;
constexpr size_t kBufferFrames = kRate / 10;
constexpr double kSeconds = 150;
constexpr double kSettleSeconds = 10;

struct DriftCase {
  const char* szName;
  double fPpm;             // the second device's clock against the first's
  size_t nSecondFragment;  // frames the second device hands over at a time
  double fJitterMs;        // each fragment arrives up to this much later than due
  double fBoundMs;         // how far apart the clicks may be after the first 10 s
  double fStepMs = 0;      // from 30 s on, the second device's fragments arrive this much later
};

void PrintTo(const DriftCase& c, std::ostream* os) {
  *os << c.szName;
}

class DriftCorrectorTest : public ::testing::TestWithParam<DriftCase> {};

TEST_P(DriftCorrectorTest, ClicksStayTogetherAndNoneIsLostOrDoubled) {
  const DriftCase& c = GetParam();
  const uint32_t nSeed = static_cast<uint32_t>(std::lround(c.fPpm)) ^ 0x5eedu;
  SCOPED_TRACE(std::string("seed ") + std::to_string(nSeed));
  auto corrector = pelmora::DriftCorrector::Create(kRate, kBufferFrames);
  ASSERT_NE(corrector, nullptr);

  Simulation sim(Device{kRate, kBufferFrames, c.fJitterMs},
                 Device{kRate * (1 + c.fPpm * 1e-6), c.nSecondFragment, c.fJitterMs, 30, c.fStepMs},
                 nSeed);
  const auto result = sim.Run(*corrector, kBufferFrames, kSeconds, /*bSteer=*/true);

  EXPECT_EQ(result.nShortPulls, 0u) << "the second stream ran dry: silence was inserted";
  // Only a second clock engages the resampler.
  EXPECT_EQ(corrector->Resampling(), c.fPpm != 0);
  const auto left = FindClicks(result.left, kRate);
  const auto right = FindClicks(result.right, kRate);
  // Every click the first device made within the recording, the last half second aside (its
  // partner may still be on its way), is in both channels exactly once.
  const size_t nExpected =
      drift_test::ClicksBefore(static_cast<double>(result.left.size()) / kRate - 0.5);
  ASSERT_GE(left.size(), nExpected);
  ASSERT_GE(right.size(), nExpected);
  EXPECT_LE(left.size(), nExpected + 1);
  EXPECT_LE(right.size(), nExpected + 1);
  double fWorstMs = 0;
  for (size_t i = 0; i < nExpected; ++i) {
    const double fSkewMs = (right[i] - left[i]) * 1000.0 / kRate;
    if (left[i] / kRate < kSettleSeconds) continue;
    fWorstMs = std::max(fWorstMs, std::fabs(fSkewMs));
    EXPECT_LE(std::fabs(fSkewMs), c.fBoundMs) << "click " << i << " at " << left[i] / kRate << " s";
  }
  RecordProperty("worst_skew_us", static_cast<int>(fWorstMs * 1000));
  // The corrector learnt the clocks' difference, and holds no more of the stream than its filter
  // and a buffer's rounding need.
  EXPECT_NEAR(corrector->ClockDifference() * 1e6, c.fPpm, 250);
  EXPECT_LT(corrector->Held(), 64);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, DriftCorrectorTest,
    ::testing::Values(
        // Fragments that arrive on time: only the corrector's own error is left.
        DriftCase{"FastOnTime", 2000, kBufferFrames, 0, 0.5},
        DriftCase{"SlowOnTime", -2000, kBufferFrames, 0, 0.5},
        // Fragments up to 2 ms late, as a server hands them over.
        DriftCase{"Fast", 2000, kBufferFrames, 2, 2}, DriftCase{"Slow", -2000, kBufferFrames, 2, 2},
        DriftCase{"SameClock", 0, kBufferFrames, 2, 2},
        // A USB microphone hands over 10 ms at a time, late by up to 5 ms.
        DriftCase{"SmallFragmentsLate", 2000, kBufferFrames / 10, 5, 2},
        // Part-way through, the microphone's frames reach us 5 ms later: its backlog steps, but
        // its clock is what it was, and so is where its clicks belong.
        DriftCase{"FastWithStep", 2000, kBufferFrames, 2, 2, 5},
        DriftCase{"SlowWithStep", -2000, kBufferFrames / 10, 2, 2, -5}),
    [](const ::testing::TestParamInfo<DriftCase>& param) { return param.param.szName; });

// The fixture itself shows the fault: uncorrected, the same clocks put the clicks far apart.
TEST(DriftFixtureTest, UncorrectedClocksDriftApart) {
  auto corrector = pelmora::DriftCorrector::Create(kRate, kBufferFrames);
  ASSERT_NE(corrector, nullptr);
  Simulation sim(Device{kRate, kBufferFrames, 2}, Device{kRate * (1 + 2000e-6), kBufferFrames, 2},
                 1);
  const auto result = sim.Run(*corrector, kBufferFrames, 30, /*bSteer=*/false);
  const auto left = FindClicks(result.left, kRate);
  const auto right = FindClicks(result.right, kRate);
  ASSERT_GT(left.size(), 40u);
  ASSERT_GE(right.size(), left.size() - 1);
  const size_t nLast = left.size() - 2;
  EXPECT_GT(std::fabs(right[nLast] - left[nLast]) * 1000.0 / kRate, 40.0);
}

// Two devices on one clock whose frames begin to reach us later, or sooner, part-way through (a
// sink made anew on a driver of its own, a device that stopped and went on): the backlogs'
// distance steps, but the clocks still agree, so the frames pass untouched, sample for sample.
struct StepCase {
  const char* szName;
  bool bSecond;      // the step is the second device's, else the first's
  size_t nFragment;  // frames each device hands over at a time
  double fJitterMs;
  double fStepMs;
};

void PrintTo(const StepCase& c, std::ostream* os) {
  *os << c.szName;
}

class DriftStepTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(DriftStepTest, AStepIsTheNewDistanceAndOneClockPassesUntouched) {
  const StepCase& c = GetParam();
  auto corrector = pelmora::DriftCorrector::Create(kRate, kBufferFrames);
  ASSERT_NE(corrector, nullptr);
  Device first{kRate, c.nFragment, c.fJitterMs}, second{kRate, c.nFragment, c.fJitterMs};
  Device& stepped = c.bSecond ? second : first;
  stepped.fStepAt = 20;
  stepped.fStepMs = c.fStepMs;
  Simulation sim(first, second, 7);
  const auto result = sim.Run(*corrector, kBufferFrames, 60, /*bSteer=*/true);
  EXPECT_FALSE(corrector->Resampling()) << "one clock was taken for two";
  EXPECT_EQ(corrector->Ratio(), 1.0);
  EXPECT_EQ(result.nShortPulls, 0u);
  ASSERT_EQ(result.right.size(), result.taken.size());
  EXPECT_TRUE(result.right == result.taken) << "frames of one clock were changed";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DriftStepTest,
    ::testing::Values(StepCase{"SecondLater", true, kBufferFrames, 2, 5},
                      StepCase{"SecondSooner", true, kBufferFrames, 2, -5},
                      StepCase{"FirstLater", false, kBufferFrames, 2, 5},
                      // A device that stopped for a third of a second and went on.
                      StepCase{"SecondPaused", true, kBufferFrames, 2, 300},
                      // Small fragments, late by up to 5 ms, and a step of about as much.
                      StepCase{"SmallFragments", true, kBufferFrames / 10, 5, 6}),
    [](const ::testing::TestParamInfo<StepCase>& param) { return param.param.szName; });

// A stream that stops for a while and goes on (a suspended device) moves the distance by far
// more than any clock, while the resampler runs: the corrector keeps the new distance and the
// clocks' difference it measured instead of racing to the old distance.
TEST(DriftCorrectorSteerTest, AJumpWhileResamplingIsTakenAsTheNewDistance) {
  auto corrector = pelmora::DriftCorrector::Create(kRate, kBufferFrames);
  ASSERT_NE(corrector, nullptr);
  constexpr double kPpm = 2000;
  std::vector<int16_t> out(kBufferFrames * 2);
  double fRead = 0;
  auto read = [&](int16_t* pTo, size_t nFrames) {
    std::fill_n(pTo, nFrames * 2, int16_t{0});
    fRead += static_cast<double>(nFrames);
    return nFrames;
  };
  // The second device makes 2000 ppm more than the first's buffer a buffer.
  auto steer = [&](int nBuffer, double fJump) {
    const double fProduced = (nBuffer + 1) * (1 + kPpm * 1e-6) * kBufferFrames;
    corrector->Steer(kBufferFrames, fProduced + fJump - fRead);
    corrector->Pull(read, out.data(), kBufferFrames);
  };
  int i = 0;
  for (; i < 100; ++i) steer(i, 0);
  ASSERT_TRUE(corrector->Resampling());
  EXPECT_NEAR(corrector->ClockDifference() * 1e6, kPpm, 20);
  for (; i < 110; ++i) steer(i, 24000);  // half a second more
  EXPECT_NEAR(corrector->ClockDifference() * 1e6, kPpm, 20);
  EXPECT_NEAR((corrector->Ratio() - 1) * 1e6, kPpm, 100);  // racing there would take 1 %
}

// Until the drift is measured, the frames pass untouched, sample for sample. Then the resampler
// takes over without a step in the signal: its filter goes on from the frames given last and its
// first frame is the stream's next.
TEST(DriftCorrectorPassTest, OneClockPassesUntouchedAndTheTakeOverIsSeamless) {
  auto corrector = pelmora::DriftCorrector::Create(kRate, kBufferFrames);
  ASSERT_NE(corrector, nullptr);
  constexpr double kAmplitude = 10000;
  constexpr double kStep = 2 * 3.14159265358979 * 440 / kRate;  // a 440 Hz tone
  std::vector<int16_t> in;
  auto read = [&](int16_t* pTo, size_t nFrames) {
    for (size_t i = 0; i < nFrames; ++i) {
      const auto v = static_cast<int16_t>(
          std::lround(kAmplitude * std::sin(kStep * static_cast<double>(in.size() / 2))));
      in.push_back(v);
      in.push_back(v);
      pTo[i * 2] = pTo[i * 2 + 1] = v;
    }
    return nFrames;
  };
  std::vector<int16_t> out, buffer(kBufferFrames * 2);
  size_t nTakeOver = 0;
  for (int i = 0; i < 40; ++i) {
    // The second device makes 2000 ppm more than the first's buffer a buffer.
    const double fProduced = (i + 1) * (1 + 2000e-6) * kBufferFrames;
    corrector->Steer(kBufferFrames, fProduced - static_cast<double>(in.size() / 2));
    if (corrector->Resampling() && nTakeOver == 0) nTakeOver = out.size() / 2;
    ASSERT_EQ(corrector->Pull(read, buffer.data(), kBufferFrames), kBufferFrames);
    out.insert(out.end(), buffer.begin(), buffer.end());
  }
  ASSERT_GT(nTakeOver, 0u) << "the drift never engaged the resampler";
  EXPECT_TRUE(
      std::equal(out.begin(), out.begin() + static_cast<ptrdiff_t>(nTakeOver * 2), in.begin()))
      << "frames of one clock were changed";
  // No step at the take-over: the tone's largest step is 576; a frame lost or repeated there, or
  // a filter started on silence, makes steps of thousands.
  int nWorstStep = 0, nWorstAfter = 0;
  for (size_t i = 1; i < out.size() / 2; ++i) {
    nWorstStep = std::max(nWorstStep, std::abs(out[i * 2] - out[i * 2 - 2]));
  }
  for (size_t i = nTakeOver; i < nTakeOver + 100; ++i) {
    nWorstAfter = std::max(nWorstAfter, std::abs(out[i * 2] - in[i * 2]));
  }
  EXPECT_LE(nWorstStep, 650);
  EXPECT_LE(nWorstAfter, 300) << "the resampler's first frames are not the stream's next";
}

}  // namespace
