#include "report.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "pelmora.h"

namespace pelmora {
namespace {

// Guards the callback and the latest reason for one short copy each; a callback is called
// outside it, so it may call into the library.
std::mutex g_mutex;
PelmoraReportCallback g_pCallback = nullptr;
void* g_pContext = nullptr;
char g_szLastError[kReasonSize] = {};

}  // namespace

void Report(const char* szFormat, ...) {
  char szLine[kReasonSize];
  const int nPrefix = std::snprintf(szLine, sizeof(szLine), "pelmora: ");
  va_list args;
  va_start(args, szFormat);
  std::vsnprintf(szLine + nPrefix, sizeof(szLine) - static_cast<size_t>(nPrefix), szFormat, args);
  va_end(args);
  // One call per line, so that the lines of two threads do not interleave.
  std::fprintf(stderr, "%s\n", szLine);
  PelmoraReportCallback pCallback = nullptr;
  void* pContext = nullptr;
  {
    const std::lock_guard<std::mutex> lock(g_mutex);
    std::snprintf(g_szLastError, sizeof(g_szLastError), "%s", szLine);
    pCallback = g_pCallback;
    pContext = g_pContext;
  }
  if (pCallback != nullptr) pCallback(szLine, pContext);
}

void ClearLastError() {
  const std::lock_guard<std::mutex> lock(g_mutex);
  g_szLastError[0] = '\0';
}

}  // namespace pelmora

extern "C" {

PELMORA_API int32_t pmcSetReportCallback(PelmoraReportCallback pCallback, void* pContext) {
  const std::lock_guard<std::mutex> lock(pelmora::g_mutex);
  pelmora::g_pCallback = pCallback;
  pelmora::g_pContext = pContext;
  return 1;
}

PELMORA_API int32_t pmcGetLastError(char* szBuffer, int32_t nSize) {
  const std::lock_guard<std::mutex> lock(pelmora::g_mutex);
  const auto nLength = static_cast<int32_t>(std::char_traits<char>::length(pelmora::g_szLastError));
  if (szBuffer != nullptr && nSize > 0) {
    std::snprintf(szBuffer, static_cast<size_t>(nSize), "%s", pelmora::g_szLastError);
  }
  return nLength;
}

}  // extern "C"
