// The bounded queue between the pushing thread and the worker: a single-producer,
// single-consumer ring of bytes, allocated once. Neither side locks or allocates.
#ifndef TESSALINE_PCM_QUEUE_H
#define TESSALINE_PCM_QUEUE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tessaline {

class PcmQueue {
 public:
  // Allocates the ring; false when out of memory. Called before either side runs.
  bool Allocate(size_t nCapacity);
  size_t Capacity() const { return m_nCapacity; }

  // Producer: copies the whole block or, when it does not fit, nothing.
  bool Push(const void* pData, size_t nSize);

  // Consumer: the longest contiguous run of queued bytes (empty when none), which stays valid
  // and unchanged until Release gives it back.
  const uint8_t* Peek(size_t* pSize) const;
  void Release(size_t nSize);

 private:
  std::unique_ptr<uint8_t[]> m_pBuffer;
  size_t m_nCapacity = 0;
  // Bytes ever written and ever read; their difference is what is queued.
  alignas(64) std::atomic<uint64_t> m_nWritten{0};
  alignas(64) std::atomic<uint64_t> m_nRead{0};
};

}  // namespace tessaline

#endif
