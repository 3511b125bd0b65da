#include "pcm_queue.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tessaline {

bool PcmQueue::Allocate(size_t nCapacity) {
  m_pBuffer.reset(new (std::nothrow) uint8_t[nCapacity]);
  m_nCapacity = m_pBuffer != nullptr ? nCapacity : 0;
  m_nWritten.store(0);
  m_nRead.store(0);
  return m_pBuffer != nullptr;
}

bool PcmQueue::Push(const void* pData, size_t nSize) {
  const uint64_t nWritten = m_nWritten.load(std::memory_order_relaxed);
  const uint64_t nRead = m_nRead.load(std::memory_order_acquire);
  if (nSize > m_nCapacity - static_cast<size_t>(nWritten - nRead)) return false;
  const size_t nStart = static_cast<size_t>(nWritten % m_nCapacity);
  const size_t nFirst = std::min(nSize, m_nCapacity - nStart);
  const auto* pBytes = static_cast<const uint8_t*>(pData);
  std::memcpy(m_pBuffer.get() + nStart, pBytes, nFirst);
  std::memcpy(m_pBuffer.get(), pBytes + nFirst, nSize - nFirst);
  m_nWritten.store(nWritten + nSize, std::memory_order_release);
  return true;
}

const uint8_t* PcmQueue::Peek(size_t* pSize) const {
  *pSize = 0;
  if (m_nCapacity == 0) return nullptr;
  const uint64_t nRead = m_nRead.load(std::memory_order_relaxed);
  const uint64_t nWritten = m_nWritten.load(std::memory_order_acquire);
  const size_t nStart = static_cast<size_t>(nRead % m_nCapacity);
  *pSize = std::min(static_cast<size_t>(nWritten - nRead), m_nCapacity - nStart);
  return m_pBuffer.get() + nStart;
}

void PcmQueue::Release(size_t nSize) {
  m_nRead.store(m_nRead.load(std::memory_order_relaxed) + nSize, std::memory_order_release);
}

}  // namespace tessaline
