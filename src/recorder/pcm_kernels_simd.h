// The vectorised versions behind the loops of pcm_kernels.h, one namespace per instruction set.
// Each expects gains inside the bound that pcm_kernels.cpp checks and matches the plain loop
// exactly there; the integer gain loops expect, in addition, gain pairs whose proof holds.
#ifndef CORVEXA_RECORDER_PCM_KERNELS_SIMD_H
#define CORVEXA_RECORDER_PCM_KERNELS_SIMD_H

#include <cstddef>
#include <cstdint>

#include "recorder/pcm_kernels.h"

// SSE2 is part of every x86-64 processor; AVX2 and AVX-512BW loops are built beside them and
// chosen when the processor has the set.
#if defined(__SSE2__) || defined(_M_X64)
#define CORVEXA_PCM_SSE2 1
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVEXA_PCM_AVX2 1
#define CORVEXA_PCM_AVX512 1
#endif

namespace pcm {

#define CORVEXA_PCM_DECLARE_LOOPS                                                                 \
  Extremes FrameExtremes(const int16_t* pPcm, size_t nFrames);                                    \
  FrameMeasure MeasureFrames(const int16_t* pPcm, size_t nFrames, Squares squares);               \
  FullScaleCount CountFullScale(const int16_t* pPcm, size_t nFrames);                             \
  int64_t SumOfSquares(const int16_t* pPcm, size_t nSamples);                                     \
  void CopyLeftToRight(int16_t* pPcm, size_t nFrames);                                            \
  void CopyRightToLeft(int16_t* pPcm, size_t nFrames);                                            \
  void GainOneSource(int16_t* pPcm, size_t nFrames, const int16_t* pBackground, double fGain,     \
                     double fVolGain);                                                            \
  void GainMixed(int16_t* pPcm, size_t nFrames, const int16_t* pBackground, double fSteroGain,    \
                 double fMicphoneGain, double fVolGain);                                          \
  void GainSeparate(int16_t* pPcm, size_t nFrames, const int16_t* pBackground, bool bLeft,        \
                    double fSteroGain, bool bRight, double fMicphoneGain, double fVolGain);       \
  void GainOneSourceInteger(int16_t* pPcm, size_t nFrames, const int16_t* pBackground,            \
                            const IntegerGain& gain, double fGain, double fVolGain);              \
  void GainMixedInteger(int16_t* pPcm, size_t nFrames, const int16_t* pBackground,                \
                        const IntegerGain& stero, const IntegerGain& micphone, double fSteroGain, \
                        double fMicphoneGain, double fVolGain);                                   \
  void GainSeparateInteger(int16_t* pPcm, size_t nFrames, const int16_t* pBackground, bool bLeft, \
                           const IntegerGain& stero, double fSteroGain, bool bRight,              \
                           const IntegerGain& micphone, double fMicphoneGain, double fVolGain);

#if defined(CORVEXA_PCM_SSE2)
namespace sse2 {
CORVEXA_PCM_DECLARE_LOOPS
}
#endif

#if defined(CORVEXA_PCM_AVX2)
namespace avx2 {
CORVEXA_PCM_DECLARE_LOOPS
}
#endif

#if defined(CORVEXA_PCM_AVX512)
namespace avx512 {
CORVEXA_PCM_DECLARE_LOOPS
}
#endif

#undef CORVEXA_PCM_DECLARE_LOOPS

}  // namespace pcm

#endif
