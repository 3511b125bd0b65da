// The per-sample loops: the limiter and the product on edge values, the integer form of the
// gains against the double rule on every sample, and every vectorised loop against its plain
// twin, on random buffers and on buffers that hold every sample value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "recorder/pcm_kernels.h"

namespace stages {
namespace {

// Values from -32767 to 32767 must pass unchanged. -32768 lies outside that symmetric range
// although an int16_t can hold it, so it becomes -32500. 32783 lands on 32499, which pins the
// scaled result to the last unit. The smallest int32_t is listed because its magnitude has no
// positive int32_t form.
TEST(LimitSampleTest, PassesTheRangeAndScalesTheRestOntoTheTarget) {
  const std::vector<std::pair<int32_t, int32_t>> cases = {
      {0, 0},           {1, 1},           {-1, -1},
      {32767, 32767},   {-32767, -32767}, {32500, 32500},
      {32768, 32500},   {-32768, -32500}, {40000, 32500},
      {-40000, -32500}, {32783, 32499},   {std::numeric_limits<int32_t>::min(), -32500},
  };
  for (const auto& [nIn, nOut] : cases) {
    EXPECT_EQ(pcm::LimitSample(nIn), nOut) << nIn;
  }
}

// The counter is 64-bit because the step that ends the loop goes past the top of int32_t. Around
// zero the sweep jumps from -32873 to 32648, so 32648 is the one value it tests inside the range.
TEST(LimitSampleTest, EveryValueOutsideLandsOnOneOfTwoMagnitudes) {
  // A sweep over the 32-bit range in coarse steps, and every value just outside the range.
  for (int64_t s = -2147483648LL; s <= 2147483647LL; s += 65521) {
    const int32_t r = pcm::LimitSample(static_cast<int32_t>(s));
    if (std::llabs(s) <= 32767) {
      EXPECT_EQ(r, s);
    } else {
      EXPECT_TRUE(std::abs(r) == 32500 || std::abs(r) == 32499) << s;
      // The line above compares magnitudes, so a result with the wrong sign would slip through
      // without this check.
      EXPECT_EQ(r < 0, s < 0) << s;
    }
  }
}

// -3 at 0.5 is -1.5 and must give -1, where a floor would give -2. Converting an out-of-range or
// NaN double to int32_t is undefined in C++, so those results are fixed here: 30000 × 1e6
// saturates, NaN gives 0, 0 × infinity is NaN and so 0, and -100 × -infinity saturates upward.
// -32768 at unity stays as it is, because the product is not limited.
TEST(GainProductTest, TruncatesTowardZeroAndSaturates) {
  struct Case {
    int16_t nSample;
    double fGain;
    double fVolGain;
    int32_t nExpected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {3, 0.5, 1.0, 1},
      {-3, 0.5, 1.0, -1},
      {3, 1.0, 0.5, 1},
      {-32768, 1.0, 1.0, -32768},
      {1000, 0.0, 1.0, 0},
      {1000, 2.0, 0.0, 0},
      {30000, 1e6, 1.0, 2147483647},
      {-30000, 1e6, 1.0, std::numeric_limits<int32_t>::min()},
      {100, nan, 1.0, 0},
      {100, 1.0, nan, 0},
      {100, inf, 1.0, 2147483647},
      {0, inf, 1.0, 0},
      {-100, 1.0, -inf, 2147483647},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pcm::GainProduct(c.nSample, c.fGain, c.fVolGain), c.nExpected)
        << c.nSample << " x " << c.fGain << " x " << c.fVolGain;
  }
}

TEST(GainProductTest, MultipliesInTheOrderSourceGainThenOverallGain) {
  // Some sample gives a different integer when the two gains are multiplied first.
  bool bOrderShowed = false;
  // The combined gain is about 0.91, so multiples of 100 land next to whole numbers: 100 gives
  // about 91, and a last-bit rounding difference decides between 91 and 90. The loop stops at the
  // first sample where the two orders disagree.
  for (int16_t x = 1; x < 2000 && !bOrderShowed; ++x) {
    const double a = (x * 0.7) * 1.3;
    const double b = x * (0.7 * 1.3);
    if (static_cast<int32_t>(a) != static_cast<int32_t>(b)) {
      EXPECT_EQ(pcm::GainProduct(x, 0.7, 1.3), static_cast<int32_t>(a)) << x;
      bOrderShowed = true;
    }
  }
  // Without this check the test would pass without comparing anything if no sample told the two
  // orders apart.
  EXPECT_TRUE(bOrderShowed);
}

// Gain pairs for the integer form: unity, 0, either side of 1, values with no exact binary form,
// negative gains, products near 2 (magnitudes near 65535) and large gains that clip.
struct GainPair {
  const char* szName;
  // The sample is multiplied by fGain first and by fVolGain second; swapping or combining them can
  // change the truncated result.
  double fGain;
  double fVolGain;
  bool bProvable;  // an integer form exists
};

// Two tests share this table, and GainLoopsExactOnEverySampleValue also uses the fGain of the
// following entry for the second channel, so moving or inserting a row changes the combinations it
// runs. A proof is expected at 1.999, where the largest magnitude is 65503, but not at 2, where
// -32768 reaches 65536.
std::vector<GainPair> GainPairs() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"unity", 1.0, 1.0, true},
      {"zero", 0.0, 1.0, true},
      {"zero overall", 0.8, 0.0, true},
      {"negative zero", -0.0, 1.0, true},
      {"just below 1", std::nextafter(1.0, 0.0), 1.0, true},
      {"just above 1", std::nextafter(1.0, 2.0), 1.0, true},
      {"just below 1 overall", 1.0, std::nextafter(1.0, 0.0), true},
      {"half", 0.5, 1.0, true},
      {"0.1", 0.1, 1.0, true},
      {"1/3", 1.0 / 3.0, 1.0, true},
      {"0.1 then 10", 0.1, 10.0, true},
      {"0.8 then 0.9", 0.8, 0.9, true},
      {"1.25 then 0.9", 1.25, 0.9, true},
      {"0.7 then 1.3", 0.7, 1.3, true},
      {"1.1 squared", 1.1, 1.1, true},
      {"tiny", 1e-9, 0.5, true},
      {"negative", -0.6, 1.0, true},
      {"both negative", -0.6, -1.7, true},
      {"negative overall", 1.3, -0.75, true},
      {"near 2", 1.999, 1.0, true},
      // The product of 1/3 and 3 rounds to 1 for some samples and stays below for others: no
      // multiplier reproduces both.
      {"1/3 then 3", 1.0 / 3.0, 3.0, false},
      {"0.3 then 10/3", 0.3, 10.0 / 3.0, false},
      {"2", 2.0, 1.0, false},
      {"large, clipping", 7.5, 1.0, false},
      {"huge then tiny", 1e305, 1e-305, false},  // x × 1e305 overflows
      {"not a number", nan, 1.0, false},
      {"infinite", inf, 0.5, false},
  };
}

