// The AVX2 loops: the SSE2 ones on eight frames at a time. Every function carries the target
// attribute, so the file builds with the baseline flags and runs only where AVX2 was found.
#include "recorder/pcm_kernels_simd.h"

#if defined(CORVEXA_PCM_AVX2)

#include <immintrin.h>

#define CORVEXA_AVX2 __attribute__((target("avx2")))

namespace pcm::avx2 {
namespace {

constexpr int32_t kLimitMagnitude = 32767;
constexpr double kLimitTarget = 32500.0;

// Eight frames as eight 32-bit lanes: left in the low half, right in the high.
CORVEXA_AVX2 inline __m256i LeftOf(__m256i frames) {
  return _mm256_srai_epi32(_mm256_slli_epi32(frames, 16), 16);
}
CORVEXA_AVX2 inline __m256i RightOf(__m256i frames) {
  return _mm256_srai_epi32(frames, 16);
}
CORVEXA_AVX2 inline __m256i Frames(__m256i left, __m256i right) {
  return _mm256_or_si256(_mm256_and_si256(left, _mm256_set1_epi32(0xFFFF)),
                         _mm256_slli_epi32(right, 16));
}

CORVEXA_AVX2 inline __m256i Load(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
CORVEXA_AVX2 inline void Store(int16_t* p, __m256i value) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), value);
}

// trunc((x × g) × v) for eight 32-bit lanes, in the order the plain product takes.
CORVEXA_AVX2 inline __m256i Product(__m256i x, __m256d g, __m256d v) {
  const __m256d lo =
      _mm256_mul_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(x)), g), v);
  const __m256d hi =
      _mm256_mul_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(x, 1)), g), v);
  return _mm256_set_m128i(_mm256_cvttpd_epi32(hi), _mm256_cvttpd_epi32(lo));
}

CORVEXA_AVX2 inline __m128i ScaleHalf(__m128i s) {
  const __m256d d = _mm256_cvtepi32_pd(s);
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), d);
  const __m256d w = _mm256_div_pd(_mm256_set1_pd(kLimitTarget), magnitude);
  return _mm256_cvttpd_epi32(_mm256_mul_pd(d, w));
}

// LimitSample on eight lanes; the scaling is worked out only when a lane needs it. The sums of
// the loops stay below 2^31 in magnitude, so |s| is exact.
CORVEXA_AVX2 inline __m256i Limit(__m256i s) {
  const __m256i outside =
      _mm256_cmpgt_epi32(_mm256_abs_epi32(s), _mm256_set1_epi32(kLimitMagnitude));
  if (_mm256_testz_si256(outside, outside)) return s;
  const __m256i scaled = _mm256_set_m128i(ScaleHalf(_mm256_extracti128_si256(s, 1)),
                                          ScaleHalf(_mm256_castsi256_si128(s)));
  return _mm256_blendv_epi8(s, scaled, outside);
}

