#include "recorder/pcm_kernels.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include "recorder/pcm_kernels_simd.h"

#if defined(CORVEXA_PCM_SSE2)
#include <emmintrin.h>
#endif

namespace pcm {
namespace {

constexpr int32_t kLimitMagnitude = 32767;
constexpr double kLimitTarget = 32500.0;

int32_t Saturate32(int64_t nValue) {
  return static_cast<int32_t>(std::clamp<int64_t>(nValue, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

int32_t Background(const int16_t* pBackground, size_t nIndex) {
  return pBackground != nullptr ? pBackground[nIndex] : 0;
}

}  // namespace

int32_t LimitSample(int32_t nSample) {
  // Written as the rule reads: the first pass leaves a sample in range as it is, and a sample
  // out of range is scaled by 32500 / |sample|, which always lands inside.
  double w = 1.0;
  while (true) {
    const auto r = static_cast<int32_t>(static_cast<double>(nSample) * w);
    if (r >= -kLimitMagnitude && r <= kLimitMagnitude) return r;
    w = kLimitTarget / std::fabs(static_cast<double>(r));
  }
}

int32_t GainProduct(int16_t nSample, double fGain, double fVolGain) {
  const double product = (static_cast<double>(nSample) * fGain) * fVolGain;
  if (std::isnan(product)) return 0;
  if (product >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (product <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(product);
}

IntegerGain ProveIntegerGain(double fGain, double fVolGain) {
  // Magnitudes up to 65535 fit the lanes of the loops; NaN fails the test as well.
  if (!(std::fabs(fGain * fVolGain) < 2.0)) return {};
  IntegerGain proof;
  proof.bNegative = std::signbit(fGain) != std::signbit(fVolGain);
  const int64_t nSign = proof.bNegative ? -1 : 1;
  // f(a) = |GainProduct(-a)| for a = 1 ... 32768. floor(a × M / 2^32) equals f(a) for every a
  // exactly when lo <= M / 2^32 < hi, with lo the largest f(a) / a and hi the smallest
  // (f(a) + 1) / a: then f(a) <= a × M / 2^32 < f(a) + 1. The fractions are compared by cross
  // products, all below 2^48. When f is floor(a × c) for some c, lo and hi are neighbours among
  // the fractions with denominators up to 32768, at least 1 / (32768 × 32767) apart, wider than
  // 2^-32, so an M always exists; the search fails only where the double rule's roundings make
  // f no such floor.
  // The products are those of GainProduct, without its cases for NaN and saturation: a value
  // outside 0 ... 65535, NaN included, ends the search.
  const double fSign = static_cast<double>(-nSign);
  uint64_t nLoNumerator = 0;
  uint64_t nLoDenominator = 1;
  uint64_t nHiNumerator = 1;
  uint64_t nHiDenominator = 0;  // hi starts infinite
  for (uint64_t a = 1; a <= 32768; ++a) {
    const double fProduct = fSign * ((-static_cast<double>(a) * fGain) * fVolGain);
    if (!(fProduct >= 0.0 && fProduct < 65536.0)) return {};
    const auto f = static_cast<uint64_t>(fProduct);
    if (f * nLoDenominator > nLoNumerator * a) {
      nLoNumerator = f;
      nLoDenominator = a;
    }
    if ((f + 1) * nHiDenominator < nHiNumerator * a) {
      nHiNumerator = f + 1;
      nHiDenominator = a;
    }
  }
  const uint64_t nM = ((nLoNumerator << 32) + nLoDenominator - 1) / nLoDenominator;
  if (nM >= (uint64_t{1} << 33) || nM * nHiDenominator >= (nHiNumerator << 32)) return {};
  proof.bExact = true;
  proof.nWhole = static_cast<uint32_t>(nM >> 32);
  proof.nFraction = static_cast<uint32_t>(nM);
  return proof;
}

int32_t IntegerGainProduct(int16_t nSample, const IntegerGain& gain) {
  const uint64_t nMagnitude = static_cast<uint64_t>(std::abs(int32_t{nSample}));
  const uint64_t nM = (uint64_t{gain.nWhole} << 32) | gain.nFraction;
  const auto nProduct = static_cast<int32_t>((nMagnitude * nM) >> 32);
  return (nSample < 0) != gain.bNegative ? -nProduct : nProduct;
}

Extremes FrameExtremesScalar(const int16_t* pPcm, size_t nFrames) {
  Extremes extremes;
  for (size_t i = 0; i < nFrames; ++i) {
    const int32_t nLeft = pPcm[2 * i];
    const int32_t nRight = pPcm[2 * i + 1];
    extremes.nMaxLeft = std::max(extremes.nMaxLeft, nLeft);
    extremes.nMinLeft = std::min(extremes.nMinLeft, nLeft);
    extremes.nMaxRight = std::max(extremes.nMaxRight, nRight);
    extremes.nMinRight = std::min(extremes.nMinRight, nRight);
  }
  return extremes;
}

FrameMeasure MeasureFramesScalar(const int16_t* pPcm, size_t nFrames, Squares squares) {
  FrameMeasure measure;
  measure.extremes = FrameExtremesScalar(pPcm, nFrames);
  if (squares == Squares::kNone) return measure;
  measure.nSquares = SumOfSquaresScalar(pPcm, 2 * nFrames);
  if (squares == Squares::kByChannel) {
    for (size_t i = 0; i < nFrames; ++i) {
      const int32_t nLeft = pPcm[2 * i];
      measure.nSquaresLeft += nLeft * nLeft;
    }
  }
  return measure;
}

FullScaleCount CountFullScaleScalar(const int16_t* pPcm, size_t nFrames) {
  auto full = [](int16_t nSample) { return nSample == -32768 || nSample == 32767 ? 1 : 0; };
  FullScaleCount count;
  for (size_t i = 0; i < nFrames; ++i) {
    count.nLeft += full(pPcm[2 * i]);
    count.nRight += full(pPcm[2 * i + 1]);
  }
  return count;
}

int64_t SumOfSquaresScalar(const int16_t* pPcm, size_t nSamples) {
  int64_t nSum = 0;
  for (size_t i = 0; i < nSamples; ++i) {
    const int32_t nSample = pPcm[i];
    nSum += nSample * nSample;
  }
  return nSum;
}

void CopyLeftToRightScalar(int16_t* pPcm, size_t nFrames) {
  for (size_t i = 0; i < nFrames; ++i) pPcm[2 * i + 1] = pPcm[2 * i];
}

void CopyRightToLeftScalar(int16_t* pPcm, size_t nFrames) {
  for (size_t i = 0; i < nFrames; ++i) pPcm[2 * i] = pPcm[2 * i + 1];
}

void GainOneSourceScalar(int16_t* pPcm, size_t nFrames, const int16_t* pBackground, double fGain,
                         double fVolGain) {
  for (size_t i = 0; i < nFrames; ++i) {
    const int64_t nSum =
        int64_t{GainProduct(pPcm[2 * i], fGain, fVolGain)} + Background(pBackground, 2 * i);
    const auto nResult = static_cast<int16_t>(LimitSample(Saturate32(nSum)));
    pPcm[2 * i] = nResult;
    pPcm[2 * i + 1] = nResult;
  }
}

void GainMixedScalar(int16_t* pPcm, size_t nFrames, const int16_t* pBackground, double fSteroGain,
                     double fMicphoneGain, double fVolGain) {
  for (size_t i = 0; i < nFrames; ++i) {
    const int64_t nSum = int64_t{GainProduct(pPcm[2 * i], fSteroGain, fVolGain)} +
                         GainProduct(pPcm[2 * i + 1], fMicphoneGain, fVolGain) +
                         Background(pBackground, 2 * i);
    const auto nResult = static_cast<int16_t>(LimitSample(Saturate32(nSum)));
    pPcm[2 * i] = nResult;
    pPcm[2 * i + 1] = nResult;
  }
}

void GainSeparateScalar(int16_t* pPcm, size_t nFrames, const int16_t* pBackground, bool bLeft,
                        double fSteroGain, bool bRight, double fMicphoneGain, double fVolGain) {
  for (size_t i = 0; i < nFrames; ++i) {
    if (bLeft) {
      const int64_t nSum =
          int64_t{GainProduct(pPcm[2 * i], fSteroGain, fVolGain)} + Background(pBackground, 2 * i);
      pPcm[2 * i] = static_cast<int16_t>(LimitSample(Saturate32(nSum)));
    }
    if (bRight) {
      const int64_t nSum = int64_t{GainProduct(pPcm[2 * i + 1], fMicphoneGain, fVolGain)} +
                           Background(pBackground, 2 * i + 1);
      pPcm[2 * i + 1] = static_cast<int16_t>(LimitSample(Saturate32(nSum)));
    }
  }
}

#if defined(CORVEXA_PCM_SSE2)

namespace sse2 {
namespace {

// A vector of four frames seen as four 32-bit lanes: left in the low half, right in the high.
__m128i LeftOf(__m128i frames) {
  return _mm_srai_epi32(_mm_slli_epi32(frames, 16), 16);
}
__m128i RightOf(__m128i frames) {
  return _mm_srai_epi32(frames, 16);
}
__m128i Frames(__m128i left, __m128i right) {
  return _mm_or_si128(_mm_and_si128(left, _mm_set1_epi32(0xFFFF)), _mm_slli_epi32(right, 16));
}

__m128i Load(const int16_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
void Store(int16_t* p, __m128i value) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), value);
}

// trunc((x × g) × v) for four 32-bit lanes, in the order the plain product takes.
__m128i Product(__m128i x, __m128d g, __m128d v) {
  const __m128d lo = _mm_mul_pd(_mm_mul_pd(_mm_cvtepi32_pd(x), g), v);
  const __m128d hi = _mm_mul_pd(_mm_mul_pd(_mm_cvtepi32_pd(_mm_unpackhi_epi64(x, x)), g), v);
  return _mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi));
}

__m128i ScaleToTarget(__m128i s) {
  const __m128d target = _mm_set1_pd(kLimitTarget);
  const __m128d sign = _mm_set1_pd(-0.0);
  const __m128d lo = _mm_cvtepi32_pd(s);
  const __m128d hi = _mm_cvtepi32_pd(_mm_unpackhi_epi64(s, s));
  const __m128d wLo = _mm_div_pd(target, _mm_andnot_pd(sign, lo));
  const __m128d wHi = _mm_div_pd(target, _mm_andnot_pd(sign, hi));
  return _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_mul_pd(lo, wLo)),
                            _mm_cvttpd_epi32(_mm_mul_pd(hi, wHi)));
}

// LimitSample on four lanes; the scaling is worked out only when a lane needs it.
__m128i Limit(__m128i s) {
  const __m128i outside = _mm_or_si128(_mm_cmpgt_epi32(s, _mm_set1_epi32(kLimitMagnitude)),
                                       _mm_cmplt_epi32(s, _mm_set1_epi32(-kLimitMagnitude)));
  if (_mm_movemask_epi8(outside) == 0) return s;
  return _mm_or_si128(_mm_and_si128(outside, ScaleToTarget(s)), _mm_andnot_si128(outside, s));
}

int32_t HorizontalMax(__m128i v, int nFirstLane) {
  alignas(16) int16_t lanes[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
  int32_t nMax = lanes[nFirstLane];
  for (int i = nFirstLane + 2; i < 8; i += 2) nMax = std::max<int32_t>(nMax, lanes[i]);
  return nMax;
}

int32_t HorizontalMin(__m128i v, int nFirstLane) {
  alignas(16) int16_t lanes[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
  int32_t nMin = lanes[nFirstLane];
  for (int i = nFirstLane + 2; i < 8; i += 2) nMin = std::min<int32_t>(nMin, lanes[i]);
  return nMin;
}

// What the loops shared with the AVX2 set need of a vector: four frames at a time.
using VecI = __m128i;
using VecD = __m128d;
constexpr size_t kLanes = 4;
VecD Broadcast(double x) {
  return _mm_set1_pd(x);
}
VecI Add(VecI a, VecI b) {
  return _mm_add_epi32(a, b);
}
VecI Zero() {
  return _mm_setzero_si128();
}
VecI Or(VecI a, VecI b) {
  return _mm_or_si128(a, b);
}
VecI Splat(int32_t n) {
  return _mm_set1_epi32(n);
}

// What the integer loops multiply by, per 16-bit lane: the two halves of the fraction of M.
struct Fraction {
  __m128i high;
  __m128i low;
};

// floor(a × fraction / 2^32) for magnitudes a up to 32768 (unsigned lanes); below a, so below
// 32768. It is the high half of a × high plus the carry of adding (a × low) >> 16 to its low
// half; the carry is there when the low half > ~that, unsigned.
__m128i FractionProduct(__m128i a, const Fraction& k) {
  const __m128i high = _mm_mulhi_epu16(a, k.high);
  const __m128i low = _mm_mulhi_epu16(a, k.low);
  const __m128i lowHalf = _mm_mullo_epi16(a, k.high);
  const __m128i carry = _mm_cmpgt_epi16(_mm_xor_si128(lowHalf, _mm_set1_epi16(-32768)),
                                        _mm_xor_si128(low, _mm_set1_epi16(0x7FFF)));
  return _mm_sub_epi16(high, carry);
}

// |x| in 16-bit lanes, -32768 giving 32768 read without sign.
__m128i Magnitudes(__m128i x) {
  const __m128i sign = _mm_srai_epi16(x, 15);
  return _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
}

// m with the sign of x (m below 32768; where x is 0, m is 0 too).
__m128i WithSignOf(__m128i m, __m128i x) {
  const __m128i sign = _mm_srai_epi16(x, 15);
  return _mm_sub_epi16(_mm_xor_si128(m, sign), sign);
}

// -p in the lanes of the mask.
__m128i Negated(__m128i p, __m128i mask) {
  return _mm_sub_epi16(_mm_xor_si128(p, mask), mask);
}

__m128i And(__m128i a, __m128i b) {
  return _mm_and_si128(a, b);
}
__m128i Add16(__m128i a, __m128i b) {
  return _mm_add_epi16(a, b);
}

// A 32-bit lane holding a sum inside ±32767, written to both samples of its frame.
__m128i Duplicated(__m128i s) {
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(s, _MM_SHUFFLE(2, 2, 0, 0)),
                             _MM_SHUFFLE(2, 2, 0, 0));
}

// Whether a 16-bit lane has its sign bit set.
bool AnyFlag(__m128i flags) {
  return (_mm_movemask_epi8(flags) & 0xAAAA) != 0;
}

// Each frame's two 16-bit lanes, each times its weight, added into its 32-bit lane.
__m128i PairSums(__m128i p, __m128i weights) {
  return _mm_madd_epi16(p, weights);
}

__m128i AddSaturated(__m128i a, __m128i b) {
  return _mm_adds_epi16(a, b);
}

// All ones in the 16-bit lanes holding 32767 or -32768.
__m128i FullScale(__m128i s) {
  return _mm_cmpeq_epi16(_mm_xor_si128(s, _mm_srai_epi16(s, 15)), _mm_set1_epi16(0x7FFF));
}

__m128i Select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

__m128i Max16(__m128i a, __m128i b) {
  return _mm_max_epi16(a, b);
}
__m128i Min16(__m128i a, __m128i b) {
  return _mm_min_epi16(a, b);
}
__m128i AddWide(__m128i sum, __m128i p) {
  const __m128i even = _mm_and_si128(p, _mm_set_epi32(0, -1, 0, -1));
  return _mm_add_epi64(sum, _mm_add_epi64(even, _mm_srli_epi64(p, 32)));
}
int64_t SumWide(__m128i sum) {
  alignas(16) int64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sum);
  return lanes[0] + lanes[1];
}

}  // namespace

Extremes FrameExtremes(const int16_t* pPcm, size_t nFrames) {
  // Even lanes hold left samples, odd lanes right ones; both start at 0.
  // Two pairs of running extremes keep the loop from waiting on one chain.
  __m128i vMaxA = _mm_setzero_si128();
  __m128i vMinA = _mm_setzero_si128();
  __m128i vMaxB = _mm_setzero_si128();
  __m128i vMinB = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 8 <= nFrames; i += 8) {
    const __m128i framesA = Load(pPcm + 2 * i);
    const __m128i framesB = Load(pPcm + 2 * i + 8);
    vMaxA = _mm_max_epi16(vMaxA, framesA);
    vMinA = _mm_min_epi16(vMinA, framesA);
    vMaxB = _mm_max_epi16(vMaxB, framesB);
    vMinB = _mm_min_epi16(vMinB, framesB);
  }
  if (i + 4 <= nFrames) {
    const __m128i frames = Load(pPcm + 2 * i);
    vMaxA = _mm_max_epi16(vMaxA, frames);
    vMinA = _mm_min_epi16(vMinA, frames);
    i += 4;
  }
  const __m128i vMaxAll = _mm_max_epi16(vMaxA, vMaxB);
  const __m128i vMinAll = _mm_min_epi16(vMinA, vMinB);
  Extremes extremes = FrameExtremesScalar(pPcm + 2 * i, nFrames - i);
  extremes.nMaxLeft = std::max(extremes.nMaxLeft, HorizontalMax(vMaxAll, 0));
  extremes.nMinLeft = std::min(extremes.nMinLeft, HorizontalMin(vMinAll, 0));
  extremes.nMaxRight = std::max(extremes.nMaxRight, HorizontalMax(vMaxAll, 1));
  extremes.nMinRight = std::min(extremes.nMinRight, HorizontalMin(vMinAll, 1));
  return extremes;
}