TEST(IntegerGainTest, ProofHoldsForEverySampleOrIsRefused) {
  for (const GainPair& pair : GainPairs()) {
    SCOPED_TRACE(pair.szName);
    const pcm::IntegerGain proof = pcm::ProveIntegerGain(pair.fGain, pair.fVolGain);
    // Checked in both directions: a proof for a pair that has none would give wrong samples, and a
    // refusal where one exists would go unnoticed in the comparison below, which is skipped for
    // refused pairs.
    EXPECT_EQ(proof.bExact, pair.bProvable);
    if (!proof.bExact) continue;
    int nWrong = 0;
    // The counter is wider than the sample because an int16_t can never exceed 32767, so the loop
    // would not end.
    for (int32_t x = -32768; x <= 32767; ++x) {
      const auto nSample = static_cast<int16_t>(x);
      const int32_t nExpected = pcm::GainProduct(nSample, pair.fGain, pair.fVolGain);
      // The && increments nWrong for each mismatch but reports just the first three, so a bad
      // proof does not print up to 65536 failures. The total is still checked after the loop.
      if (pcm::IntegerGainProduct(nSample, proof) != nExpected && ++nWrong <= 3) {
        ADD_FAILURE() << x << " gives " << pcm::IntegerGainProduct(nSample, proof) << ", not "
                      << nExpected;
      }
    }
    EXPECT_EQ(nWrong, 0);
  }
}

