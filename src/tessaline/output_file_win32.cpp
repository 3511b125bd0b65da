// The output file's Windows calls: the temporary sibling and the rename on a descriptor of the C
// runtime over a file opened with shared read access, so that the file can be played while it is
// written. The paths are narrow (ANSI) strings.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// windows.h first.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output_file.h"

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
    default:
      return EIO;
  }
}

}  // namespace

int OutputFile::Open(const char* szFinalPath, char* szWhy, size_t nWhySize) {
  Close();
  m_bStream = false;
  m_final = szFinalPath;
  // What the final name holds stays as it is until the recording is finished; it must be a
  // file the rename may replace and that we could write ourselves.
  const DWORD nAttributes = GetFileAttributesA(szFinalPath);
  if (nAttributes != INVALID_FILE_ATTRIBUTES) {
    if ((nAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      std::snprintf(szWhy, nWhySize, "\"%s\" is a folder, not a regular file", szFinalPath);
      return AVERROR(EINVAL);
    }
    const HANDLE hFile = CreateFileA(szFinalPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
      return Fail(ErrnoOf(GetLastError()), szWhy, nWhySize, "cannot write \"%s\": %s", szFinalPath);
    }
    CloseHandle(hFile);
  } else if (const DWORD nError = GetLastError();
             nError != ERROR_FILE_NOT_FOUND && nError != ERROR_PATH_NOT_FOUND) {
    return Fail(ErrnoOf(nError), szWhy, nWhySize, "cannot create \"%s\": %s", szFinalPath);
  }
  return CreateTemporary(szWhy, nWhySize);
}

int OutputFile::CreateExclusive(const char* szPath) {
  const int nError =
      _sopen_s(&m_fd, szPath, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _SH_DENYWR,
               _S_IREAD | _S_IWRITE);
  if (nError != 0) m_fd = -1;
  return nError;
}

int OutputFile::OpenStandardOutput(char* szWhy, size_t nWhySize) {
  Close();
  m_bStream = true;
  m_final = "standard output";
  m_temporary.clear();
  const int nStandardOutput = _fileno(stdout);
  if (nStandardOutput < 0 || _isatty(nStandardOutput)) {
    std::snprintf(szWhy, nWhySize, "standard output is a console; send it to a file or a pipe");
    return AVERROR(ENOTTY);
  }
  // A copy of its own: closing the recording leaves the host's standard output open.
  m_fd = _dup(nStandardOutput);
  if (m_fd < 0) return Fail(errno, szWhy, nWhySize, "cannot write to %s: %s", "standard output");
  _setmode(m_fd, _O_BINARY);
  // An empty file on disk written from its start ("> out.wav") may be seeked, so the header gets
  // its final sizes; a pipe or a file that holds something already is written straight on.
  const auto hFile = reinterpret_cast<HANDLE>(_get_osfhandle(m_fd));
  const bool bSeekable =
      GetFileType(hFile) == FILE_TYPE_DISK && _filelengthi64(m_fd) == 0 && _telli64(m_fd) == 0;
  if (AllocateAvio(bSeekable) < 0) {
    Discard();
    return Fail(ENOMEM, szWhy, nWhySize, "cannot write to %s: %s", "standard output");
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
  return nResult;
}

int OutputFile::Commit(bool bReplace) {
  if (m_bStream) return 0;
  if (m_temporary.empty()) return AVERROR(ENOENT);
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the final name is taken.
  const DWORD nFlags = MOVEFILE_WRITE_THROUGH | (bReplace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExA(m_temporary.c_str(), m_final.c_str(), nFlags)) {
    return AVERROR(ErrnoOf(GetLastError()));
  }
  m_temporary.clear();
  return 0;
}

void OutputFile::Discard() {
  FreeAvio();
  if (m_fd >= 0) {
    _close(m_fd);
    m_fd = -1;
  }
  if (!m_temporary.empty()) {
    DeleteFileA(m_temporary.c_str());
    m_temporary.clear();
  }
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
  // The descriptor is write-only: read through a second one. Standard output cannot be read.
  if (m_bStream) return AVERROR(ESPIPE);
  int fd = -1;
  if (_sopen_s(&fd, m_temporary.c_str(), _O_RDONLY | _O_BINARY, _SH_DENYNO, 0) != 0) {
    return AVERROR(errno);
  }
  int nResult = 0;
  if (_lseeki64(fd, nOffset, SEEK_SET) < 0) {
    nResult = AVERROR(errno);
  } else {
    const int nRead = _read(fd, pData, static_cast<unsigned>(nSize));
    nResult = nRead < 0 ? AVERROR(errno) : static_cast<size_t>(nRead) == nSize ? 0 : AVERROR(EIO);
  }
  _close(fd);
  return nResult;
}

int OutputFile::Truncate(int64_t nSize) {
  if (const int nError = _chsize_s(m_fd, nSize); nError != 0) return AVERROR(nError);
  m_nSize.store(nSize, std::memory_order_release);
  return 0;
}

int OutputFile::Write(void* pOpaque, ffmpeg::WriteBuffer pData, int nSize) {
  auto* self = static_cast<OutputFile*>(pOpaque);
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
