#include "system/debuglog.h"

#include <cstdarg>
#include <cstdio>
#include <limits>

#include "system/platform.h"

std::atomic<int32_t> g_bDebugLog{0};

namespace {
constexpr const char* kSwitchKey = "SOFTWARE\\NORVALE\\Debug";
constexpr const char* kSwitchValue = "wind";

// While the switch is off it is read at most once in this many milliseconds, so that a trace
// line on the capture thread costs a clock read and no system call.
constexpr int64_t kSwitchCheckIntervalMs = 1000;

std::atomic<int64_t (*)()> g_pSwitchClock{nullptr};
// The clock reading from which on the next line reads the switch; the first line reads it.
std::atomic<int64_t> g_nNextSwitchCheckMs{std::numeric_limits<int64_t>::min()};

bool SwitchCheckDue() {
  int64_t (*pClock)() = g_pSwitchClock.load(std::memory_order_relaxed);
  const int64_t nNowMs = pClock != nullptr ? pClock() : corvexa::platform::MonotonicCoarseMs();
  int64_t nDueMs = g_nNextSwitchCheckMs.load(std::memory_order_relaxed);
  if (nNowMs < nDueMs) return false;
  // Of the threads that find the check due at once, one reads the switch.
  return g_nNextSwitchCheckMs.compare_exchange_strong(nDueMs, nNowMs + kSwitchCheckIntervalMs,
                                                      std::memory_order_relaxed);
}
}  // namespace

void ReadDebugSwitch() {
  // The first bytes of the value land in the switch whatever their type; a missing value, or
  // one that does not fit in four bytes, leaves the switch as it was.
  int32_t value = g_bDebugLog.load();
  uint32_t type = 0;
  uint32_t size = sizeof(value);
  corvexa::platform::RegQueryKeyValue(kSwitchKey, kSwitchValue, &type, &value, &size);
  g_bDebugLog.store(value);
}

void FormatLogStamp(const std::tm& time, char* pBuffer, size_t nCapacity) {
  std::snprintf(pBuffer, nCapacity, "%.2d%.2d%.2d %.2d:%.2d:%.2d  ", time.tm_year + 1900,
                time.tm_mon + 1, time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec);
}

void WriteDebugLog(const char* szText) {
  char path[4096 + 16];
  if (!corvexa::platform::TempFolder(path, sizeof(path) - 16)) return;
  std::snprintf(path + std::char_traits<char>::length(path), 16, "%cCorvexa.log",
                corvexa::platform::kPathSeparator);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[128];
  FormatLogStamp(local, stamp, sizeof(stamp));
  const char* const pieces[] = {stamp, szText, "\r\n"};
  corvexa::platform::AppendToFile(path, pieces, 3);
}

void DebugLog(const char* szText) {
  if (g_bDebugLog.load() == 0 && SwitchCheckDue()) ReadDebugSwitch();
  if (g_bDebugLog.load() != 0) WriteDebugLog(szText);
  corvexa::platform::DebugOutput(szText);
}

void DebugLogFormat(const char* szFormat, ...) {
  char line[1024];
  va_list args;
  va_start(args, szFormat);
  std::vsnprintf(line, sizeof(line), szFormat, args);
  va_end(args);
  DebugLog(line);
}

void SetDebugSwitchClockForTesting(int64_t (*pNowMs)()) {
  g_pSwitchClock.store(pNowMs, std::memory_order_relaxed);
  g_nNextSwitchCheckMs.store(std::numeric_limits<int64_t>::min(), std::memory_order_relaxed);
}