TEST(IntegerGainTest, MostRandomPairsBelowTwoHaveAProof) {
  // Products of two random gains are almost never a ratio of small integers, where the double
  // rule stops being a floor; each proof is checked on every sample.
  constexpr uint32_t kSeed = 7331;
  // The standard fixes the numbers std::mt19937 produces but not how uniform_real_distribution
  // maps them, so one seed can give other gains under another standard library.
  std::printf("gain pairs from seed %u\n", kSeed);
  std::mt19937 random(kSeed);
  // Two gains below 1.4 multiply to less than 1.96, which keeps the pairs under the limit of 2.
  std::uniform_real_distribution<double> gain(0.0, 1.4);
  int nProven = 0;
  constexpr int kPairs = 60;
  for (int i = 0; i < kPairs; ++i) {
    const double g = gain(random);
    const double v = gain(random);
    const pcm::IntegerGain proof = pcm::ProveIntegerGain(g, v);
    if (!proof.bExact) continue;
    ++nProven;
    for (int32_t x = -32768; x <= 32767; x += 1) {
      const auto nSample = static_cast<int16_t>(x);
      // The assertion ends the test at the first mismatch, and the message carries the sample and
      // both gains needed to reproduce it.
      ASSERT_EQ(pcm::IntegerGainProduct(nSample, proof), pcm::GainProduct(nSample, g, v))
          << x << " at " << g << " x " << v;
    }
  }
  // One refusal in 60 pairs is tolerated, since a random pair may have no integer form; more would
  // mean the proof turns down gains it should accept.
  EXPECT_GE(nProven, kPairs - 1);
}

// Random buffers, some loud enough to drive the limiter, with lengths that leave tails; every
// vector instruction set this processor has is compared with the plain loops.
class VectorTwinTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kSeed = 5021;
  void SetUp() override { std::printf("random buffers from seed %u\n", kSeed); }
  // ForEachVectorIsa leaves the last instruction set it selected in force. The kernels take no
  // such argument, so later tests would otherwise run with that choice.
  void TearDown() override { pcm::SelectIsa(pcm::BestIsa()); }

  std::vector<int16_t> RandomPcm(size_t nSamples, int nAmplitude) {
    // The range is that of a signed integer, one further below zero than above: amplitude 1 gives
    // -1 and 0, and 32768 gives the full 16-bit range.
    std::uniform_int_distribution<int> sample(-nAmplitude, nAmplitude - 1);
    std::vector<int16_t> pcm(nSamples);
    for (int16_t& s : pcm) s = static_cast<int16_t>(std::clamp(sample(m_random), -32768, 32767));
    // Full-scale values, where the conversions are most likely to differ.
    if (nSamples > 4) {
      // This is the right sample of the first frame. In a buffer of whole frames the other planted
      // value is the left sample of the last frame, which falls in the tail when the length is not
      // a multiple of the vector width. Both are written whatever the amplitude, so quiet buffers
      // hold full-scale values too.
      pcm[1] = -32768;
      pcm[nSamples - 2] = 32767;
    }
    return pcm;
  }
  std::vector<size_t> Lengths() {
    // Most lengths sit on or beside multiples of 8 and 16, so loops end with no tail, a tail of
    // one frame or a nearly full one. Length 0 may come with a null data pointer, which the loops
    // must not read. 4410 is a long run that still leaves a tail at widths of 4, 8 and 16 frames.
    return {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 33, 47, 48, 49, 4410};
  }
  // Runs check once for each vector instruction set the processor has.
  template <typename Check>
  void ForEachVectorIsa(Check check) {
    int nRuns = 0;
    for (pcm::Isa isa : {pcm::Isa::kSse2, pcm::Isa::kAvx2, pcm::Isa::kAvx512}) {
      // SelectIsa returns false for a set this processor cannot run, and that set is passed over.
      if (!pcm::SelectIsa(isa)) continue;
      SCOPED_TRACE(isa == pcm::Isa::kSse2 ? "SSE2" : isa == pcm::Isa::kAvx2 ? "AVX2" : "AVX-512BW");
      check();
      ++nRuns;
    }
    // A processor with no vector set is reported as skipped instead of passing with nothing
    // compared. GTEST_SKIP returns from this helper only, so statements after the call in the test
    // body still run.
    if (nRuns == 0) GTEST_SKIP() << "no vector loops on this processor";
  }

  // GoogleTest builds a new fixture object for each test, so the sequence restarts from the seed
  // and does not depend on which tests ran before.
  std::mt19937 m_random{kSeed};
};

