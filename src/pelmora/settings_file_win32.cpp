// The settings file on Windows, read with the profile functions: the section [capture] whole, so
// that every key in it is seen and an unknown one refused. The profile functions skip lines
// they do not understand and know no line numbers; a comment after a value (" ; ...") is cut
// here, as the reader of POSIX cuts it.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "report.h"
#include "settings.h"

namespace pelmora {
namespace {

std::wstring Utf8ToWide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int nLength =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(nLength), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), nLength);
  return wide;
}

std::string Trim(const std::string& text) {
  const size_t nFirst = text.find_first_not_of(" \t");
  if (nFirst == std::string::npos) return std::string();
  return text.substr(nFirst, text.find_last_not_of(" \t") - nFirst + 1);
}

bool IsAbsolute(const std::string& path) {
  return (path.size() >= 2 && path[1] == ':') || path[0] == '\\' || path[0] == '/';
}

// The profile functions end a value at a NUL byte without a word; such a line is refused here,
// at its number. A file in UTF-16 (it starts with its byte-order mark) holds NULs by nature and
// has no such line. Answers the line, 0 when there is none, -1 when the file is past any
// settings file's size.
int LineWithNul(const std::wstring& path) {
  constexpr DWORD kMaxBytes = 1 << 20;
  const HANDLE hFile = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) return 0;  // the profile functions say what they can
  std::vector<char> bytes(kMaxBytes + 1);
  DWORD nRead = 0;
  const BOOL bRead = ReadFile(hFile, bytes.data(), kMaxBytes + 1, &nRead, nullptr);
  CloseHandle(hFile);
  if (!bRead) return 0;
  if (nRead > kMaxBytes) return -1;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (nRead >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) return 0;
  int nLine = 1;
  for (DWORD i = 0; i < nRead; ++i) {
    if (p[i] == '\0') return nLine;
    if (p[i] == '\n') ++nLine;
  }
  return 0;
}

}  // namespace

std::optional<std::string> ProcessEnvironment(const char* szName) {
  const std::wstring name = Utf8ToWide(szName);
  std::vector<wchar_t> value(256);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD nGot =
        GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    // An empty value answers 0 as a missing one does; only the error tells them apart.
    if (nGot == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (nGot < value.size()) return WideToUtf8(value.data());
    value.resize(nGot);  // the size needed, its terminator included
  }
}

std::string InterfaceTextToUtf8(const char* szText) {
  const int nLength = MultiByteToWideChar(CP_ACP, 0, szText, -1, nullptr, 0);
  if (nLength <= 0) return std::string();
  std::wstring wide(static_cast<size_t>(nLength), L'\0');
  MultiByteToWideChar(CP_ACP, 0, szText, -1, wide.data(), nLength);
  return WideToUtf8(wide.c_str());
}

// The file backend opens its input when the capture begins: a pipe would hold that start until a
// writer came, and a device or a folder is no recording, so only a file passes here. A name that
// is no path here is left to FFmpeg, which says why when it cannot read it.
bool InputIsReadable(const Settings& settings) {
  if (settings.backend != Backend::kFile || settings.file.empty()) return true;
  const std::string& path = settings.file;
  const char* szKind = nullptr;
  // \\.\pipe\name, \\.\COM1 and the like name a pipe or a device, not a file on a disk.
  if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("//./", 0) == 0) {
    szKind = _strnicmp(path.c_str() + 4, "pipe", 4) == 0 ? "a pipe" : "a device";
  } else {
    const DWORD nAttributes = GetFileAttributesW(Utf8ToWide(path).c_str());
    if (nAttributes == INVALID_FILE_ATTRIBUTES) return true;
    if ((nAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      szKind = "a folder";
    } else if ((nAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
      szKind = "a device";
    }
  }
  if (szKind == nullptr) return true;
  Report("file %s is %s: the file backend reads a regular file", path.c_str(), szKind);
  return false;
}

std::optional<Settings> ReadSettings(const std::string& path, EnvLookup env) {
  Settings settings;
  const std::wstring widePath = Utf8ToWide(path);
  const DWORD nAttributes = GetFileAttributesW(widePath.c_str());
  if (nAttributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD nError = GetLastError();
    if (nError != ERROR_FILE_NOT_FOUND && nError != ERROR_PATH_NOT_FOUND) {
      Report("cannot read the settings file %s: error %lu", path.c_str(),
             static_cast<unsigned long>(nError));
      return std::nullopt;
    }
  } else if ((nAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    Report("the settings file %s is not a regular file", path.c_str());
    return std::nullopt;
  } else {
    if (const int nLine = LineWithNul(widePath); nLine != 0) {
      if (nLine < 0) {
        Report("the settings file %s is larger than 1 MiB", path.c_str());
      } else {
        Report("%s line %d: a NUL byte in the line", path.c_str(), nLine);
      }
      return std::nullopt;
    }
    // The section arrives as "key=value\0key=value\0\0"; a buffer too small comes back full
    // less two characters, so it grows until the answer fits.
    std::vector<wchar_t> section(4096);
    for (;;) {
      const DWORD nGot = GetPrivateProfileSectionW(
          L"capture", section.data(), static_cast<DWORD>(section.size()), widePath.c_str());
      if (nGot + 2 < section.size()) break;
      section.resize(section.size() * 2);
    }
    std::string folder;
    const size_t nSlash = path.find_last_of("\\/");
    if (nSlash != std::string::npos) folder = path.substr(0, nSlash + 1);
    for (const wchar_t* pEntry = section.data(); *pEntry != L'\0'; pEntry += wcslen(pEntry) + 1) {
      const std::string entry = WideToUtf8(pEntry);
      const size_t nEquals = entry.find('=');
      if (nEquals == std::string::npos) {
        Report("%s: not a key = value line in [capture]: %s", path.c_str(),
               Printable(entry).c_str());
        return std::nullopt;
      }
      const std::string key = Trim(entry.substr(0, nEquals));
      std::string value = entry.substr(nEquals + 1);
      if (const size_t nComment = value.find(" ;"); nComment != std::string::npos) {
        value.erase(nComment);
      }
      value = Trim(value);
      std::string error;
      if (!ApplyValue(settings, key, value, &error)) {
        Report("%s: %s", path.c_str(), error.c_str());
        return std::nullopt;
      }
      if (key == "file" && !settings.file.empty() && !IsAbsolute(settings.file) &&
          !IsUrl(settings.file)) {
        settings.file = folder + settings.file;
      }
    }
  }
  if (!ApplyEnvironment(settings, env)) return std::nullopt;
  return settings;
}

}  // namespace pelmora
