#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// windows.h first.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console.h"

namespace corvexa_rec {
namespace {

void (*g_pStopHandler)(int) = nullptr;
// An auto-reset event: the console's handler thread and the capture thread set it, the main
// thread's wait clears it.
HANDLE g_hWakeUp = nullptr;

// Runs on a thread of its own; the program's main loop sees the stored value and finishes the
// file. For a closed console the system waits for this handler's return a few seconds only.
BOOL WINAPI OnConsoleEvent(DWORD nEvent) {
  if (g_pStopHandler == nullptr) return FALSE;
  g_pStopHandler(static_cast<int>(nEvent) + 1);
  return TRUE;
}

// The volume and file index name a file whatever path reaches it.
bool FileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION* pInfo) {
  const HANDLE hFile =
      CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) return false;
  const bool bOk = GetFileInformationByHandle(hFile, pInfo) != 0;
  CloseHandle(hFile);
  return bOk;
}

}  // namespace

bool OpenWakeUp() {
  g_hWakeUp = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return g_hWakeUp != nullptr;
}

void WakeUp() {
  SetEvent(g_hWakeUp);
}

void WaitForWakeUp(int nMaxMs) {
  WaitForSingleObject(g_hWakeUp, static_cast<DWORD>(nMaxMs > 0 ? nMaxMs : 0));
}

void OnStopRequest(void (*pHandler)(int nWhy)) {
  g_pStopHandler = pHandler;
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

const char* StopRequestName(int nWhy) {
  switch (nWhy - 1) {
    case CTRL_C_EVENT:
      return "Ctrl-C";
    case CTRL_BREAK_EVENT:
      return "Ctrl-Break";
    case CTRL_CLOSE_EVENT:
      return "the console closing";
    default:
      return "the system";
  }
}

void OnTerminalResize(void (*)(int)) {}

bool IsTerminal(std::FILE* pStream) {
  return _isatty(_fileno(pStream)) != 0;
}

int TerminalWidth(std::FILE* pStream) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  const HANDLE hStream = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(pStream)));
  if (GetConsoleScreenBufferInfo(hStream, &info)) {
    return info.srWindow.Right - info.srWindow.Left + 1;
  }
  return 80;
}

int DivertDescriptor(int nFd, int* pOriginal) {
  int pipeFds[2];
  if (_pipe(pipeFds, 65536, _O_BINARY | _O_NOINHERIT) != 0) return -1;
  const int nOriginal = _dup(nFd);
  if (nOriginal < 0 || _dup2(pipeFds[1], nFd) != 0) {
    if (nOriginal >= 0) _close(nOriginal);
    _close(pipeFds[0]);
    _close(pipeFds[1]);
    return -1;
  }
  _close(pipeFds[1]);
  *pOriginal = nOriginal;
  return pipeFds[0];
}

void RestoreDescriptor(int nFd, int nOriginal) {
  _dup2(nOriginal, nFd);
}

long ReadDescriptor(int nFd, char* pBuffer, size_t nSize) {
  const int nRead = _read(nFd, pBuffer, static_cast<unsigned>(std::min<size_t>(nSize, 1 << 20)));
  return nRead;
}

bool WriteDescriptor(int nFd, const char* pBytes, size_t nSize) {
  while (nSize > 0) {
    const int nWritten =
        _write(nFd, pBytes, static_cast<unsigned>(std::min<size_t>(nSize, 1 << 20)));
    if (nWritten <= 0) return false;
    pBytes += nWritten;
    nSize -= static_cast<size_t>(nWritten);
  }
  return true;
}

long WriteSomeWithin(int nFd, const char* pBytes, size_t nSize, int) {
  // A pipe's room is not known before the write here: it waits as long as the reader does.
  const int nWritten = _write(nFd, pBytes, static_cast<unsigned>(std::min<size_t>(nSize, 1 << 20)));
  return nWritten < 0 ? -1 : nWritten;
}

void CloseDescriptor(int nFd) {
  _close(nFd);
}

