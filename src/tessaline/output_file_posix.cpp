// The output file's POSIX calls: the checks of the final path, the temporary sibling created
// exclusively, the durable close and the rename that never replaces unasked.
#include "output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tessaline {
namespace {

const char* KindOf(mode_t nMode) {
  if (S_ISDIR(nMode)) return "a folder";
  if (S_ISFIFO(nMode)) return "a FIFO";
  if (S_ISSOCK(nMode)) return "a socket";
  if (S_ISCHR(nMode) || S_ISBLK(nMode)) return "a device";
  return "not a plain file";
}

}  // namespace

int OutputFile::Open(const char* szFinalPath, char* szWhy, size_t nWhySize) {
  Close();
  m_bStream = false;
  m_final = szFinalPath;
  // What the final name holds stays as it is until the recording is finished; it must be
  // something the rename may replace, and a file we could write ourselves.
  struct stat entry;
  if (lstat(szFinalPath, &entry) == 0) {
    if (!S_ISREG(entry.st_mode) && !S_ISLNK(entry.st_mode)) {
      std::snprintf(szWhy, nWhySize, "\"%s\" is %s, not a regular file", szFinalPath,
                    KindOf(entry.st_mode));
      return AVERROR(EINVAL);
    }
    if (S_ISREG(entry.st_mode)) {
      // Opened without truncation and without following a link swapped in meanwhile: the file
      // is not changed.
      const int fd = open(szFinalPath, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return Fail(errno, szWhy, nWhySize, "cannot write \"%s\": %s", szFinalPath);
      close(fd);
    }
  } else if (errno != ENOENT) {
    return Fail(errno, szWhy, nWhySize, "cannot create \"%s\": %s", szFinalPath);
  }
  return CreateTemporary(szWhy, nWhySize);
}

int OutputFile::CreateExclusive(const char* szPath) {
  m_fd = open(szPath, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
  return m_fd >= 0 ? 0 : errno;
}

int OutputFile::OpenStandardOutput(char* szWhy, size_t nWhySize) {
  Close();
  m_bStream = true;
  m_final = "standard output";
  m_temporary.clear();
  if (isatty(STDOUT_FILENO)) {
    std::snprintf(szWhy, nWhySize, "standard output is a terminal; send it to a file or a pipe");
    return AVERROR(ENOTTY);
  }
  // A copy of its own: closing the recording leaves the host's standard output open.
  m_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (m_fd < 0) return Fail(errno, szWhy, nWhySize, "cannot write to %s: %s", "standard output");
  // An empty regular file written from its start ("> out.wav") may be seeked, so the header gets
  // its final sizes; anything else (a pipe, an appended or non-empty file) is written straight on.
  struct stat entry;
  const int nFlags = fcntl(m_fd, F_GETFL);
  const bool bSeekable = fstat(m_fd, &entry) == 0 && S_ISREG(entry.st_mode) && entry.st_size == 0 &&
                         nFlags >= 0 && (nFlags & O_APPEND) == 0 && lseek(m_fd, 0, SEEK_CUR) == 0;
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
    // Durable before a rename may put it in the place of an earlier file.
    if (nResult == 0 && fsync(m_fd) != 0 && errno != EINVAL && errno != EROFS) {
      nResult = AVERROR(errno);
    }
    if (close(m_fd) != 0 && nResult == 0) nResult = AVERROR(errno);
    m_fd = -1;
  }
  return nResult;
}

int OutputFile::Commit(bool bReplace) {
  if (m_bStream) return 0;
  if (m_temporary.empty()) return AVERROR(ENOENT);
  if (bReplace) {
    if (rename(m_temporary.c_str(), m_final.c_str()) != 0) return AVERROR(errno);
  } else if (renameat2(AT_FDCWD, m_temporary.c_str(), AT_FDCWD, m_final.c_str(),
                       RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return AVERROR(errno);
    // A file system without the flag: a new link fails when the name is taken.
    if (link(m_temporary.c_str(), m_final.c_str()) != 0) return AVERROR(errno);
    unlink(m_temporary.c_str());
  }
  m_temporary.clear();
  return 0;
}

void OutputFile::Discard() {
  FreeAvio();
  if (m_fd >= 0) {
    close(m_fd);
    m_fd = -1;
  }
  if (!m_temporary.empty()) {
    unlink(m_temporary.c_str());
    m_temporary.clear();
  }
  m_nSize.store(0, std::memory_order_release);
}

int OutputFile::Rewrite(int64_t nOffset, const void* pData, size_t nSize) {
  const ssize_t nWritten = pwrite(m_fd, pData, nSize, nOffset);
  if (nWritten < 0) return AVERROR(errno);
  return static_cast<size_t>(nWritten) == nSize ? 0 : AVERROR(EIO);
}

int OutputFile::Read(int64_t nOffset, void* pData, size_t nSize) {
  const ssize_t nRead = pread(m_fd, pData, nSize, nOffset);
  if (nRead < 0) return AVERROR(errno);
  return static_cast<size_t>(nRead) == nSize ? 0 : AVERROR(EIO);
}

int OutputFile::Truncate(int64_t nSize) {
  if (ftruncate(m_fd, nSize) != 0) return AVERROR(errno);
  m_nSize.store(nSize, std::memory_order_release);
  return 0;
}

namespace {

// A write into a pipe whose reader has gone fails with EPIPE instead of killing the process: the
// signal is blocked in this thread for the call, and the one the write raised is taken back.
ssize_t WriteToStream(int fd, const void* pData, size_t nSize) {
  sigset_t pipeSignal;
  sigset_t previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool bWasPending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t nWritten = write(fd, pData, nSize);
  const int nErrno = errno;
  if (nWritten < 0 && nErrno == EPIPE && !bWasPending) {
    const struct timespec noWait = {0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = nErrno;
  return nWritten;
}

}  // namespace

int OutputFile::Write(void* pOpaque, ffmpeg::WriteBuffer pData, int nSize) {
  auto* self = static_cast<OutputFile*>(pOpaque);
  int nDone = 0;
  while (nDone < nSize) {
    const size_t nLeft = static_cast<size_t>(nSize - nDone);
    const auto nWritten = self->m_bStream ? WriteToStream(self->m_fd, pData + nDone, nLeft)
                                          : write(self->m_fd, pData + nDone, nLeft);
    if (nWritten < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    nDone += static_cast<int>(nWritten);
    self->Advance(nWritten);
  }
  return nSize;
}

int64_t OutputFile::Seek(void* pOpaque, int64_t nOffset, int nWhence) {
  auto* self = static_cast<OutputFile*>(pOpaque);
  nWhence &= ~AVSEEK_FORCE;
  if (nWhence == AVSEEK_SIZE) return self->m_nSize.load(std::memory_order_relaxed);
  const auto nPosition = lseek(self->m_fd, nOffset, nWhence);
  if (nPosition < 0) return AVERROR(errno);
  self->m_nPosition = nPosition;
  return nPosition;
}

}  // namespace tessaline
