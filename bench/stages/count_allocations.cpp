// The replaced global allocation functions: each new is counted, then served by malloc. They
// live in a file of their own so that no caller sees their bodies.
#include "count_allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<int64_t> g_nAllocations{0};
}  // namespace

int64_t AllocationCount() {
  return g_nAllocations.load(std::memory_order_relaxed);
}

void* operator new(size_t nBytes) {
  g_nAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(nBytes != 0 ? nBytes : 1)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