std::string ReadRegularFile(const std::string& path, size_t nMaxBytes, std::string* pText,
                            bool* pExists) {
  pText->clear();
  const HANDLE hFile = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    const DWORD nError = GetLastError();
    *pExists = nError != ERROR_FILE_NOT_FOUND && nError != ERROR_PATH_NOT_FOUND;
    return *pExists ? "cannot be opened (error " + std::to_string(nError) + ")" : "no such file";
  }
  *pExists = true;
  std::string fault;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(hFile) != FILE_TYPE_DISK || !GetFileInformationByHandle(hFile, &info)) {
    fault = "not a regular file";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    fault = "a folder, not a file";
  } else {
    char buffer[4096];
    DWORD nRead = 0;
    while (fault.empty() && ReadFile(hFile, buffer, sizeof(buffer), &nRead, nullptr) && nRead > 0) {
      if (pText->size() + nRead > nMaxBytes) {
        fault = "larger than " + std::to_string(nMaxBytes) + " bytes";
      } else {
        pText->append(buffer, nRead);
      }
    }
  }
  CloseHandle(hFile);
  if (!fault.empty()) pText->clear();
  return fault;
}

bool NameTaken(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string FolderFault(const std::string& folder) {
  const DWORD nAttributes = GetFileAttributesA(folder.c_str());
  if (nAttributes == INVALID_FILE_ATTRIBUTES) return "error " + std::to_string(GetLastError());
  if ((nAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return "not a folder";
  return {};
}

std::string Probe(const std::string& path, bool* pExists, bool* pRegular) {
  const DWORD nAttributes = GetFileAttributesA(path.c_str());
  *pExists = nAttributes != INVALID_FILE_ATTRIBUTES;
  *pRegular = *pExists && (nAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  if (!*pExists) {
    const DWORD nError = GetLastError();
    if (nError != ERROR_FILE_NOT_FOUND && nError != ERROR_PATH_NOT_FOUND) {
      return path + ": error " + std::to_string(nError);
    }
  }
  return {};
}

bool SameFile(const std::string& first, const std::string& second) {
  BY_HANDLE_FILE_INFORMATION a, b;
  return FileIdentity(first, &a) && FileIdentity(second, &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

long long FileBytes(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA info;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &info)) return -1;
  return static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) |
                                info.nFileSizeLow);
}

// %APPDATA%\corvexa\corvexa-rec.ini: the user's roaming settings, where Windows programs keep
// theirs. XDG_CONFIG_HOME, when it names a folder, wins, as on POSIX.
std::string SettingsPath() {
  const char* szConfig = std::getenv("XDG_CONFIG_HOME");
  if (szConfig != nullptr && szConfig[0] != '\0')
    return std::string(szConfig) + "\\corvexa\\corvexa-rec.ini";
  const char* szAppData = std::getenv("APPDATA");
  if (szAppData != nullptr && szAppData[0] != '\0')
    return std::string(szAppData) + "\\corvexa\\corvexa-rec.ini";
  return {};
}

const char* SettingsPlace() {
  return "%APPDATA%\\corvexa\\corvexa-rec.ini";
}

const char* SettingsFallbackPlace() {
  return "";
}

std::tm LocalTime(std::time_t tNow) {
  std::tm local{};
  localtime_s(&local, &tNow);
  return local;
}

void SetEnvironment(const char* szName, const std::string& value, bool bReplace) {
  // The C runtime's copy, which the libraries read with getenv.
  if (!bReplace && std::getenv(szName) != nullptr) return;
  _putenv_s(szName, value.c_str());
}

}  // namespace corvexa_rec

// The program's main (main.cpp), called by its symbol: C++ does not let a program name main.
extern "C" int ProgramMain(int argc, char** argv) __asm__("main");

// The entry point (linked with -municode): the arguments as Windows holds them, wide, in the
// process's ANSI code page, which corvexa-rec's manifest makes UTF-8, so that a path in any
// language reaches the engine and FFmpeg whole.
extern "C" int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    const int nBytes = WideCharToMultiByte(CP_ACP, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(nBytes > 0 ? static_cast<size_t>(nBytes) : 1, '\0');
    if (nBytes > 0) {
      WideCharToMultiByte(CP_ACP, 0, wargv[i], -1, arg.data(), nBytes, nullptr, nullptr);
    }
    arg.resize(std::char_traits<char>::length(arg.c_str()));
    args.push_back(std::move(arg));
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return ProgramMain(argc, argv.data());
}