int64_t SumOfSquares(const int16_t* pPcm, size_t nSamples) {
  // Each pair of squares fits in 32 bits without sign (at most 2^31); it is widened to 64 bits
  // before it is added.
  const __m128i zero = _mm_setzero_si128();
  __m128i sumA = _mm_setzero_si128();
  __m128i sumB = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 8 <= nSamples; i += 8) {
    const __m128i samples = Load(pPcm + i);
    const __m128i pairs = _mm_madd_epi16(samples, samples);
    sumA = _mm_add_epi64(sumA, _mm_unpacklo_epi32(pairs, zero));
    sumB = _mm_add_epi64(sumB, _mm_unpackhi_epi32(pairs, zero));
  }
  alignas(16) int64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(sumA, sumB));
  return lanes[0] + lanes[1] + SumOfSquaresScalar(pPcm + i, nSamples - i);
}

#define CORVEXA_PCM_TARGET
#include "recorder/pcm_kernels_loops.inc"
#undef CORVEXA_PCM_TARGET

}  // namespace sse2

#endif

namespace {

// Gains within this bound keep every product below 2^29 in magnitude, so two products and a
// background sample add up inside 32 bits, no product saturates and none is not a number: on
// that domain the vector loops need no saturation and match the plain ones exactly. Other
// gains go the plain way.
constexpr double kVectorGainBound = 16383.0;

bool VectorGains(double fGain, double fVolGain) {
  return std::fabs(fGain) <= kVectorGainBound && std::fabs(fGain * fVolGain) <= kVectorGainBound;
}

Isa DetectIsa() {
#if defined(CORVEXA_PCM_AVX512)
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
    return Isa::kAvx512;
  }
#endif
#if defined(CORVEXA_PCM_AVX2)
  if (__builtin_cpu_supports("avx2")) return Isa::kAvx2;
#endif
#if defined(CORVEXA_PCM_SSE2)
  return Isa::kSse2;
#else
  return Isa::kScalar;
#endif
}

