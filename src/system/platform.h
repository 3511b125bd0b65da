// The platform layer: everything the engine takes from the operating system goes through here.
// POSIX and Win32 each implement it once.
#ifndef CORVEXA_SYSTEM_PLATFORM_H
#define CORVEXA_SYSTEM_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvexa::platform {

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Error codes, with the values Windows gives them.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorNoMoreItems = 259;

// ---- Registry (the machine-wide hive only) ----

// Value types, numbered as Windows numbers them.
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegDword = 4;

// Access rights asked for when a key is opened.
inline constexpr uint32_t kRegAccessRead = 1;
inline constexpr uint32_t kRegAccessWrite = 2;

class RegKey;  // an open key; close it with RegCloseKey

// Opens a key by its path below the machine hive ("SOFTWARE\\Vendor\\Key"); key names match
// without regard to case. Opening for writing fails when the caller may not write to the key.
uint32_t RegOpenKey(const char* szPath, uint32_t nAccess, RegKey** ppKey);
void RegCloseKey(RegKey* pKey);
// Name of the subkey at nIndex in a stable order; kErrorNoMoreItems past the last one.
uint32_t RegEnumSubkey(RegKey* pKey, uint32_t nIndex, std::string* pName);
// Reads a value. *pSize holds the capacity of pData on entry and the size of the data on
// return; data larger than the capacity gives kErrorMoreData and writes nothing.
uint32_t RegQueryValue(RegKey* pKey, const char* szName, uint32_t* pType, void* pData,
                       uint32_t* pSize);
uint32_t RegSetValue(RegKey* pKey, const char* szName, uint32_t nType, const void* pData,
                     uint32_t nSize);
// Opens a key for querying, reads one value as RegQueryValue does, and closes the key again.
// Allocates nothing, so it may run on the capture thread for every trace line.
uint32_t RegQueryKeyValue(const char* szPath, const char* szName, uint32_t* pType, void* pData,
                          uint32_t* pSize);

// ---- Process and system ----

// One line to the debugger output. On POSIX that is a channel that costs nothing while nobody
// listens: a static probe point ("corvexa:trace", its argument the text) that a tracer can
// attach to, standard error when CORVEXA_TRACE names "stderr", and the system log at debug
// priority when it names "syslog" (a list such as "stderr,syslog" names both). With neither
// named and no tracer attached, a line makes no system call.
void DebugOutput(const char* szText);
void DebugOutputWide(const wchar_t* szText);

// The temporary folder of the calling user, without a trailing separator, into pBuffer;
// false when it does not fit. Allocates nothing. On Windows the folder is read wide and given as
// UTF-8, whatever the ANSI code page holds.
bool TempFolder(char* pBuffer, size_t nCapacity);
// A narrow string of the interface (a path a host gave) as UTF-8, for FFmpeg: on Windows the
// text is in the process's ANSI code page (UTF-8 for a host whose manifest says so).
std::string NarrowToUtf8(const char* szText);
// Full path of the host executable.
std::wstring ExecutablePath();
// Path of the capture settings file: the executable's folder plus "Pelmora.ini".
std::wstring CaptureSettingsPath();
// Major version of the operating system (POSIX: of the kernel).
int OsMajorVersion();
void SleepMs(uint32_t nMilliseconds);
// Milliseconds on a clock that never goes back, coarse (a few milliseconds) and read without a
// system call, so that the capture thread may read it for every trace line.
int64_t MonotonicCoarseMs();

// ---- Log file ----

// Appends the pieces to the file at szPath (on Windows UTF-8, as TempFolder gives it) as they come,
// one write each, creating the file readable by its owner only. Writes only into a regular file
// with one link that the caller owns: never follows a symbolic link, never waits on a FIFO, and
// leaves a file that is another user's or has a second name untouched. Failures are silent.
void AppendToFile(const char* szPath, const char* const* pPieces, int nPieces);

// ---- Test seams ----

// Replaces what OsMajorVersion reports; a negative value restores the real one.
void SetOsMajorVersionForTesting(int nVersion);
// Observes every debugger-output line (wide lines arrive as UTF-8); null removes the sink.
using DebugOutputSink = void (*)(const char* szLine);
void SetDebugOutputSinkForTesting(DebugOutputSink pSink);

}  // namespace corvexa::platform

#endif
