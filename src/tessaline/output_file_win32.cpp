// The output file's Windows calls: the temporary sibling and the rename on a descriptor of the C
// runtime over a file opened with shared read access, so that the file can be played while it is
// written. The paths are narrow strings in the ANSI code page, turned into UTF-16 for the wide
// calls. The folder is held open without delete sharing, so that it cannot be moved or removed
// while the recording is written: the renames by path stay in it.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// windows.h first.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "output_file.h"
#include "tessaline.h"
#include "write_watch_win32.h"

namespace tessaline {
namespace {

int ErrnoOf(DWORD nError) {
  switch (nError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return EPIPE;
    default:
      return EIO;
  }
}

std::wstring Wide(const std::string& text) {
  const int nChars =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(nChars > 0 ? nChars : 0), L'\0');
  if (nChars > 0) {
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), nChars);
  }
  return wide;
}

HANDLE FolderHandle(intptr_t nFolder) {
  return reinterpret_cast<HANDLE>(nFolder);
}

}  // namespace

bool OutputFile::IsSeparator(char c) {
  return c == '\\' || c == '/';
}

int OutputFile::OpenFolder() {
  const std::wstring folder = Wide(m_folderPrefix.empty() ? std::string(".") : m_folderPrefix);
  // Shared for reading and writing, not for deleting: the folder cannot be renamed or removed
  // while this handle is open.
  const HANDLE hFolder =
      CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (hFolder == INVALID_HANDLE_VALUE) return ErrnoOf(GetLastError());
  m_folder = reinterpret_cast<intptr_t>(hFolder);
  return 0;
}

int OutputFile::DuplicateFolder(const OutputFile& first) {
  HANDLE hCopy = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(GetCurrentProcess(), FolderHandle(first.m_folder), GetCurrentProcess(),
                       &hCopy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return ErrnoOf(GetLastError());
  }
  m_folder = reinterpret_cast<intptr_t>(hCopy);
  return 0;
}

void OutputFile::CloseFolder() {
  if (m_folder != -1) CloseHandle(FolderHandle(m_folder));
  m_folder = -1;
}

int OutputFile::Open(const char* szFinalPath, bool bReplace, char* szWhy, size_t nWhySize) {
  Close();
  CloseFolder();
  m_bStream = false;
  SetFinalPath(szFinalPath);
  if (m_name.empty()) {
    std::snprintf(szWhy, nWhySize, "\"%s\" names a folder, not a file", szFinalPath);
    return AVERROR(EINVAL);
  }
  if (const int nError = OpenFolder(); nError != 0) {
    return Fail(nError, szWhy, nWhySize, "cannot create \"%s\"", szFinalPath);
  }
  // What the final name holds stays as it is until the recording is finished; it must be a
  // file the rename may replace and that we could write ourselves.
  const std::wstring path = Wide(m_final);
  const DWORD nAttributes = GetFileAttributesW(path.c_str());
  if (nAttributes != INVALID_FILE_ATTRIBUTES) {
    if ((nAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      std::snprintf(szWhy, nWhySize, "\"%s\" is a folder, not a regular file", szFinalPath);
      CloseFolder();
      return AVERROR(EINVAL);
    }
    const HANDLE hFile =
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
      const int nError = ErrnoOf(GetLastError());
      CloseFolder();
      return Fail(nError, szWhy, nWhySize, "cannot write \"%s\"", szFinalPath);
    }
    CloseHandle(hFile);
    m_bOriginal = bReplace && Identify(m_name, &m_original) == 0;
  } else if (const DWORD nError = GetLastError();
             nError != ERROR_FILE_NOT_FOUND && nError != ERROR_PATH_NOT_FOUND) {
    CloseFolder();
    return Fail(ErrnoOf(nError), szWhy, nWhySize, "cannot create \"%s\"", szFinalPath);
  }
  return CreateTemporary(szWhy, nWhySize);
}

int OutputFile::CreateExclusive(const std::string& name) {
  // Read as well as written: a file rewritten at the end reads this one back.
  const std::wstring path = Wide(m_folderPrefix + name);
  const int nError =
      _wsopen_s(&m_fd, path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                _SH_DENYWR, _S_IREAD | _S_IWRITE);
  if (nError != 0) m_fd = -1;
  return nError;
}