std::atomic<Isa> g_selectedIsa{DetectIsa()};

Isa Selected() {
  return g_selectedIsa.load(std::memory_order_relaxed);
}

std::atomic<bool> g_bIntegerGains{true};

// The proofs of the gain pairs seen lately, so that a pair is proven on the first buffer that
// uses it and looked up on every later one. Direct-mapped by the bits of the two gains. Each
// entry carries a sequence number, odd while it is written: a reader that sees it change or odd
// takes the entry as absent, and a writer that finds it taken does not wait but leaves the proof
// unkept. Any number of capture threads may use it; nobody waits and nothing is allocated.
class ProofCache {
 public:
  IntegerGain Find(double fGain, double fVolGain) {
    const auto nGain = std::bit_cast<uint64_t>(fGain);
    const auto nVolGain = std::bit_cast<uint64_t>(fVolGain);
    Entry& entry = m_entries[Slot(nGain, nVolGain)];
    const uint32_t nSequence = entry.nSequence.load(std::memory_order_acquire);
    if (nSequence % 2 == 0) {
      // Acquire loads keep the second look at the sequence after the reads of the entry (a
      // fence would say the same, but the thread sanitizer cannot follow fences).
      const uint64_t nStoredGain = entry.nGain.load(std::memory_order_acquire);
      const uint64_t nStoredVolGain = entry.nVolGain.load(std::memory_order_acquire);
      const uint64_t nProof = entry.nProof.load(std::memory_order_acquire);
      if (entry.nSequence.load(std::memory_order_relaxed) == nSequence && (nProof & kKnown) &&
          nStoredGain == nGain && nStoredVolGain == nVolGain) {
        return Unpack(nProof);
      }
    }
    const IntegerGain proof = ProveIntegerGain(fGain, fVolGain);
    uint32_t nFree = entry.nSequence.load(std::memory_order_relaxed);
    // The odd sequence comes before the stores of the entry, and a reader that sees any of them
    // (release to its acquire) also sees the sequence odd or moved on.
    if (nFree % 2 == 0 &&
        entry.nSequence.compare_exchange_strong(nFree, nFree + 1, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
      entry.nGain.store(nGain, std::memory_order_release);
      entry.nVolGain.store(nVolGain, std::memory_order_release);
      entry.nProof.store(Pack(proof), std::memory_order_release);
      entry.nSequence.store(nFree + 2, std::memory_order_release);
    }
    return proof;
  }

 private:
  static constexpr uint64_t kKnown = 1;
  static constexpr uint64_t kExact = 2;
  static constexpr uint64_t kWhole = 4;
  static constexpr uint64_t kNegative = 8;
  static constexpr size_t kSlots = 16;

  struct Entry {
    std::atomic<uint32_t> nSequence{0};
    std::atomic<uint64_t> nGain{0};
    std::atomic<uint64_t> nVolGain{0};
    std::atomic<uint64_t> nProof{0};
  };

  static size_t Slot(uint64_t nGain, uint64_t nVolGain) {
    const uint64_t nMixed = (nGain ^ (nVolGain * 0x9E3779B97F4A7C15ULL)) * 0xC2B2AE3D27D4EB4FULL;
    return static_cast<size_t>(nMixed >> 60) % kSlots;
  }
  static uint64_t Pack(const IntegerGain& proof) {
    return kKnown | (proof.bExact ? kExact : 0) | (proof.nWhole != 0 ? kWhole : 0) |
           (proof.bNegative ? kNegative : 0) | (uint64_t{proof.nFraction} << 32);
  }
  static IntegerGain Unpack(uint64_t nProof) {
    IntegerGain proof;
    proof.bExact = (nProof & kExact) != 0;
    proof.nWhole = (nProof & kWhole) != 0 ? 1 : 0;
    proof.bNegative = (nProof & kNegative) != 0;
    proof.nFraction = static_cast<uint32_t>(nProof >> 32);
    return proof;
  }

  std::array<Entry, kSlots> m_entries{};
};

ProofCache g_proofs;

// The proof of a pair for the integer loops, or none when they are switched off.
IntegerGain IntegerForm(double fGain, double fVolGain) {
  if (!g_bIntegerGains.load(std::memory_order_relaxed)) return {};
  return g_proofs.Find(fGain, fVolGain);
}

}  // namespace

