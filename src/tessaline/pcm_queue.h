// The bounded queue between the pushing thread and the worker: a single-producer,
// single-consumer ring of blocks, allocated once. Each block carries a tag (the voice settings
// it was pushed under). Neither side locks or allocates.
#ifndef TESSALINE_PCM_QUEUE_H
#define TESSALINE_PCM_QUEUE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tessaline {

class PcmQueue {
 public:
  // Bytes of ring for nPayload bytes of PCM pushed in blocks of at least nMinBlock bytes.
  static size_t CapacityFor(size_t nPayload, size_t nMinBlock);
  // Allocates the ring of nCapacity bytes, a multiple of 8; false when out of memory. Called
  // before either side runs.
  bool Allocate(size_t nCapacity);
  size_t Capacity() const { return m_nCapacity; }

  // Producer: queues the whole block or, when it does not fit, nothing. nSize is a multiple of
  // 2 and not 0.
  bool Push(const void* pData, uint32_t nSize, uint32_t nTag);

  // Consumer: the longest contiguous run of the oldest block's bytes not yet released (empty
  // when nothing is queued), and the block's tag. The run stays valid until Release. Runs
  // start at even offsets; a block's runs split only where the ring wraps.
  const uint8_t* Peek(size_t* pSize, uint32_t* pTag);
  void Release(size_t nSize);
  // Bytes queued and not yet released; either side.
  size_t Queued() const {
    return static_cast<size_t>(m_nWritten.load(std::memory_order_acquire) -
                               m_nRead.load(std::memory_order_acquire));
  }
  // Nothing queued that the consumer has not released; either side.
  bool Empty() const {
    return m_nRead.load(std::memory_order_acquire) == m_nWritten.load(std::memory_order_acquire);
  }

 private:
  struct BlockHeader {
    uint32_t nSize;
    uint32_t nTag;
  };
  void CopyIn(uint64_t nPosition, const void* pData, size_t nSize);
  void CopyOut(uint64_t nPosition, void* pData, size_t nSize) const;

  std::unique_ptr<uint8_t[]> m_pBuffer;
  size_t m_nCapacity = 0;
  // Bytes ever written and ever read; their difference is what is queued.
  alignas(64) std::atomic<uint64_t> m_nWritten{0};
  alignas(64) std::atomic<uint64_t> m_nRead{0};
  // The consumer's own: what is left of the block it is in, and that block's tag.
  size_t m_nBlockLeft = 0;
  uint32_t m_nBlockTag = 0;
};

}  // namespace tessaline

#endif