int OutputFile::Identify(const std::string& name, EntryIdentity* pIdentity) const {
  // The entry itself, a link included, opened for nothing but its identity.
  const std::wstring path = Wide(m_folderPrefix + name);
  const HANDLE hEntry = CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (hEntry == INVALID_HANDLE_VALUE) return ErrnoOf(GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL bKnown = GetFileInformationByHandle(hEntry, &info);
  CloseHandle(hEntry);
  if (!bKnown) return EIO;
  if (pIdentity != nullptr) {
    *pIdentity = EntryIdentity{
        info.dwVolumeSerialNumber,
        (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
        static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                             info.ftLastWriteTime.dwLowDateTime)};
  }
  return 0;
}

int OutputFile::MoveNoReplace(const std::string& name) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
  const std::wstring from = Wide(m_temporary);
  const std::wstring to = Wide(m_folderPrefix + name);
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
  return ErrnoOf(GetLastError());
}

int OutputFile::ReplaceOriginal(const std::string& name) {
  EntryIdentity current;
  if (const int nError = Identify(name, &current); nError != 0) return nError;
  if (!(current == m_original)) return EEXIST;
  const std::wstring from = Wide(m_temporary);
  const std::wstring to = Wide(m_folderPrefix + name);
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH | MOVEFILE_REPLACE_EXISTING)) {
    return 0;
  }
  return ErrnoOf(GetLastError());
}

bool OutputFile::FolderMoved(std::string* pNow) const {
  // Held open without delete sharing: it stays where it was.
  pNow->clear();
  return false;
}

void OutputFile::RemoveTemporary() {
  if (!m_temporary.empty()) DeleteFileW(Wide(m_temporary).c_str());
}

int OutputFile::OpenStandardOutput(char* szWhy, size_t nWhySize) {
  Close();
  CloseFolder();
  m_bStream = true;
  SetFinalPath("standard output");
  m_name.clear();
  m_temporary.clear();
  m_temporaryName.clear();
  const int nStandardOutput = _fileno(stdout);
  if (nStandardOutput < 0 || _isatty(nStandardOutput)) {
    std::snprintf(szWhy, nWhySize, "standard output is a console; send it to a file or a pipe");
    return AVERROR(ENOTTY);
  }
  // A copy of its own: closing the recording leaves the host's standard output open.
  m_fd = _dup(nStandardOutput);
  if (m_fd < 0) return Fail(errno, szWhy, nWhySize, "cannot write to %s", "standard output");
  _setmode(m_fd, _O_BINARY);
  // An empty file on disk written from its start ("> out.wav") may be seeked, so the header gets
  // its final sizes; a pipe or a file that holds something already is written straight on.
  const auto hFile = reinterpret_cast<HANDLE>(_get_osfhandle(m_fd));
  const DWORD nType = GetFileType(hFile);
  const bool bSeekable =
      nType == FILE_TYPE_DISK && _filelengthi64(m_fd) == 0 && _telli64(m_fd) == 0;
  // A pipe (or a socket) has a reader that may stop reading: its writes are watched.
  m_bWaitable = nType == FILE_TYPE_PIPE;
  m_bStalled = false;
  if (m_bWaitable && !m_pWatch) {
    // Its thread may not start (no memory, no threads left): then standard output is refused.
    try {
      m_pWatch = decltype(m_pWatch)(new WriteWatch, [](WriteWatch* pWatch) { delete pWatch; });
    } catch (const std::exception&) {
    }
  }
  if ((m_bWaitable && !m_pWatch) || AllocateAvio(bSeekable) < 0) {
    Discard();
    return Fail(ENOMEM, szWhy, nWhySize, "cannot write to %s", "standard output");
  }
  return 0;
}

int OutputFile::Close() {
  int nResult = Flush();
  FreeAvio();
  if (m_fd >= 0) {
    // Durable before a rename may put it in the place of an earlier file (FlushFileBuffers);
    // a pipe has nothing to make durable.
    if (nResult == 0 && !m_bStream && _commit(m_fd) != 0) nResult = AVERROR(errno);
    if (_close(m_fd) != 0 && nResult == 0) nResult = AVERROR(errno);
    m_fd = -1;
  }
  m_pWatch.reset();
  m_bWaitable = false;
  return nResult;
}