Isa BestIsa() {
  static const Isa best = DetectIsa();
  return best;
}

bool SelectIsa(Isa isa) {
  if (static_cast<int>(isa) > static_cast<int>(BestIsa())) return false;
  g_selectedIsa.store(isa, std::memory_order_relaxed);
  return true;
}

Isa SelectedIsa() {
  return Selected();
}

void UseIntegerGains(bool bUse) {
  g_bIntegerGains.store(bUse, std::memory_order_relaxed);
}

// Each loop runs the best version the processor has; without one, the plain loop.
#if defined(CORVEXA_PCM_AVX512)
#define CORVEXA_PCM_DISPATCH(call, fallback) \
  switch (Selected()) {                      \
    case Isa::kAvx512:                       \
      return avx512::call;                   \
    case Isa::kAvx2:                         \
      return avx2::call;                     \
    case Isa::kSse2:                         \
      return sse2::call;                     \
    default:                                 \
      return fallback;                       \
  }
#elif defined(CORVEXA_PCM_AVX2)
#define CORVEXA_PCM_DISPATCH(call, fallback) \
  switch (Selected()) {                      \
    case Isa::kAvx2:                         \
      return avx2::call;                     \
    case Isa::kSse2:                         \
      return sse2::call;                     \
    default:                                 \
      return fallback;                       \
  }