CORVEXA_AVX2 inline int32_t Lane(__m128i v, int nLane) {
  alignas(16) int16_t lanes[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
  return lanes[nLane];
}

// What the loops shared with the SSE2 set need of a vector: eight frames at a time.
using VecI = __m256i;
using VecD = __m256d;
constexpr size_t kLanes = 8;
CORVEXA_AVX2 inline VecD Broadcast(double x) {
  return _mm256_set1_pd(x);
}
CORVEXA_AVX2 inline VecI Add(VecI a, VecI b) {
  return _mm256_add_epi32(a, b);
}
CORVEXA_AVX2 inline VecI Zero() {
  return _mm256_setzero_si256();
}
CORVEXA_AVX2 inline VecI Or(VecI a, VecI b) {
  return _mm256_or_si256(a, b);
}
CORVEXA_AVX2 inline VecI Splat(int32_t n) {
  return _mm256_set1_epi32(n);
}

// What the integer loops multiply by, per 16-bit lane: the two halves of the fraction of M.
struct Fraction {
  __m256i high;
  __m256i low;
};

// floor(a × fraction / 2^32) for magnitudes a up to 32768 (unsigned lanes); below a, so below
// 32768. It is the high half of a × high plus the carry of adding (a × low) >> 16 to its low
// half; the carry is there when the low half > ~that, unsigned.
CORVEXA_AVX2 inline __m256i FractionProduct(__m256i a, const Fraction& k) {
  const __m256i high = _mm256_mulhi_epu16(a, k.high);
  const __m256i low = _mm256_mulhi_epu16(a, k.low);
  const __m256i lowHalf = _mm256_mullo_epi16(a, k.high);
  const __m256i carry = _mm256_cmpgt_epi16(_mm256_xor_si256(lowHalf, _mm256_set1_epi16(-32768)),
                                           _mm256_xor_si256(low, _mm256_set1_epi16(0x7FFF)));
  return _mm256_sub_epi16(high, carry);
}

// |x| in 16-bit lanes, -32768 giving 32768 read without sign.
CORVEXA_AVX2 inline __m256i Magnitudes(__m256i x) {
  return _mm256_abs_epi16(x);
}

// m with the sign of x, 0 where x is 0 (m below 32768).
CORVEXA_AVX2 inline __m256i WithSignOf(__m256i m, __m256i x) {
  return _mm256_sign_epi16(m, x);
}

// -p in the lanes of the mask.
CORVEXA_AVX2 inline __m256i Negated(__m256i p, __m256i mask) {
  return _mm256_sub_epi16(_mm256_xor_si256(p, mask), mask);
}

CORVEXA_AVX2 inline __m256i And(__m256i a, __m256i b) {
  return _mm256_and_si256(a, b);
}
CORVEXA_AVX2 inline __m256i Add16(__m256i a, __m256i b) {
  return _mm256_add_epi16(a, b);
}

// Whether a 16-bit lane has its sign bit set.
CORVEXA_AVX2 inline bool AnyFlag(__m256i flags) {
  return !_mm256_testz_si256(flags, _mm256_set1_epi16(-32768));
}

// Each frame's two 16-bit lanes, each times its weight, added into its 32-bit lane.
CORVEXA_AVX2 inline __m256i PairSums(__m256i p, __m256i weights) {
  return _mm256_madd_epi16(p, weights);
}

// A 32-bit lane holding a sum inside ±32767, written to both samples of its frame.
CORVEXA_AVX2 inline __m256i Duplicated(__m256i s) {
  const __m256i lowHalves = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13, 0,
                                             1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13);
  return _mm256_shuffle_epi8(s, lowHalves);
}

CORVEXA_AVX2 inline __m256i AddSaturated(__m256i a, __m256i b) {
  return _mm256_adds_epi16(a, b);
}

// All ones in the 16-bit lanes holding 32767 or -32768.
CORVEXA_AVX2 inline __m256i FullScale(__m256i s) {
  return _mm256_cmpeq_epi16(_mm256_xor_si256(s, _mm256_srai_epi16(s, 15)),
                            _mm256_set1_epi16(0x7FFF));
}

CORVEXA_AVX2 inline __m256i Select(__m256i mask, __m256i a, __m256i b) {
  return _mm256_blendv_epi8(b, a, mask);
}

CORVEXA_AVX2 inline __m256i Max16(__m256i a, __m256i b) {
  return _mm256_max_epi16(a, b);
}
CORVEXA_AVX2 inline __m256i Min16(__m256i a, __m256i b) {
  return _mm256_min_epi16(a, b);
}
CORVEXA_AVX2 inline __m256i AddWide(__m256i sum, __m256i p) {
  const __m256i even = _mm256_and_si256(p, _mm256_set1_epi64x(0xFFFFFFFF));
  return _mm256_add_epi64(sum, _mm256_add_epi64(even, _mm256_srli_epi64(p, 32)));
}
CORVEXA_AVX2 inline int64_t SumWide(__m256i sum) {
  alignas(32) int64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

}  // namespace

