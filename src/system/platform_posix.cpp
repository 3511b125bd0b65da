// POSIX implementation of the process and system part of the platform layer.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "system/platform.h"
#include "system/utf8.h"

// The probe point of the debugger output, where the system offers static probes.
#if __has_include(<sys/sdt.h>)
#include <sys/sdt.h>
#define CORVEXA_TRACE_PROBE(szText) STAP_PROBE1(corvexa, trace, szText)
#else
#define CORVEXA_TRACE_PROBE(szText) static_cast<void>(szText)
#endif

namespace corvexa::platform {
namespace {

std::atomic<int> g_osVersionOverride{-1};
std::atomic<DebugOutputSink> g_debugSink{nullptr};

// Where lines go besides the probe point, as CORVEXA_TRACE names them; read once per process.
struct TraceChannels {
  bool bStandardError = false;
  bool bSystemLog = false;
};

TraceChannels ChannelsFromEnvironment() {
  TraceChannels channels;
  const char* szValue = std::getenv("CORVEXA_TRACE");
  if (szValue == nullptr) return channels;
  for (const char* p = szValue; *p != '\0';) {
    const size_t nLength = std::strcspn(p, ", ");
    auto names = [&](const char* szName) {
      return nLength == std::strlen(szName) && std::strncmp(p, szName, nLength) == 0;
    };
    if (names("stderr")) channels.bStandardError = true;
    if (names("syslog")) channels.bSystemLog = true;
    p += nLength;
    p += std::strspn(p, ", ");
  }
  return channels;
}

const TraceChannels& Channels() {
  static const TraceChannels channels = ChannelsFromEnvironment();
  return channels;
}

// The system log's socket, connected on first use and again after the log went away. Lines are
// formatted on the stack and sent whole: nothing is allocated, also on the capture thread.
std::atomic<int> g_systemLog{-1};

int SystemLogSocket() {
  int fd = g_systemLog.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, "/dev/log", sizeof("/dev/log"));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  int expected = -1;
  if (!g_systemLog.compare_exchange_strong(expected, fd)) {
    close(fd);
    return expected;
  }
  return fd;
}

void SystemLogLine(const char* szText) {
  const int fd = SystemLogSocket();
  if (fd < 0) return;
  char line[2048];
  const int nLength = std::snprintf(line, sizeof(line), "<%d>Corvexa[%d]: %s", LOG_USER | LOG_DEBUG,
                                    static_cast<int>(getpid()), szText);
  if (nLength <= 0) return;
  const size_t nSend = std::min(static_cast<size_t>(nLength), sizeof(line) - 1);
  if (send(fd, line, nSend, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
      (errno == ECONNREFUSED || errno == ENOTCONN)) {
    int stale = fd;
    if (g_systemLog.compare_exchange_strong(stale, -1)) close(fd);
  }
}

}  // namespace

void DebugOutput(const char* szText) {
  if (DebugOutputSink sink = g_debugSink.load(std::memory_order_acquire)) sink(szText);
  // A single no-operation instruction until a tracer attaches to it.
  CORVEXA_TRACE_PROBE(szText);
  const TraceChannels& channels = Channels();
  if (channels.bSystemLog) SystemLogLine(szText);
  if (channels.bStandardError) std::fprintf(stderr, "%s\n", szText);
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

std::string NarrowToUtf8(const char* szText) {
  return szText;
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

int64_t MonotonicCoarseMs() {
  // The coarse clock is read from memory the kernel shares with the process, never by a call
  // into the kernel.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void AppendToFile(const char* szPath, const char* const* pPieces, int nPieces) {
  // A fixed name in a shared folder, where anyone may plant something first: never follow a
  // link, never wait for a reader of a FIFO (opening one without a reader fails at once, with a
  // reader it is refused below), never write into a file someone else made or that has a second
  // name elsewhere, and keep a new file private to its owner.
  const int fd =
      open(szPath, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
      info.st_uid == geteuid()) {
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
