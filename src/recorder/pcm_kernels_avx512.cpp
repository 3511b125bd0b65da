// The AVX-512BW loops: the shared loops on sixteen frames at a time, with the comparisons giving
// mask registers. Every function carries the target attribute, so the file builds with the
// baseline flags and runs only where AVX-512F and AVX-512BW were found.
#include "recorder/pcm_kernels_simd.h"

#if defined(CORVEXA_PCM_AVX512)

// GCC 12 takes the deliberately undefined source operand inside its own AVX-512 intrinsics
// (_mm512_undefined_epi32) for an uninitialised variable; nothing of ours is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#define CORVEXA_AVX512 __attribute__((target("avx512f,avx512bw")))

namespace pcm::avx512 {
namespace {

constexpr int32_t kLimitMagnitude = 32767;
constexpr double kLimitTarget = 32500.0;
// The right samples: the odd 16-bit lanes.
constexpr __mmask32 kRightLanes = 0xAAAAAAAA;

// Sixteen frames as sixteen 32-bit lanes: left in the low half, right in the high.
CORVEXA_AVX512 inline __m512i LeftOf(__m512i frames) {
  return _mm512_srai_epi32(_mm512_slli_epi32(frames, 16), 16);
}
CORVEXA_AVX512 inline __m512i RightOf(__m512i frames) {
  return _mm512_srai_epi32(frames, 16);
}
CORVEXA_AVX512 inline __m512i Frames(__m512i left, __m512i right) {
  return _mm512_mask_blend_epi16(kRightLanes, left, _mm512_slli_epi32(right, 16));
}

CORVEXA_AVX512 inline __m512i Load(const int16_t* p) {
  return _mm512_loadu_si512(p);
}
CORVEXA_AVX512 inline void Store(int16_t* p, __m512i value) {
  _mm512_storeu_si512(p, value);
}

CORVEXA_AVX512 inline __m512i Joined(__m256i low, __m256i high) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
}

// trunc((x × g) × v) for sixteen 32-bit lanes, in the order the plain product takes.
CORVEXA_AVX512 inline __m512i Product(__m512i x, __m512d g, __m512d v) {
  const __m512d lo =
      _mm512_mul_pd(_mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(x)), g), v);
  const __m512d hi =
      _mm512_mul_pd(_mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(x, 1)), g), v);
  return Joined(_mm512_cvttpd_epi32(lo), _mm512_cvttpd_epi32(hi));
}

CORVEXA_AVX512 inline __m256i ScaleHalf(__m256i s) {
  const __m512d d = _mm512_cvtepi32_pd(s);
  const __m512d w = _mm512_div_pd(_mm512_set1_pd(kLimitTarget), _mm512_abs_pd(d));
  return _mm512_cvttpd_epi32(_mm512_mul_pd(d, w));
}

// LimitSample on sixteen lanes; the scaling is worked out only when a lane needs it. The sums of
// the loops stay below 2^31 in magnitude, so |s| is exact.
CORVEXA_AVX512 inline __m512i Limit(__m512i s) {
  const __mmask16 outside =
      _mm512_cmpgt_epi32_mask(_mm512_abs_epi32(s), _mm512_set1_epi32(kLimitMagnitude));
  if (outside == 0) return s;
  const __m512i scaled =
      Joined(ScaleHalf(_mm512_castsi512_si256(s)), ScaleHalf(_mm512_extracti64x4_epi64(s, 1)));
  return _mm512_mask_blend_epi32(outside, s, scaled);
}

// What the shared loops need of a vector: sixteen frames at a time.
using VecI = __m512i;
using VecD = __m512d;
constexpr size_t kLanes = 16;
CORVEXA_AVX512 inline VecD Broadcast(double x) {
  return _mm512_set1_pd(x);
}
CORVEXA_AVX512 inline VecI Add(VecI a, VecI b) {
  return _mm512_add_epi32(a, b);
}
CORVEXA_AVX512 inline VecI Zero() {
  return _mm512_setzero_si512();
}
CORVEXA_AVX512 inline VecI Or(VecI a, VecI b) {
  return _mm512_or_si512(a, b);
}
CORVEXA_AVX512 inline VecI Splat(int32_t n) {
  return _mm512_set1_epi32(n);
}

// What the integer loops multiply by, per 16-bit lane: the two halves of the fraction of M.
struct Fraction {
  __m512i high;
  __m512i low;
};