#elif defined(CORVEXA_PCM_SSE2)
#define CORVEXA_PCM_DISPATCH(call, fallback)         \
  if (Selected() != Isa::kScalar) return sse2::call; \
  return fallback;
#else
#define CORVEXA_PCM_DISPATCH(call, fallback) return fallback;
#endif

Extremes FrameExtremes(const int16_t* pPcm, size_t nFrames){
    CORVEXA_PCM_DISPATCH(FrameExtremes(pPcm, nFrames), FrameExtremesScalar(pPcm, nFrames))}

FrameMeasure MeasureFrames(const int16_t* pPcm, size_t nFrames, Squares squares){
    CORVEXA_PCM_DISPATCH(MeasureFrames(pPcm, nFrames, squares),
                         MeasureFramesScalar(pPcm, nFrames, squares))}

FullScaleCount CountFullScale(const int16_t* pPcm, size_t nFrames){
    CORVEXA_PCM_DISPATCH(CountFullScale(pPcm, nFrames), CountFullScaleScalar(pPcm, nFrames))}

int64_t SumOfSquares(const int16_t* pPcm, size_t nSamples) {
  CORVEXA_PCM_DISPATCH(SumOfSquares(pPcm, nSamples), SumOfSquaresScalar(pPcm, nSamples))
}

