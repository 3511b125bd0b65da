// POSIX implementation of the process and system part of the platform layer.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "system/platform.h"
#include "system/utf8.h"

namespace corvexa::platform {
namespace {

std::atomic<int> g_osVersionOverride{-1};
std::atomic<DebugOutputSink> g_debugSink{nullptr};

bool TraceToStderr() {
  static const bool enabled = [] {
    const char* value = std::getenv("CORVEXA_TRACE");
    return value != nullptr && std::strcmp(value, "stderr") == 0;
  }();
  return enabled;
}

void OpenSystemLog() {
  static std::once_flag once;
  std::call_once(once, [] { openlog("Corvexa", LOG_PID, LOG_USER); });
}

}  // namespace

void DebugOutput(const char* szText) {
  if (DebugOutputSink sink = g_debugSink.load(std::memory_order_acquire)) sink(szText);
  OpenSystemLog();
  syslog(LOG_DEBUG, "%s", szText);
  if (TraceToStderr()) std::fprintf(stderr, "%s\n", szText);
}

void DebugOutputWide(const wchar_t* szText) {
  const std::string text = WideToUtf8(szText);
  DebugOutput(text.c_str());
}

bool TempFolder(char* pBuffer, size_t nCapacity) {
  const char* folder = std::getenv("TMPDIR");
  if (folder == nullptr || *folder == '\0') folder = "/tmp";
  size_t length = std::strlen(folder);
  while (length > 1 && folder[length - 1] == '/') --length;
  if (length + 1 > nCapacity) return false;
  std::memcpy(pBuffer, folder, length);
  pBuffer[length] = '\0';
  return true;
}

std::wstring ExecutablePath() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return std::wstring();
  path[length] = '\0';
  return Utf8ToWide(path);
}

int OsMajorVersion() {
  const int forced = g_osVersionOverride.load();
  if (forced >= 0) return forced;
  utsname name{};
  if (uname(&name) != 0) return 0;
  return std::atoi(name.release);
}

void SleepMs(uint32_t nMilliseconds) {
  timespec delay{static_cast<time_t>(nMilliseconds / 1000),
                 static_cast<long>(nMilliseconds % 1000) * 1000000L};
  while (nanosleep(&delay, &delay) != 0) {
  }
}

void AppendToFile(const char* szPath, const char* const* pPieces, int nPieces) {
  // A fixed name in a shared folder: never follow a link planted there, never write into a file
  // someone else made, and keep a new file private to its owner.
  const int fd = open(szPath, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid()) {
    for (int i = 0; i < nPieces; ++i) {
      const size_t length = std::strlen(pPieces[i]);
      if (length > 0 && write(fd, pPieces[i], length) < 0) break;
    }
  }
  close(fd);
}

void SetOsMajorVersionForTesting(int nVersion) {
  g_osVersionOverride.store(nVersion);
}

void SetDebugOutputSinkForTesting(DebugOutputSink pSink) {
  g_debugSink.store(pSink, std::memory_order_release);
}

}  // namespace corvexa::platform
