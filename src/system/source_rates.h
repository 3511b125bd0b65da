// The sample rates an input file or a background may have. A damaged header can claim any rate:
// converting from far above the range builds a resampler filter of gigabytes, and from far
// below it turns every packet into minutes of audio.
#ifndef CORVEXA_SYSTEM_SOURCE_RATES_H
#define CORVEXA_SYSTEM_SOURCE_RATES_H

#include <cstdint>

namespace corvexa::platform {

inline constexpr int32_t kMinSourceRate = 1000;
inline constexpr int32_t kMaxSourceRate = 768000;

constexpr bool IsSourceRate(int32_t nRate) {
  return nRate >= kMinSourceRate && nRate <= kMaxSourceRate;
}

}  // namespace corvexa::platform

#endif
