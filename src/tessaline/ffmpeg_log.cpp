#include "ffmpeg_log.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "failure.h"
#include "ffmpeg.h"

namespace tessaline {
namespace {

// Each context adopts four or five objects; this is room for about a hundred open contexts.
constexpr size_t kSlots = 512;
std::atomic<const void*> g_objects[kSlots];
// How far up the chain of parents a line is followed (a codec's private options, an encoder's
// own child objects).
constexpr int kParentDepth = 4;

bool IsAdopted(const void* pObject) {
  for (const std::atomic<const void*>& slot : g_objects) {
    if (slot.load(std::memory_order_acquire) == pObject) return true;
  }
  return false;
}

bool IsOurs(void* pObject) {
  for (int nDepth = 0; pObject != nullptr && nDepth < kParentDepth; ++nDepth) {
    if (IsAdopted(pObject)) return true;
    // Every FFmpeg object that logs begins with its AVClass, which may point at its parent.
    const AVClass* pClass = *static_cast<const AVClass**>(pObject);
    if (pClass == nullptr || pClass->parent_log_context_offset == 0) return false;
    pObject = *reinterpret_cast<void**>(static_cast<uint8_t*>(pObject) +
                                        pClass->parent_log_context_offset);
  }
  return false;
}

// FFmpeg sends a line in pieces at times; the trace gets it whole.
struct PendingLine {
  char szText[1024] = {};
  size_t nLength = 0;
  int bPrintPrefix = 1;
};
thread_local PendingLine t_line;

void Route(void* pObject, int nLevel, const char* szFormat, va_list args) {
  if (!IsOurs(pObject)) {
    av_log_default_callback(pObject, nLevel, szFormat, args);
    return;
  }
  // Failures are traced with TESSALINE_TRACE set; FFmpeg's reports (the aac encoder's Qavg as it
  // closes) only when it says "verbose", so a host that traces failures is not told them.
  if (nLevel > av_log_get_level() || !TraceEnabled()) return;
  if (nLevel > AV_LOG_WARNING && !TraceVerbose()) return;
  PendingLine& line = t_line;
  char szPiece[sizeof(line.szText)];
  av_log_format_line2(pObject, nLevel, szFormat, args, szPiece, sizeof(szPiece),
                      &line.bPrintPrefix);
  const size_t nPiece = std::strlen(szPiece);
  const size_t nTaken = std::min(nPiece, sizeof(line.szText) - 1 - line.nLength);
  std::memcpy(line.szText + line.nLength, szPiece, nTaken);
  line.nLength += nTaken;
  line.szText[line.nLength] = '\0';
  const bool bEnded = nPiece > 0 && szPiece[nPiece - 1] == '\n';
  if (!bEnded && line.nLength < sizeof(line.szText) - 1) return;
  while (line.nLength > 0 &&
         (line.szText[line.nLength - 1] == '\n' || line.szText[line.nLength - 1] == '\r')) {
    line.szText[--line.nLength] = '\0';
  }
  if (line.nLength > 0) Trace("ffmpeg", line.szText);
  line.nLength = 0;
  line.szText[0] = '\0';
}

}  // namespace

void InstallFfmpegLog() {
  static std::once_flag s_installed;
  std::call_once(s_installed, [] { av_log_set_callback(&Route); });
}

void AdoptLogContext(const void* pObject) {
  if (pObject == nullptr) return;
  for (std::atomic<const void*>& slot : g_objects) {
    const void* pFree = nullptr;
    if (slot.compare_exchange_strong(pFree, pObject, std::memory_order_acq_rel)) return;
  }
}

void ReleaseLogContext(const void* pObject) {
  if (pObject == nullptr) return;
  for (std::atomic<const void*>& slot : g_objects) {
    const void* pExpected = pObject;
    if (slot.compare_exchange_strong(pExpected, nullptr, std::memory_order_acq_rel)) return;
  }
}

}  // namespace tessaline
