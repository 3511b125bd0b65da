// The capture thread allocates nothing: every allocation of this process is counted (malloc and
// its kin, which libswresample and operator new reach), and steering and pulling at ratios that
// change with every buffer, with reads of every size, must not add one.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "drift_corrector.h"

extern "C" {
void* __libc_malloc(size_t nBytes);
void* __libc_calloc(size_t nCount, size_t nBytes);
void* __libc_realloc(void* p, size_t nBytes);
void* __libc_memalign(size_t nAlignment, size_t nBytes);
}

namespace {
std::atomic<int64_t> g_nAllocations{0};
}  // namespace

extern "C" {
void* malloc(size_t nBytes) {
  g_nAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(nBytes);
}
void* calloc(size_t nCount, size_t nBytes) {
  g_nAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(nCount, nBytes);
}
void* realloc(void* p, size_t nBytes) {
  g_nAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, nBytes);
}
int posix_memalign(void** pp, size_t nAlignment, size_t nBytes) {
  g_nAllocations.fetch_add(1, std::memory_order_relaxed);
  *pp = __libc_memalign(nAlignment, nBytes);
  return *pp != nullptr ? 0 : 12;  // ENOMEM
}
void* aligned_alloc(size_t nAlignment, size_t nBytes) {
  g_nAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(nAlignment, nBytes);
}
void* memalign(size_t nAlignment, size_t nBytes) {
  g_nAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(nAlignment, nBytes);
}
}

namespace {

TEST(DriftAllocationTest, SteerAndPullAllocateNothing) {
  constexpr int32_t kRate = 48000;
  constexpr size_t kFrames = kRate / 10;
  // The counter counts: the corrector's set-up allocates.
  const int64_t nBeforeCreate = g_nAllocations.load();
  auto corrector = pelmora::DriftCorrector::Create(kRate, kFrames);
  ASSERT_NE(corrector, nullptr);
  ASSERT_GT(g_nAllocations.load(), nBeforeCreate);

  std::vector<int16_t> stream(static_cast<size_t>(kRate) * 4 * 2, 1000), out(kFrames * 2);
  size_t nAt = 0;
  size_t nCall = 0;
  // Mostly all that is asked, now and then less.
  auto read = [&](int16_t* pTo, size_t nFrames) {
    const size_t n = nCall++ % 5 == 4 ? 1 + nCall * 7919 % nFrames : nFrames;
    std::copy_n(
        stream.begin() + static_cast<ptrdiff_t>((nAt % (stream.size() / 2 - kFrames * 2)) * 2),
        n * 2, pTo);
    nAt += n;
    return n;
  };
  const int64_t nBefore = g_nAllocations.load();
  double fFirst = 0, fSecond = 0;
  for (int i = 0; i < 600; ++i) {
    // The second stream gains for 20 s, then falls behind for 40: the ratio goes to its limits on
    // both sides of 1.
    fSecond += i < 200 ? 60 : -60;
    corrector->Steer(fFirst, fSecond);
    corrector->Pull(read, out.data(), kFrames);
  }
  EXPECT_EQ(g_nAllocations.load() - nBefore, 0);
  EXPECT_NE(corrector->Ratio(), 1.0);
}

}  // namespace
