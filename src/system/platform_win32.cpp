// Win32 implementation of the process and system part of the platform layer.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <string>

#include "system/platform.h"
#include "system/utf8.h"

namespace corvexa::platform {
namespace {
std::atomic<int> g_osVersionOverride{-1};
std::atomic<DebugOutputSink> g_debugSink{nullptr};
}  // namespace

void DebugOutput(const char* szText) {
  if (DebugOutputSink sink = g_debugSink.load(std::memory_order_acquire)) sink(szText);
  OutputDebugStringA(szText);
}

void DebugOutputWide(const wchar_t* szText) {
  if (DebugOutputSink sink = g_debugSink.load(std::memory_order_acquire)) {
    sink(WideToUtf8(szText).c_str());
  }
  OutputDebugStringW(szText);
}

bool TempFolder(char* pBuffer, size_t nCapacity) {
  // Wide, so that a folder outside the ANSI code page is named right; handed on as UTF-8, which
  // AppendToFile takes back to wide.
  wchar_t folder[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) return false;
  while (length > 3 && (folder[length - 1] == L'\\' || folder[length - 1] == L'/')) --length;
  const int nBytes = WideCharToMultiByte(CP_UTF8, 0, folder, static_cast<int>(length), pBuffer,
                                         static_cast<int>(nCapacity), nullptr, nullptr);
  if (nBytes <= 0 || static_cast<size_t>(nBytes) + 1 > nCapacity) return false;
  pBuffer[nBytes] = '\0';
  return true;
}

std::string NarrowToUtf8(const char* szText) {
  const int nLength = MultiByteToWideChar(CP_ACP, 0, szText, -1, nullptr, 0);
  if (nLength <= 0) return std::string();
  std::wstring wide(static_cast<size_t>(nLength), L'\0');
  MultiByteToWideChar(CP_ACP, 0, szText, -1, wide.data(), nLength);
  return WideToUtf8(wide.c_str());
}

std::wstring ExecutablePath() {
  wchar_t path[32768];
  const DWORD length = GetModuleFileNameW(nullptr, path, 32768);
  if (length == 0 || length >= 32768) return std::wstring();
  return std::wstring(path, length);
}

int OsMajorVersion() {
  const int forced = g_osVersionOverride.load();
  if (forced >= 0) return forced;
  // GetVersion, unlike GetVersionEx, needs no version structure; both are deprecated, and both
  // answer the version the host's manifest claims, which is what a host expects to see.
  return static_cast<int>(LOBYTE(LOWORD(GetVersion())));
}

void SleepMs(uint32_t nMilliseconds) {
  Sleep(nMilliseconds);
}

int64_t MonotonicCoarseMs() {
  // The tick count is read from memory the kernel shares with every process.
  return static_cast<int64_t>(GetTickCount64());
}

void AppendToFile(const char* szPath, const char* const* pPieces, int nPieces) {
  // A fixed name in the temporary folder: a link or junction planted there is opened as itself
  // and refused, and only a plain file on disk with no second name is written.
  // The path is UTF-8 (TempFolder's), converted on the stack: no allocation for a line.
  wchar_t widePath[MAX_PATH + 32];
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, szPath, -1, widePath,
                          static_cast<int>(std::size(widePath))) <= 0) {
    return;
  }
  HANDLE file =
      CreateFileW(widePath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks != 1) {
    CloseHandle(file);
    return;
  }
  SetFilePointer(file, 0, nullptr, FILE_END);
  for (int i = 0; i < nPieces; ++i) {
    DWORD written = 0;
    WriteFile(file, pPieces[i], static_cast<DWORD>(std::strlen(pPieces[i])), &written, nullptr);
  }
  CloseHandle(file);
}

void SetOsMajorVersionForTesting(int nVersion) {
  g_osVersionOverride.store(nVersion);
}

void SetDebugOutputSinkForTesting(DebugOutputSink pSink) {
  g_debugSink.store(pSink, std::memory_order_release);
}

}  // namespace corvexa::platform