TEST_F(VectorTwinTest, ExtremesAndSquaresMatch) {
  ForEachVectorIsa([&] {
    for (size_t nFrames : Lengths()) {
      for (int nAmplitude : {1, 300, 32768}) {
        // The extra sample gives SumOfSquares an odd count, while FrameExtremes is told about
        // whole frames and must not let that sample into its result.
        const std::vector<int16_t> pcm = RandomPcm(nFrames * 2 + 1, nAmplitude);
        // The local vector named pcm does not hide the namespace: name lookup before :: ignores
        // variables.
        const pcm::Extremes v = pcm::FrameExtremes(pcm.data(), nFrames);
        const pcm::Extremes s = pcm::FrameExtremesScalar(pcm.data(), nFrames);
        EXPECT_EQ(v.nMaxLeft, s.nMaxLeft) << nFrames;
        EXPECT_EQ(v.nMinLeft, s.nMinLeft) << nFrames;
        EXPECT_EQ(v.nMaxRight, s.nMaxRight) << nFrames;
        EXPECT_EQ(v.nMinRight, s.nMinRight) << nFrames;
        EXPECT_EQ(pcm::SumOfSquares(pcm.data(), pcm.size()),
                  pcm::SumOfSquaresScalar(pcm.data(), pcm.size()))
            << nFrames;
      }
    }
  });
}

TEST_F(VectorTwinTest, MeasuringPassMatches) {
  ForEachVectorIsa([&] {
    for (size_t nFrames : Lengths()) {
      for (int nAmplitude : {1, 300, 32768}) {
        const std::vector<int16_t> pcm = RandomPcm(nFrames * 2, nAmplitude);
        for (pcm::Squares squares :
             {pcm::Squares::kNone, pcm::Squares::kTotal, pcm::Squares::kByChannel}) {
          SCOPED_TRACE(std::to_string(nFrames) + " frames, squares " +
                       std::to_string(static_cast<int>(squares)));
          const pcm::FrameMeasure v = pcm::MeasureFrames(pcm.data(), nFrames, squares);
          const pcm::FrameMeasure s = pcm::MeasureFramesScalar(pcm.data(), nFrames, squares);
          // The fields are compared in all three modes, so the vector loop must also agree with
          // the plain one on what the square sums hold when they were not asked for.
          EXPECT_EQ(v.extremes.nMaxLeft, s.extremes.nMaxLeft);
          EXPECT_EQ(v.extremes.nMinLeft, s.extremes.nMinLeft);
          EXPECT_EQ(v.extremes.nMaxRight, s.extremes.nMaxRight);
          EXPECT_EQ(v.extremes.nMinRight, s.extremes.nMinRight);
          EXPECT_EQ(v.nSquares, s.nSquares);
          EXPECT_EQ(v.nSquaresLeft, s.nSquaresLeft);
        }
        // Counting takes no squares mode, so it runs once per buffer, outside the mode loop.
        const pcm::FullScaleCount v = pcm::CountFullScale(pcm.data(), nFrames);
        const pcm::FullScaleCount s = pcm::CountFullScaleScalar(pcm.data(), nFrames);
        EXPECT_EQ(v.nLeft, s.nLeft) << nFrames;
        EXPECT_EQ(v.nRight, s.nRight) << nFrames;
      }
    }
  });
}

TEST(MeasureFramesTest, SplitsTheSquaresByChannelAndCountsFullScale) {
  // Left -32768 everywhere (the largest square), right 32767 and 0 in turn.
  constexpr size_t kFrames = 1000;
  std::vector<int16_t> pcm(2 * kFrames);
  for (size_t i = 0; i < kFrames; ++i) {
    pcm[2 * i] = -32768;
    pcm[2 * i + 1] = i % 2 == 0 ? 32767 : 0;
  }
  const pcm::FrameMeasure m = pcm::MeasureFrames(pcm.data(), kFrames, pcm::Squares::kByChannel);
  // The square of -32768 is 2^30, so 1000 frames add up to 1000 shifted left by 30.
  EXPECT_EQ(m.nSquaresLeft, int64_t{kFrames} << 30);
  // nSquares covers both channels, so the right one is found by subtraction: 500 frames at 32767
  // and 500 at 0.
  EXPECT_EQ(m.nSquares - m.nSquaresLeft, int64_t{kFrames / 2} * 32767 * 32767);
  EXPECT_EQ(m.extremes.nMinLeft, -32768);
  EXPECT_EQ(m.extremes.nMaxRight, 32767);
  const pcm::FullScaleCount count = pcm::CountFullScale(pcm.data(), kFrames);
  EXPECT_EQ(count.nLeft, int64_t{kFrames});
  EXPECT_EQ(count.nRight, int64_t{kFrames / 2});
  // One short of full scale does not count.
  const std::vector<int16_t> near = {-32767, 32766, 32766, -32767};
  const pcm::FullScaleCount none = pcm::CountFullScale(near.data(), 2);
  EXPECT_EQ(none.nLeft + none.nRight, 0);
}

