// Failures: the latest one per context, readable by the host, and the trace line on standard
// error when TESSALINE_TRACE is set.
#ifndef TESSALINE_FAILURE_H
#define TESSALINE_FAILURE_H

#include <atomic>
#include <cstdint>
#include <mutex>

#if defined(__MINGW32__)
// mingw's C++ builds print with its own ANSI printf, which the GNU checks describe.
#define TESSALINE_PRINTF_LIKE(nFormat, nFirst) __attribute__((format(gnu_printf, nFormat, nFirst)))
#elif defined(__GNUC__)
#define TESSALINE_PRINTF_LIKE(nFormat, nFirst) __attribute__((format(printf, nFormat, nFirst)))
#else
#define TESSALINE_PRINTF_LIKE(nFormat, nFirst)
#endif

namespace tessaline {

// The longest reason kept: two whole paths of the longest a system takes, and their cause.
constexpr int kReasonSize = 2 * 4096 + 512;

// The latest failure of a context. Written from the host's threads, the capture thread (a
// refused push) and the worker; the lock guards one short copy and is never held for anything
// else.
class FailureRecord {
 public:
  void Store(int32_t nCode, const char* szReason);
  // The code, and the reason copied into szBuffer (cut to nSize bytes with the terminator).
  int32_t Load(char* szBuffer, int32_t nSize) const;

 private:
  mutable std::mutex m_mutex;
  int32_t m_nCode = 0;
  char m_szReason[2 * kReasonSize] = {};  // a reason, and where the recording went
};

// Formats "<function>: <reason>" on the stack, stores it in pRecord when there is one, writes
// it to standard error when TESSALINE_TRACE is set, and returns nCode. Allocates nothing.
int32_t Fail(FailureRecord* pRecord, const char* szFunction, int32_t nCode, const char* szFormat,
             ...) TESSALINE_PRINTF_LIKE(4, 5);

// Whether TESSALINE_TRACE asks for trace lines.
bool TraceEnabled();
// TESSALINE_TRACE=verbose: FFmpeg's reports of the library's contexts too.
bool TraceVerbose();
// Writes "tessaline: <source>: <text>" to standard error, whether or not the trace is on.
void Trace(const char* szSource, const char* szText);

// A trace line that reports no failure (a value the library chose for the host).
void Note(const char* szFunction, const char* szFormat, ...) TESSALINE_PRINTF_LIKE(2, 3);

}  // namespace tessaline

#endif