// floor(a × fraction / 2^32) for magnitudes a up to 32768 (unsigned lanes); below a, so below
// 32768. It is the high half of a × high plus the carry of adding (a × low) >> 16 to its low
// half; the carry is there when the low half > ~that, unsigned.
CORVEXA_AVX512 inline __m512i FractionProduct(__m512i a, const Fraction& k) {
  const __m512i high = _mm512_mulhi_epu16(a, k.high);
  const __m512i low = _mm512_mulhi_epu16(a, k.low);
  const __m512i lowHalf = _mm512_mullo_epi16(a, k.high);
  const __mmask32 carry =
      _mm512_cmpgt_epu16_mask(lowHalf, _mm512_xor_si512(low, _mm512_set1_epi16(-1)));
  return _mm512_mask_add_epi16(high, carry, high, _mm512_set1_epi16(1));
}

// |x| in 16-bit lanes, -32768 giving 32768 read without sign.
CORVEXA_AVX512 inline __m512i Magnitudes(__m512i x) {
  return _mm512_abs_epi16(x);
}

// m with the sign of x (m below 32768; where x is 0, m is 0 too).
CORVEXA_AVX512 inline __m512i WithSignOf(__m512i m, __m512i x) {
  return _mm512_mask_sub_epi16(m, _mm512_movepi16_mask(x), _mm512_setzero_si512(), m);
}

// -p in the lanes of the mask.
CORVEXA_AVX512 inline __m512i Negated(__m512i p, __m512i mask) {
  return _mm512_sub_epi16(_mm512_xor_si512(p, mask), mask);
}

CORVEXA_AVX512 inline __m512i And(__m512i a, __m512i b) {
  return _mm512_and_si512(a, b);
}
CORVEXA_AVX512 inline __m512i Add16(__m512i a, __m512i b) {
  return _mm512_add_epi16(a, b);
}

// Whether a 16-bit lane has its sign bit set.
CORVEXA_AVX512 inline bool AnyFlag(__m512i flags) {
  return _mm512_movepi16_mask(flags) != 0;
}

// Each frame's two 16-bit lanes, each times its weight, added into its 32-bit lane.
CORVEXA_AVX512 inline __m512i PairSums(__m512i p, __m512i weights) {
  return _mm512_madd_epi16(p, weights);
}

// A 32-bit lane holding a sum inside ±32767, written to both samples of its frame.
CORVEXA_AVX512 inline __m512i Duplicated(__m512i s) {
  return Frames(s, s);
}

CORVEXA_AVX512 inline __m512i AddSaturated(__m512i a, __m512i b) {
  return _mm512_adds_epi16(a, b);
}

// All ones in the 16-bit lanes holding 32767 or -32768.
CORVEXA_AVX512 inline __m512i FullScale(__m512i s) {
  const __m512i folded = _mm512_xor_si512(s, _mm512_srai_epi16(s, 15));
  return _mm512_movm_epi16(_mm512_cmpeq_epi16_mask(folded, _mm512_set1_epi16(0x7FFF)));
}

CORVEXA_AVX512 inline __m512i Select(__m512i mask, __m512i a, __m512i b) {
  return _mm512_mask_blend_epi16(_mm512_movepi16_mask(mask), b, a);
}

CORVEXA_AVX512 inline __m512i Max16(__m512i a, __m512i b) {
  return _mm512_max_epi16(a, b);
}
CORVEXA_AVX512 inline __m512i Min16(__m512i a, __m512i b) {
  return _mm512_min_epi16(a, b);
}
CORVEXA_AVX512 inline __m512i AddWide(__m512i sum, __m512i p) {
  const __m512i even = _mm512_and_si512(p, _mm512_set1_epi64(0xFFFFFFFF));
  return _mm512_add_epi64(sum, _mm512_add_epi64(even, _mm512_srli_epi64(p, 32)));
}
CORVEXA_AVX512 inline int64_t SumWide(__m512i sum) {
  return _mm512_reduce_add_epi64(sum);
}

}  // namespace

CORVEXA_AVX512 int64_t SumOfSquares(const int16_t* pPcm, size_t nSamples) {
  // Each pair of squares fits in 32 bits without sign (at most 2^31); it is widened to 64 bits
  // before it is added.
  __m512i sum = _mm512_setzero_si512();
  size_t i = 0;
  for (; i + 32 <= nSamples; i += 32) {
    const __m512i samples = Load(pPcm + i);
    sum = AddWide(sum, _mm512_madd_epi16(samples, samples));
  }
  return SumWide(sum) + SumOfSquaresScalar(pPcm + i, nSamples - i);
}

#define CORVEXA_PCM_TARGET CORVEXA_AVX512
#include "recorder/pcm_kernels_loops.inc"
#undef CORVEXA_PCM_TARGET

CORVEXA_AVX512 Extremes FrameExtremes(const int16_t* pPcm, size_t nFrames) {
  return avx512::MeasureFrames(pPcm, nFrames, Squares::kNone).extremes;
}

}  // namespace pcm::avx512

#undef CORVEXA_AVX512

#endif