void CopyLeftToRight(int16_t* pPcm, size_t nFrames) {
  CORVEXA_PCM_DISPATCH(CopyLeftToRight(pPcm, nFrames), CopyLeftToRightScalar(pPcm, nFrames))
}

void CopyRightToLeft(int16_t* pPcm, size_t nFrames) {
  CORVEXA_PCM_DISPATCH(CopyRightToLeft(pPcm, nFrames), CopyRightToLeftScalar(pPcm, nFrames))
}

void GainOneSource(int16_t* pPcm, size_t nFrames, const int16_t* pBackground, double fGain,
                   double fVolGain) {
  if (Selected() != Isa::kScalar) {
    const IntegerGain gain = IntegerForm(fGain, fVolGain);
    if (gain.bExact) {
      CORVEXA_PCM_DISPATCH(GainOneSourceInteger(pPcm, nFrames, pBackground, gain, fGain, fVolGain),
                           GainOneSourceScalar(pPcm, nFrames, pBackground, fGain, fVolGain))
    }
  }
  if (!VectorGains(fGain, fVolGain)) {
    return GainOneSourceScalar(pPcm, nFrames, pBackground, fGain, fVolGain);
  }
  CORVEXA_PCM_DISPATCH(GainOneSource(pPcm, nFrames, pBackground, fGain, fVolGain),
                       GainOneSourceScalar(pPcm, nFrames, pBackground, fGain, fVolGain))
}

