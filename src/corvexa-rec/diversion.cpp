#include "diversion.h"

#include <utility>

#include "console.h"

namespace corvexa_rec {

bool Diversion::Start(int nFd, Handler onBytes) {
  int nOriginal = -1;
  const int nRead = DivertDescriptor(nFd, &nOriginal);
  if (nRead < 0) return false;
  m_nFd = nFd;
  m_nOriginal = nOriginal;
  m_nRead = nRead;
  m_reader = std::thread([nRead, onBytes = std::move(onBytes)] {
    char buffer[16384];
    for (long nGot; (nGot = ReadDescriptor(nRead, buffer, sizeof(buffer))) > 0;)
      onBytes(buffer, static_cast<size_t>(nGot));
  });
  return true;
}

void Diversion::Finish() {
  if (m_nFd < 0) return;
  // The original stays open until the reader has handed the rest over: a handler may write there.
  RestoreDescriptor(m_nFd, m_nOriginal);
  m_reader.join();
  CloseDescriptor(m_nRead);
  CloseDescriptor(m_nOriginal);
  m_nFd = m_nOriginal = m_nRead = -1;
}

}  // namespace corvexa_rec
