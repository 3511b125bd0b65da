/*
 * Keeps the list of files a recording has finished. Add asks the encoder library about a context,
 * fetches its path through EncoderPath and appends an entry, which Count and Get read back. One
 * mutex covers the list, and Add takes it only after its encoder calls.
 */
#include "recorder/finished_files.h"

#include <algorithm>
#include <cstring>

std::string EncoderPath(TessalineContext* hEncoder, int32_t nWhich) {
  std::string path;
  // Asked twice when the first answer does not fit; a path changes only as the file finishes.
  for (int32_t nLength = 260;;) {
    path.resize(static_cast<size_t>(nLength) + 1);
    const int32_t nNeeded = apiEncoderGetPath(hEncoder, nWhich, path.data(), nLength + 1);
    if (nNeeded < 0) return std::string();
    if (nNeeded <= nLength) {
      path.resize(static_cast<size_t>(nNeeded));
      return path;
    }
    // Lengths leave out the terminator: an answer of 300 against 260 makes the next turn ask with
    // 301 bytes.
    nLength = nNeeded;
  }
}

void FinishedFiles::Clear() {
  const std::lock_guard<std::mutex> lock(m_mutex);
  m_entries.clear();
}

int32_t FinishedFiles::Add(TessalineContext* hEncoder, int64_t nTimeMs, std::string* pWhere) {
  int64_t nBytes = 0;
  const int32_t nPlace = apiEncoderGetFilePlace(hEncoder, &nBytes);
  // Any other place is returned as it is, with no entry added and *pWhere unchanged.
  if (nPlace < CVX_FILE_AT_PATH || nPlace > CVX_FILE_TEMPORARY) return nPlace;
  Entry entry;
  entry.path = EncoderPath(hEncoder, 1);
  entry.info.nTimeMs = nTimeMs;
  entry.info.nBytes = nBytes;
  entry.info.nPlace = nPlace;
  entry.info.nReserved = 0;
  *pWhere = entry.path;
  const std::lock_guard<std::mutex> lock(m_mutex);
  m_entries.push_back(std::move(entry));
  return nPlace;
}

int32_t FinishedFiles::Count() const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<int32_t>(m_entries.size());
}

int32_t FinishedFiles::Get(int32_t nIndex, CorvexaFileInfo* pInfo, char* szPath,
                           int32_t nSize) const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_entries.size()) return -1;
  const Entry& entry = m_entries[static_cast<size_t>(nIndex)];
  if (pInfo != nullptr) *pInfo = entry.info;
  if (szPath != nullptr && nSize > 0) {
    // With nSize 5, four bytes and a terminator are written; the result still gives the full
    // length.
    const size_t nCopied = std::min(entry.path.size(), static_cast<size_t>(nSize) - 1);
    std::memcpy(szPath, entry.path.data(), nCopied);
    szPath[nCopied] = '\0';
  }
  return static_cast<int32_t>(entry.path.size());
}