void OutputFile::Discard() {
  FreeAvio();
  // Closed first: Windows removes no file that is still open.
  if (m_fd >= 0) {
    _close(m_fd);
    m_fd = -1;
  }
  m_pWatch.reset();
  m_bWaitable = false;
  RemoveTemporary();
  m_temporary.clear();
  m_temporaryName.clear();
  m_nSize.store(0, std::memory_order_release);
}

// Windows has no positioned read or write on a descriptor: seek there and back, to where the
// writer of the AVIOContext stands.
int OutputFile::Rewrite(int64_t nOffset, const void* pData, size_t nSize) {
  if (_lseeki64(m_fd, nOffset, SEEK_SET) < 0) return AVERROR(errno);
  const int nWritten = _write(m_fd, pData, static_cast<unsigned>(nSize));
  const int nErrno = errno;
  _lseeki64(m_fd, m_nPosition, SEEK_SET);
  if (nWritten < 0) return AVERROR(nErrno);
  return static_cast<size_t>(nWritten) == nSize ? 0 : AVERROR(EIO);
}

int OutputFile::Read(int64_t nOffset, void* pData, size_t nSize) {
  // Standard output cannot be read.
  if (m_bStream) return AVERROR(ESPIPE);
  if (_lseeki64(m_fd, nOffset, SEEK_SET) < 0) return AVERROR(errno);
  const int nRead = _read(m_fd, pData, static_cast<unsigned>(nSize));
  const int nErrno = errno;
  _lseeki64(m_fd, m_nPosition, SEEK_SET);
  if (nRead < 0) return AVERROR(nErrno);
  return static_cast<size_t>(nRead) == nSize ? 0 : AVERROR(EIO);
}

int OutputFile::Truncate(int64_t nSize) {
  if (const int nError = _chsize_s(m_fd, nSize); nError != 0) return AVERROR(nError);
  m_nSize.store(nSize, std::memory_order_release);
  return 0;
}

// Written with WriteFile on the descriptor's handle, a piece at a time, each piece under the
// watch: a piece that the reader does not take within the stream's wait is cancelled, and the
// stream has stalled.
int OutputFile::WriteStream(const uint8_t* pData, int nSize) {
  const auto hPipe = reinterpret_cast<HANDLE>(_get_osfhandle(m_fd));
  int nDone = 0;
  while (nDone < nSize) {
    if (m_bStalled) return AVERROR(ETIMEDOUT);
    const DWORD nPiece = static_cast<DWORD>(std::min(nSize - nDone, 4096));
    DWORD nWritten = 0;
    m_pWatch->Arm(m_nStreamWaitMs);
    const BOOL bWritten = WriteFile(hPipe, pData + nDone, nPiece, &nWritten, nullptr);
    const DWORD nError = bWritten ? ERROR_SUCCESS : GetLastError();
    const bool bCancelled = m_pWatch->Disarm();
    nDone += static_cast<int>(nWritten);
    Advance(nWritten);
    if (!bWritten) {
      if (bCancelled && nError == ERROR_OPERATION_ABORTED) {
        m_bStalled = true;
        continue;
      }
      return AVERROR(ErrnoOf(nError));
    }
  }
  return nSize;
}

int OutputFile::Write(void* pOpaque, ffmpeg::WriteBuffer pData, int nSize) {
  auto* self = static_cast<OutputFile*>(pOpaque);
  if (self->m_bWaitable) return self->WriteStream(pData, nSize);
  int nDone = 0;
  while (nDone < nSize) {
    const int nWritten = _write(self->m_fd, pData + nDone, static_cast<unsigned>(nSize - nDone));
    if (nWritten <= 0) return AVERROR(nWritten < 0 ? errno : ENOSPC);
    nDone += nWritten;
    self->Advance(nWritten);
  }
  return nSize;
}

int64_t OutputFile::Seek(void* pOpaque, int64_t nOffset, int nWhence) {
  auto* self = static_cast<OutputFile*>(pOpaque);
  nWhence &= ~AVSEEK_FORCE;
  if (nWhence == AVSEEK_SIZE) return self->m_nSize.load(std::memory_order_relaxed);
  const int64_t nPosition = _lseeki64(self->m_fd, nOffset, nWhence);
  if (nPosition < 0) return AVERROR(errno);
  self->m_nPosition = nPosition;
  return nPosition;
}

}  // namespace tessaline