TEST(MeasureFramesTest, CountsPastTheRangeOfALaneCounter) {
  // More full-scale frames than a 16-bit counter per lane holds within one call.
  constexpr size_t kFrames = 16 * 65536 + 37;
  const std::vector<int16_t> pcm(2 * kFrames, 32767);
  const pcm::FullScaleCount count = pcm::CountFullScale(pcm.data(), kFrames);
  EXPECT_EQ(count.nLeft, int64_t{kFrames});
  EXPECT_EQ(count.nRight, int64_t{kFrames});
}

TEST_F(VectorTwinTest, SquaresOfFullScaleDoNotWrap) {
  ForEachVectorIsa([&] {
    // Two squares of -32768 add up to 2^31, one more than a signed 32-bit lane holds, so this
    // input exposes a pairwise sum that is widened with the wrong sign.
    const std::vector<int16_t> pcm(4096, -32768);
    EXPECT_EQ(pcm::SumOfSquares(pcm.data(), pcm.size()), int64_t{4096} << 30);
    // The measuring pass adds several vectors' squares before it widens them.
    for (pcm::Squares squares : {pcm::Squares::kTotal, pcm::Squares::kByChannel}) {
      const pcm::FrameMeasure m = pcm::MeasureFrames(pcm.data(), 2048, squares);
      EXPECT_EQ(m.nSquares, int64_t{4096} << 30);
      if (squares == pcm::Squares::kByChannel) {
        EXPECT_EQ(m.nSquaresLeft, int64_t{2048} << 30);
      }
    }
  });
}

TEST_F(VectorTwinTest, RoutingCopiesMatch) {
  ForEachVectorIsa([&] {
    for (size_t nFrames : Lengths()) {
      const std::vector<int16_t> pcm = RandomPcm(nFrames * 2, 32768);
      std::vector<int16_t> v = pcm, s = pcm;
      pcm::CopyLeftToRight(v.data(), nFrames);
      pcm::CopyLeftToRightScalar(s.data(), nFrames);
      EXPECT_EQ(v, s) << nFrames;
      // The copies work in place. Without a fresh buffer both channels would already be equal
      // after the first copy, and copying back would change nothing and prove nothing.
      v = pcm;
      s = pcm;
      pcm::CopyRightToLeft(v.data(), nFrames);
      pcm::CopyRightToLeftScalar(s.data(), nFrames);
      EXPECT_EQ(v, s) << nFrames;
    }
  });
}