void GainMixed(int16_t* pPcm, size_t nFrames, const int16_t* pBackground, double fSteroGain,
               double fMicphoneGain, double fVolGain) {
  if (Selected() != Isa::kScalar) {
    const IntegerGain stero = IntegerForm(fSteroGain, fVolGain);
    const IntegerGain micphone = IntegerForm(fMicphoneGain, fVolGain);
    if (stero.bExact && micphone.bExact) {
      CORVEXA_PCM_DISPATCH(
          GainMixedInteger(pPcm, nFrames, pBackground, stero, micphone, fSteroGain, fMicphoneGain,
                           fVolGain),
          GainMixedScalar(pPcm, nFrames, pBackground, fSteroGain, fMicphoneGain, fVolGain))
    }
  }
  if (!VectorGains(fSteroGain, fVolGain) || !VectorGains(fMicphoneGain, fVolGain)) {
    return GainMixedScalar(pPcm, nFrames, pBackground, fSteroGain, fMicphoneGain, fVolGain);
  }
  CORVEXA_PCM_DISPATCH(
      GainMixed(pPcm, nFrames, pBackground, fSteroGain, fMicphoneGain, fVolGain),
      GainMixedScalar(pPcm, nFrames, pBackground, fSteroGain, fMicphoneGain, fVolGain))
}

