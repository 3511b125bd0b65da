// The capture library's reasons: every line that says why something failed, or what was lost,
// goes out here once: to standard error, to the host's report callback (pmcSetReportCallback),
// and into the latest reason that pmcGetLastError answers.
#ifndef PELMORA_REPORT_H
#define PELMORA_REPORT_H

#if defined(__MINGW32__)
// mingw's C++ builds print with its own ANSI printf, which the GNU checks describe.
#define PELMORA_PRINTF_LIKE(nFormat, nFirst) __attribute__((format(gnu_printf, nFormat, nFirst)))
#elif defined(__GNUC__)
#define PELMORA_PRINTF_LIKE(nFormat, nFirst) __attribute__((format(printf, nFormat, nFirst)))
#else
#define PELMORA_PRINTF_LIKE(nFormat, nFirst)
#endif

namespace pelmora {

// Writes "pelmora: <text>" as one line. Allocates nothing, so the capture thread may report a
// loss; a reason longer than kReasonSize is cut there.
void Report(const char* szFormat, ...) PELMORA_PRINTF_LIKE(1, 2);

// A control call begins: the reason of an earlier one no longer answers pmcGetLastError.
void ClearLastError();

// Room for a path of any length a system takes and its cause.
inline constexpr int kReasonSize = 8192;

}  // namespace pelmora

#endif
