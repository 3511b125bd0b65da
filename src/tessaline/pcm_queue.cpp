/*
 * Moves tagged blocks of bytes from one producer to one consumer through a fixed ring. The two
 * counters only grow while the queue runs, and a position is reduced modulo the capacity when
 * bytes are touched. Push publishes through the write counter; Peek and Release hand space back
 * through the read counter. Allocate must succeed first, since it sets the divisor.
 */
#include "pcm_queue.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tessaline {

size_t PcmQueue::CapacityFor(size_t nPayload, size_t nMinBlock) {
  // A partial last block needs a header too, hence the extra one. For 100 bytes in blocks of 32: 4
  // headers of 8 bytes make 132, rounded up to 136.
  const size_t nHeaders = (nPayload / std::max<size_t>(nMinBlock, 1) + 1) * sizeof(BlockHeader);
  return (nPayload + nHeaders + 7) / 8 * 8;
}

bool PcmQueue::Allocate(size_t nCapacity) {
  m_pBuffer.reset(new (std::nothrow) uint8_t[nCapacity]);
  m_nCapacity = m_pBuffer != nullptr ? nCapacity : 0;
  m_nWritten.store(0);
  m_nRead.store(0);
  m_nBlockLeft = 0;
  return m_pBuffer != nullptr;
}

void PcmQueue::CopyIn(uint64_t nPosition, const void* pData, size_t nSize) {
  const size_t nStart = static_cast<size_t>(nPosition % m_nCapacity);
  // Splits the copy at the ring's end: with capacity 16, position 30 and 6 bytes, 2 go to offset
  // 14 and 4 to offset 0.
  const size_t nFirst = std::min(nSize, m_nCapacity - nStart);
  const auto* pBytes = static_cast<const uint8_t*>(pData);
  std::memcpy(m_pBuffer.get() + nStart, pBytes, nFirst);
  std::memcpy(m_pBuffer.get(), pBytes + nFirst, nSize - nFirst);
}

void PcmQueue::CopyOut(uint64_t nPosition, void* pData, size_t nSize) const {
  const size_t nStart = static_cast<size_t>(nPosition % m_nCapacity);
  const size_t nFirst = std::min(nSize, m_nCapacity - nStart);
  auto* pBytes = static_cast<uint8_t*>(pData);
  std::memcpy(pBytes, m_pBuffer.get() + nStart, nFirst);
  std::memcpy(pBytes + nFirst, m_pBuffer.get(), nSize - nFirst);
}

bool PcmQueue::Push(const void* pData, uint32_t nSize, uint32_t nTag) {
  const uint64_t nWritten = m_nWritten.load(std::memory_order_relaxed);
  // Pairs with the consumer's release stores, so bytes it is still reading are not overwritten.
  const uint64_t nRead = m_nRead.load(std::memory_order_acquire);
  const size_t nFree = m_nCapacity - static_cast<size_t>(nWritten - nRead);
  if (sizeof(BlockHeader) + nSize > nFree) return false;
  const BlockHeader header{nSize, nTag};
  CopyIn(nWritten, &header, sizeof(header));
  CopyIn(nWritten + sizeof(header), pData, nSize);
  // Header and samples become visible together.
  m_nWritten.store(nWritten + sizeof(header) + nSize, std::memory_order_release);
  return true;
}

const uint8_t* PcmQueue::Peek(size_t* pSize, uint32_t* pTag) {
  *pSize = 0;
  uint64_t nRead = m_nRead.load(std::memory_order_relaxed);
  const uint64_t nWritten = m_nWritten.load(std::memory_order_acquire);
  if (nRead == nWritten) return nullptr;
  // Zero means the read position is at a header, which is consumed once; later calls continue
  // inside the block.
  if (m_nBlockLeft == 0) {
    BlockHeader header;
    CopyOut(nRead, &header, sizeof(header));
    nRead += sizeof(header);
    m_nRead.store(nRead, std::memory_order_release);
    m_nBlockLeft = header.nSize;
    m_nBlockTag = header.nTag;
  }
  const size_t nStart = static_cast<size_t>(nRead % m_nCapacity);
  *pSize = std::min(m_nBlockLeft, m_nCapacity - nStart);
  *pTag = m_nBlockTag;
  return m_pBuffer.get() + nStart;
}

void PcmQueue::Release(size_t nSize) {
  // nSize must not exceed the run Peek returned, or this unsigned count wraps.
  m_nBlockLeft -= nSize;
  m_nRead.store(m_nRead.load(std::memory_order_relaxed) + nSize, std::memory_order_release);
}

}  // namespace tessaline
