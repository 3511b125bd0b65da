// The diagnostic log: every traced step is one line to the debugger output and, while the
// registry switch is set, also to the log file in the temporary folder.
#ifndef CORVEXA_SYSTEM_DEBUGLOG_H
#define CORVEXA_SYSTEM_DEBUGLOG_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

// Non-zero once the registry switch has been read as set; from then on lines also go to the file.
extern std::atomic<int32_t> g_bDebugLog;

// The one trace operation. Safe on every thread, the capture thread included; allocates nothing.
// While the switch is off it is read at most once a second (the first line reads it); every
// other line then makes no system call unless someone listens on the debugger output. Once read
// as set, the switch is never read again.
void DebugLog(const char* szText);
// Reads the switch ("wind" under SOFTWARE\NORVALE\Debug) into g_bDebugLog.
void ReadDebugSwitch();
// Appends one stamped line to the log file.
void WriteDebugLog(const char* szText);

// Formats printf-style into a 1024-byte buffer on the stack and logs it.
#if defined(__MINGW32__)
// mingw's C++ builds print with its own ANSI printf, which the GNU checks describe.
void DebugLogFormat(const char* szFormat, ...) __attribute__((format(gnu_printf, 1, 2)));
#else
void DebugLogFormat(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
#endif

// The stamp that begins a line of the log file, for the given local time.
void FormatLogStamp(const std::tm& time, char* pBuffer, size_t nCapacity);

// Test seam: the millisecond clock by which the switch is read at most once a second while it is
// off (null restores the system's); either way the next line reads the switch.
void SetDebugSwitchClockForTesting(int64_t (*pNowMs)());

#endif