void GainSeparate(int16_t* pPcm, size_t nFrames, const int16_t* pBackground, bool bLeft,
                  double fSteroGain, bool bRight, double fMicphoneGain, double fVolGain) {
  if (Selected() != Isa::kScalar) {
    // A channel left out needs no proof.
    const IntegerGain stero = bLeft ? IntegerForm(fSteroGain, fVolGain) : IntegerGain{true};
    const IntegerGain micphone = bRight ? IntegerForm(fMicphoneGain, fVolGain) : IntegerGain{true};
    if (stero.bExact && micphone.bExact) {
      CORVEXA_PCM_DISPATCH(GainSeparateInteger(pPcm, nFrames, pBackground, bLeft, stero, fSteroGain,
                                               bRight, micphone, fMicphoneGain, fVolGain),
                           GainSeparateScalar(pPcm, nFrames, pBackground, bLeft, fSteroGain, bRight,
                                              fMicphoneGain, fVolGain))
    }
  }
  if ((bLeft && !VectorGains(fSteroGain, fVolGain)) ||
      (bRight && !VectorGains(fMicphoneGain, fVolGain))) {
    return GainSeparateScalar(pPcm, nFrames, pBackground, bLeft, fSteroGain, bRight, fMicphoneGain,
                              fVolGain);
  }
  CORVEXA_PCM_DISPATCH(
      GainSeparate(pPcm, nFrames, pBackground, bLeft, fSteroGain, bRight, fMicphoneGain, fVolGain),
      GainSeparateScalar(pPcm, nFrames, pBackground, bLeft, fSteroGain, bRight, fMicphoneGain,
                         fVolGain))
}

#undef CORVEXA_PCM_DISPATCH

}  // namespace pcm