TEST_F(VectorTwinTest, GainLoopsMatchOnEveryGainAndBackground) {
  ForEachVectorIsa([&] {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each row holds the first source's gain, the second source's gain and the overall gain.
    // GainOneSource uses the first and third. The rows include products that saturate, gains whose
    // product cancels, and NaN in either role, which must give 0 in both loops.
    const std::vector<std::vector<double>> gains = {
        {1.0, 1.0, 1.0},     {0.5, 0.5, 1.0},     {0.8, 1.25, 0.9}, {3.7, 0.01, 2.2},
        {0.0, 1.0, 1.0},     {1.0, 1.0, 0.0},     {-1.5, 2.5, 1.1}, {1e-300, 1e300, 1.0},
        {16383.0, 1.0, 1.0}, {20000.0, 1.0, 1.0}, {1e9, 1e9, 1e9},  {nan, 1.0, 1.0},
        {1.0, 1.0, nan},
    };
    for (size_t nFrames : Lengths()) {
      for (const std::vector<double>& g : gains) {
        for (bool bBackground : {false, true}) {
          SCOPED_TRACE(std::to_string(nFrames) + " frames, gains " + std::to_string(g[0]) + " " +
                       std::to_string(g[1]) + " " + std::to_string(g[2]) +
                       (bBackground ? " with background" : ""));
          const std::vector<int16_t> pcm = RandomPcm(nFrames * 2, 32768);
          const std::vector<int16_t> background = RandomPcm(nFrames * 2, 20000);
          const int16_t* pBackground = bBackground ? background.data() : nullptr;

          std::vector<int16_t> v = pcm, s = pcm;
          pcm::GainOneSource(v.data(), nFrames, pBackground, g[0], g[2]);
          pcm::GainOneSourceScalar(s.data(), nFrames, pBackground, g[0], g[2]);
          EXPECT_EQ(v, s);

          v = pcm;
          s = pcm;
          pcm::GainMixed(v.data(), nFrames, pBackground, g[0], g[1], g[2]);
          pcm::GainMixedScalar(s.data(), nFrames, pBackground, g[0], g[1], g[2]);
          EXPECT_EQ(v, s);

          // The pair with both channels off is left out. The other three show whether a channel
          // that is switched off stays untouched while its neighbour is scaled.
          for (const auto& [bLeft, bRight] :
               {std::pair{true, true}, std::pair{true, false}, std::pair{false, true}}) {
            v = pcm;
            s = pcm;
            pcm::GainSeparate(v.data(), nFrames, pBackground, bLeft, g[0], bRight, g[1], g[2]);
            pcm::GainSeparateScalar(s.data(), nFrames, pBackground, bLeft, g[0], bRight, g[1],
                                    g[2]);
            EXPECT_EQ(v, s) << bLeft << bRight;
          }
        }
      }
    }
  });
}

// Every sample value on each channel (the right one in another order), and a background that
// takes every value too: each gain loop in every vector set, in its integer and its double form,
// against the plain loop.
TEST_F(VectorTwinTest, GainLoopsExactOnEverySampleValue) {
  // One frame for each 16-bit value. The count is a multiple of 4, 8 and 16 frames, so tails are
  // left to the test above.
  constexpr size_t kFrames = 65536;
  std::vector<int16_t> pcm(2 * kFrames);
  std::vector<int16_t> background(2 * kFrames);
  for (size_t i = 0; i < kFrames; ++i) {
    // For small i the unsigned subtraction wraps, and the cast keeps the low 16 bits: i = 0 gives
    // -32768 and i = 65535 gives 32767.
    pcm[2 * i] = static_cast<int16_t>(i - 32768);
    // An odd factor modulo 2^16 visits every value once.
    pcm[2 * i + 1] = static_cast<int16_t>(((i * 40503) & 0xFFFF) - 32768);
    background[2 * i] = static_cast<int16_t>(((i * 7919) & 0xFFFF) - 32768);
    background[2 * i + 1] = static_cast<int16_t>(32767 - i);
  }
  const std::vector<GainPair> pairs = GainPairs();
  ForEachVectorIsa([&] {
    for (bool bInteger : {true, false}) {
      // With false the loops take the double form even for gains that have an integer one, so both
      // forms are compared with the same plain result.
      pcm::UseIntegerGains(bInteger);
      for (size_t n = 0; n < pairs.size(); ++n) {
        // The microphone takes the next pair's gain, so that the two channels differ.
        const GainPair& stero = pairs[n];
        // The index wraps, so the last pair takes the gain of the first: infinity on one channel
        // and 1.0 on the other.
        const double fMicphone = pairs[(n + 1) % pairs.size()].fGain;
        const double fVol = stero.fVolGain;
        // The casts give both list elements the same type; a bare nullptr beside a pointer would
        // not let the list's type be deduced.
        for (const int16_t* pBackground : {static_cast<const int16_t*>(nullptr),
                                           static_cast<const int16_t*>(background.data())}) {
          SCOPED_TRACE(std::string(stero.szName) + (bInteger ? ", integer" : ", double") +
                       (pBackground != nullptr ? ", background" : ""));
          std::vector<int16_t> v = pcm, s = pcm;
          pcm::GainOneSource(v.data(), kFrames, pBackground, stero.fGain, fVol);
          pcm::GainOneSourceScalar(s.data(), kFrames, pBackground, stero.fGain, fVol);
          EXPECT_TRUE(v == s) << "one source";

          v = pcm;
          s = pcm;
          pcm::GainMixed(v.data(), kFrames, pBackground, stero.fGain, fMicphone, fVol);
          pcm::GainMixedScalar(s.data(), kFrames, pBackground, stero.fGain, fMicphone, fVol);
          EXPECT_TRUE(v == s) << "mixed";

          for (const auto& [bLeft, bRight] :
               {std::pair{true, true}, std::pair{true, false}, std::pair{false, true}}) {
            v = pcm;
            s = pcm;
            pcm::GainSeparate(v.data(), kFrames, pBackground, bLeft, stero.fGain, bRight, fMicphone,
                              fVol);
            pcm::GainSeparateScalar(s.data(), kFrames, pBackground, bLeft, stero.fGain, bRight,
                                    fMicphone, fVol);
            EXPECT_TRUE(v == s) << "separate " << bLeft << bRight;
          }
        }
      }
    }
  });
  // The last round leaves the integer form switched off and TearDown resets just the instruction
  // set, so it is switched on again here for later tests.
  pcm::UseIntegerGains(true);
}

