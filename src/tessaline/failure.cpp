/*
 * Keeps a context's latest failure and writes the trace lines. Fail formats on the stack before
 * any lock is taken, then hands the finished line to the record and, with the trace on, to
 * WriteTrace. Store and Load share one mutex, so a code is read with its own reason. Note takes
 * the same route to the trace but stores nothing.
 */
#include "failure.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tessaline {
namespace {

void WriteTrace(const char* szLine) {
  // One call per line, so lines of different threads do not interleave.
  std::fprintf(stderr, "tessaline: %s\n", szLine);
}

}  // namespace

bool TraceEnabled() {
  return std::getenv("TESSALINE_TRACE") != nullptr;
}

bool TraceVerbose() {
  const char* szTrace = std::getenv("TESSALINE_TRACE");
  return szTrace != nullptr && std::strcmp(szTrace, "verbose") == 0;
}

void Trace(const char* szSource, const char* szText) {
  char szLine[kReasonSize + 64];
  std::snprintf(szLine, sizeof(szLine), "%s: %s", szSource, szText);
  WriteTrace(szLine);
}

void FailureRecord::Store(int32_t nCode, const char* szReason) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  m_nCode = nCode;
  std::snprintf(m_szReason, sizeof(m_szReason), "%s", szReason);
}

int32_t FailureRecord::Load(char* szBuffer, int32_t nSize) const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  // A null buffer or a size of zero or less still yields the code alone.
  if (szBuffer != nullptr && nSize > 0) {
    std::snprintf(szBuffer, static_cast<size_t>(nSize), "%s", m_szReason);
  }
  return m_nCode;
}

int32_t Fail(FailureRecord* pRecord, const char* szFunction, int32_t nCode, const char* szFormat,
             ...) {
  char szReason[kReasonSize];
  va_list args;
  va_start(args, szFormat);
  std::vsnprintf(szReason, sizeof(szReason), szFormat, args);
  va_end(args);
  // The 64 extra bytes hold the function name and the separator. That makes 8768 bytes, which the
  // record's 17408 take uncut.
  char szLine[kReasonSize + 64];
  std::snprintf(szLine, sizeof(szLine), "%s: %s", szFunction, szReason);
  if (pRecord != nullptr) pRecord->Store(nCode, szLine);
  if (TraceEnabled()) WriteTrace(szLine);
  return nCode;
}

void Note(const char* szFunction, const char* szFormat, ...) {
  if (!TraceEnabled()) return;
  char szText[kReasonSize];
  va_list args;
  va_start(args, szFormat);
  std::vsnprintf(szText, sizeof(szText), szFormat, args);
  va_end(args);
  char szLine[kReasonSize + 64];
  std::snprintf(szLine, sizeof(szLine), "%s: %s", szFunction, szText);
  WriteTrace(szLine);
}

}  // namespace tessaline
