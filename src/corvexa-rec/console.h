// What corvexa-rec takes from the operating system: how the user ends it, the terminal, and
// questions about files. POSIX and Windows each implement it once (console_posix.cpp,
// console_win32.cpp).
#ifndef CORVEXA_REC_CONSOLE_H
#define CORVEXA_REC_CONSOLE_H

#include <cstdio>
#include <ctime>
#include <string>

namespace corvexa_rec {

// pHandler(nWhy) runs when the user ends the program: Ctrl-C, SIGTERM or SIGHUP on POSIX;
// Ctrl-C, Ctrl-Break or a closed console on Windows. It may run on any thread and must only
// store. A file-size limit of the process makes writes fail rather than kill it.
void OnStopRequest(void (*pHandler)(int nWhy));
// The main thread's wake-up. OpenWakeUp makes it once (false when it cannot); WakeUp may be
// called from a stop or resize handler and from any thread; WaitForWakeUp sleeps until a WakeUp
// or for nMaxMs, and uses up every WakeUp that came before it returns.
bool OpenWakeUp();
void WakeUp();
void WaitForWakeUp(int nMaxMs);
// What ended the program, for the closing line.
const char* StopRequestName(int nWhy);
// pHandler runs when the terminal changes its width (POSIX only; Windows reads the width anew).
void OnTerminalResize(void (*pHandler)(int));

// The stream (standard output or standard error) is a terminal.
bool IsTerminal(std::FILE* pStream);
// Columns of the terminal the stream (standard output or standard error) shows on; 80 when it
// cannot tell.
int TerminalWidth(std::FILE* pStream);

// Standard output (1) or standard error (2) diverted into a pipe: nFd writes into the pipe from
// here on, its read end is returned, and *pOriginal is a descriptor of where nFd wrote before;
// -1 when it cannot. RestoreDescriptor puts nFd back (nOriginal stays open), which ends what
// the pipe's reader reads.
int DivertDescriptor(int nFd, int* pOriginal);
void RestoreDescriptor(int nFd, int nOriginal);
// Reads what is there, waiting for it: the bytes read, 0 at the end, -1 on failure.
long ReadDescriptor(int nFd, char* pBuffer, size_t nSize);
// Writes all the bytes; false when they cannot be written.
bool WriteDescriptor(int nFd, const char* pBytes, size_t nSize);
// Writes what nFd takes within nWaitMs: the bytes written, 0 when it took nothing in that time,
// -1 when they cannot be written (its reader has gone).
long WriteSomeWithin(int nFd, const char* pBytes, size_t nSize, int nWaitMs);
void CloseDescriptor(int nFd);

// Something (a file, a folder, a dangling link) has this name.
bool NameTaken(const std::string& path);
// Looks at what the name holds: *pExists and *pRegular (a regular file); the text of the fault
// when the system cannot tell, else empty.
std::string Probe(const std::string& path, bool* pExists, bool* pRegular);
// Why files cannot be made in the folder, in the system's words; empty when they can.
std::string FolderFault(const std::string& folder);
// The two names reach one file.
bool SameFile(const std::string& first, const std::string& second);
// Bytes in the file of this name; -1 when there is none.
long long FileBytes(const std::string& path);
// Reads a file that must be a regular one of at most nMaxBytes into *pText, without waiting on
// what is not a regular file (a FIFO, a device, a folder). *pExists says whether the name holds
// anything; the fault in the system's words, or empty when the file was read whole.
std::string ReadRegularFile(const std::string& path, size_t nMaxBytes, std::string* pText,
                            bool* pExists);
// The user's settings file of default options; empty when there is no place for it.
std::string SettingsPath();
// How the help names it: where SettingsPath() looks, and where it looks without the variable
// (empty when there is no second place).
const char* SettingsPlace();
const char* SettingsFallbackPlace();
std::tm LocalTime(std::time_t tNow);
// Sets a variable of this process's environment (kept when it is set and !bReplace).
void SetEnvironment(const char* szName, const std::string& value, bool bReplace);

}  // namespace corvexa_rec

#endif