TEST_F(VectorTwinTest, ThreadsChangingGainsGetExactResults) {
  // Several capture threads each run through more gain pairs than the proofs kept, so entries
  // are replaced while others read them.
  ForEachVectorIsa([&] {
    // Both buffers are drawn before the threads start, because m_random is not synchronised. The
    // threads then only read them and work on their own copies.
    const std::vector<int16_t> pcm = RandomPcm(2 * 1024, 32768);
    const std::vector<int16_t> background = RandomPcm(2 * 1024, 20000);
    std::vector<std::thread> threads;
    // Each thread writes its own element, so the counters need no lock, and they are compared
    // after the joins.
    std::vector<int> wrong(4, 0);
    for (size_t t = 0; t < wrong.size(); ++t) {
      // t is captured by value because the loop changes it while the thread is running.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i) {
          // 7 and 40 share no factor, so 40 rounds visit 40 different gains from 0.05 to about
          // 1.26. The threads go through the same gains from different starting points, so they
          // ask for the same entries at different times.
          const double g = 0.05 + 0.031 * static_cast<double>((i * 7 + static_cast<int>(t)) % 40);
          std::vector<int16_t> v = pcm, s = pcm;
          pcm::GainMixed(v.data(), 1024, background.data(), g, 1.0 - g / 2, 0.9);
          pcm::GainMixedScalar(s.data(), 1024, background.data(), g, 1.0 - g / 2, 0.9);
          if (v != s) ++wrong[t];
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
  });
}

TEST(GainLoopTest, ResultsFollowTheRulesOnKnownFrames) {
  // Frames: {20000, 20000} mixed at unity is 40000 before the limiter.
  std::vector<int16_t> pcm = {20000, 20000, 3, -3, -32768, 0};
  const std::vector<int16_t> background = {0, 0, 10, 20, 0, 0};
  pcm::GainMixed(pcm.data(), 3, nullptr, 1.0, 1.0, 1.0);
  // The mix goes to both channels: 20000 + 20000 is limited to 32500, 3 - 3 cancels to 0, and
  // -32768 + 0 is outside the limiter's range and becomes -32500.
  EXPECT_EQ(pcm, (std::vector<int16_t>{32500, 32500, 0, 0, -32500, -32500}));

  pcm = {3, -3, -3, 3};
  pcm::GainSeparate(pcm.data(), 2, nullptr, true, 0.5, true, 0.5, 1.0);
  // 1.5 and -1.5 both lose their fraction toward zero on either channel.
  EXPECT_EQ(pcm, (std::vector<int16_t>{1, -1, -1, 1}));

  pcm = {1000, -7, -2000, 9};
  // The offset makes the background frames {10, 20} and {0, 0}. The left sample feeds both
  // outputs: 1000 × 2 + 10 is 2010. The source gain does not scale the background, and neither the
  // right sample -7 nor the background's 20 shows up in the result.
  pcm::GainOneSource(pcm.data(), 2, background.data() + 2, 2.0, 1.0);
  EXPECT_EQ(pcm, (std::vector<int16_t>{2010, 2010, -4000, -4000}));

  // A channel left out keeps even -32768.
  pcm = {-32768, -32768};
  pcm::GainSeparate(pcm.data(), 1, nullptr, false, 1.0, true, 1.0, 1.0);
  // The right channel is on at unity gain and still passes through the limiter, so the same input
  // that stays -32768 on the left becomes -32500 here.
  EXPECT_EQ(pcm, (std::vector<int16_t>{-32768, -32500}));
}

}  // namespace
}  // namespace stages