CORVEXA_AVX2 Extremes FrameExtremes(const int16_t* pPcm, size_t nFrames) {
  // Even 16-bit lanes hold left samples, odd lanes right ones; all start at 0.
  __m256i vMaxA = _mm256_setzero_si256();
  __m256i vMinA = _mm256_setzero_si256();
  __m256i vMaxB = _mm256_setzero_si256();
  __m256i vMinB = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 16 <= nFrames; i += 16) {
    const __m256i framesA = Load(pPcm + 2 * i);
    const __m256i framesB = Load(pPcm + 2 * i + 16);
    vMaxA = _mm256_max_epi16(vMaxA, framesA);
    vMinA = _mm256_min_epi16(vMinA, framesA);
    vMaxB = _mm256_max_epi16(vMaxB, framesB);
    vMinB = _mm256_min_epi16(vMinB, framesB);
  }
  const __m256i vMax = _mm256_max_epi16(vMaxA, vMaxB);
  const __m256i vMin = _mm256_min_epi16(vMinA, vMinB);
  // Fold to four frames, then to one: the lanes keep their channel on every fold.
  __m128i max4 = _mm_max_epi16(_mm256_castsi256_si128(vMax), _mm256_extracti128_si256(vMax, 1));
  __m128i min4 = _mm_min_epi16(_mm256_castsi256_si128(vMin), _mm256_extracti128_si256(vMin, 1));
  max4 = _mm_max_epi16(max4, _mm_shuffle_epi32(max4, _MM_SHUFFLE(1, 0, 3, 2)));
  min4 = _mm_min_epi16(min4, _mm_shuffle_epi32(min4, _MM_SHUFFLE(1, 0, 3, 2)));
  max4 = _mm_max_epi16(max4, _mm_shuffle_epi32(max4, _MM_SHUFFLE(2, 3, 0, 1)));
  min4 = _mm_min_epi16(min4, _mm_shuffle_epi32(min4, _MM_SHUFFLE(2, 3, 0, 1)));
  Extremes extremes = FrameExtremesScalar(pPcm + 2 * i, nFrames - i);
  if (Lane(max4, 0) > extremes.nMaxLeft) extremes.nMaxLeft = Lane(max4, 0);
  if (Lane(min4, 0) < extremes.nMinLeft) extremes.nMinLeft = Lane(min4, 0);
  if (Lane(max4, 1) > extremes.nMaxRight) extremes.nMaxRight = Lane(max4, 1);
  if (Lane(min4, 1) < extremes.nMinRight) extremes.nMinRight = Lane(min4, 1);
  return extremes;
}

CORVEXA_AVX2 int64_t SumOfSquares(const int16_t* pPcm, size_t nSamples) {
  // Each pair of squares fits in 32 bits without sign (at most 2^31); it is widened to 64 bits
  // before it is added.
  const __m256i zero = _mm256_setzero_si256();
  __m256i sumA = _mm256_setzero_si256();
  __m256i sumB = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 16 <= nSamples; i += 16) {
    const __m256i samples = Load(pPcm + i);
    const __m256i pairs = _mm256_madd_epi16(samples, samples);
    sumA = _mm256_add_epi64(sumA, _mm256_unpacklo_epi32(pairs, zero));
    sumB = _mm256_add_epi64(sumB, _mm256_unpackhi_epi32(pairs, zero));
  }
  alignas(32) int64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(sumA, sumB));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] + SumOfSquaresScalar(pPcm + i, nSamples - i);
}

#define CORVEXA_PCM_TARGET CORVEXA_AVX2
#include "recorder/pcm_kernels_loops.inc"
#undef CORVEXA_PCM_TARGET

}  // namespace pcm::avx2

#undef CORVEXA_AVX2

#endif
