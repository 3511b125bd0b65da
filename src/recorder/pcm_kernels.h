// The per-sample loops of the capture stages, each in a plain version (the reference, written as
// the rules read) and a vectorised one that gives the same result bit for bit. The unsuffixed
// name is the one the stages call: the vectorised loop where the build has one, the plain loop
// otherwise. All of them run on the capture thread, allocate nothing and work in place.
//
// Buffers are signed 16-bit samples, two channels interleaved, left first.
#ifndef CORVEXA_RECORDER_PCM_KERNELS_H
#define CORVEXA_RECORDER_PCM_KERNELS_H

#include <cstddef>
#include <cstdint>

namespace pcm {

// The instruction sets the loops come in, from the plain version up.
enum class Isa { kScalar, kSse2, kAvx2, kAvx512 };

// The best set this processor runs; the loops use it unless a test selected a lower one.
Isa BestIsa();
Isa SelectedIsa();
// Makes every loop use isa; false, and nothing changed, when the processor lacks it.
bool SelectIsa(Isa isa);

// Largest and smallest of 0 and the samples of each channel.
struct Extremes {
  int32_t nMaxLeft = 0;
  int32_t nMinLeft = 0;
  int32_t nMaxRight = 0;
  int32_t nMinRight = 0;
};

Extremes FrameExtremes(const int16_t* pPcm, size_t nFrames);
Extremes FrameExtremesScalar(const int16_t* pPcm, size_t nFrames);

// What a measuring pass adds to the extremes: no squares, the sum of the squares of every
// sample, or that sum and the left channel's part of it.
enum class Squares { kNone, kTotal, kByChannel };

struct FrameMeasure {
  Extremes extremes;
  int64_t nSquares = 0;      // both channels; with kTotal and kByChannel
  int64_t nSquaresLeft = 0;  // the left channel alone; with kByChannel
};

// The extremes of each channel and the squares asked for, in one pass over nFrames frames;
// exact.
FrameMeasure MeasureFrames(const int16_t* pPcm, size_t nFrames, Squares squares);
FrameMeasure MeasureFramesScalar(const int16_t* pPcm, size_t nFrames, Squares squares);

// How many samples of each channel are at full scale (-32768 or 32767).
struct FullScaleCount {
  int64_t nLeft = 0;
  int64_t nRight = 0;
};

FullScaleCount CountFullScale(const int16_t* pPcm, size_t nFrames);
FullScaleCount CountFullScaleScalar(const int16_t* pPcm, size_t nFrames);

// Sum of the squares of nSamples samples, channels alike; exact.
int64_t SumOfSquares(const int16_t* pPcm, size_t nSamples);
int64_t SumOfSquaresScalar(const int16_t* pPcm, size_t nSamples);

// Keeps a sum inside ±32767: a value outside is scaled onto a magnitude of 32500, in double
// precision, truncated toward zero.
int32_t LimitSample(int32_t nSample);

// trunc((nSample × fGain) × fVolGain) in double precision, saturated to the 32-bit range; a
// product that is not a number (a gain that is not one) gives 0.
int32_t GainProduct(int16_t nSample, double fGain, double fVolGain);

// trunc((x × g) × v) in integers: sign × ((|x| × M) >> 32) with M below 2^33 (nWhole × 2^32 +
// nFraction), the sign that of x × g × v. Exact only for a gain pair whose proof holds.
struct IntegerGain {
  bool bExact = false;     // the formula gives GainProduct for every 16-bit sample
  bool bNegative = false;  // g × v is negative (its sign bit, so -0.0 counts)
  uint32_t nWhole = 0;     // 0 or 1
  uint32_t nFraction = 0;
};

// Looks for M such that the formula above equals GainProduct(x, fGain, fVolGain) for all 65536
// samples and proves it: the products of the 32768 negative samples are computed by the double
// rule, and the positive ones mirror them, the rule being odd in x. Magnitudes must stay below
// 65536 (|g × v| below 2). About 32768 products; allocates nothing.
IntegerGain ProveIntegerGain(double fGain, double fVolGain);
// The formula, one sample at a time, as the integer loops compute it.
int32_t IntegerGainProduct(int16_t nSample, const IntegerGain& gain);

// Whether the gain loops take the integer form for pairs that have a proof (the default); off,
// they use the double products. For tests and benchmarks that compare the two.
void UseIntegerGains(bool bUse);

// Routing: each frame's left sample copied over its right one, or the reverse.
void CopyLeftToRight(int16_t* pPcm, size_t nFrames);
void CopyLeftToRightScalar(int16_t* pPcm, size_t nFrames);
void CopyRightToLeft(int16_t* pPcm, size_t nFrames);
void CopyRightToLeftScalar(int16_t* pPcm, size_t nFrames);

// The gain stage. pBackground is null or holds as many frames as pPcm; bL and bR below are its
// samples, 0 without it. P(x, g) is GainProduct(x, g, fVolGain), and sums are taken in 64 bits
// and saturated to 32 before LimitSample. The vectorised loops work in integers when both gain
// pairs of the call have a proof (kept for the pairs seen lately, so a pair is proven once, on
// the first buffer that uses it), in doubles otherwise.
//
// One source on both channels: L = R = LimitSample(P(L, fGain) + bL).
void GainOneSource(int16_t* pPcm, size_t nFrames, const int16_t* pBackground, double fGain,
                   double fVolGain);
void GainOneSourceScalar(int16_t* pPcm, size_t nFrames, const int16_t* pBackground, double fGain,
                         double fVolGain);

// Both sources mixed: L = R = LimitSample(P(L, fSteroGain) + P(R, fMicphoneGain) + bL).
void GainMixed(int16_t* pPcm, size_t nFrames, const int16_t* pBackground, double fSteroGain,
               double fMicphoneGain, double fVolGain);
void GainMixedScalar(int16_t* pPcm, size_t nFrames, const int16_t* pBackground, double fSteroGain,
                     double fMicphoneGain, double fVolGain);

// Each source on its channel: L = LimitSample(P(L, fSteroGain) + bL) when bLeft, R likewise
// with fMicphoneGain and bR when bRight; a channel not chosen keeps its samples.
void GainSeparate(int16_t* pPcm, size_t nFrames, const int16_t* pBackground, bool bLeft,
                  double fSteroGain, bool bRight, double fMicphoneGain, double fVolGain);
void GainSeparateScalar(int16_t* pPcm, size_t nFrames, const int16_t* pBackground, bool bLeft,
                        double fSteroGain, bool bRight, double fMicphoneGain, double fVolGain);

}  // namespace pcm

#endif
