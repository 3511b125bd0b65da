// The output file's POSIX calls: the checks of the final path, the folder's descriptor, the
// temporary sibling created exclusively in it, the durable close and the renames that never
// replace unasked.
#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "tessaline.h"

namespace tessaline {
namespace {

const char* KindOf(mode_t nMode) {
  if (S_ISDIR(nMode)) return "a folder";
  if (S_ISFIFO(nMode)) return "a FIFO";
  if (S_ISSOCK(nMode)) return "a socket";
  if (S_ISCHR(nMode) || S_ISBLK(nMode)) return "a device";
  return "not a plain file";
}

EntryIdentity IdentityOf(const struct stat& entry) {
  return EntryIdentity{
      static_cast<uint64_t>(entry.st_dev), static_cast<uint64_t>(entry.st_ino),
      static_cast<int64_t>(entry.st_ctim.tv_sec) * 1000000000 + entry.st_ctim.tv_nsec};
}

}  // namespace

bool OutputFile::IsSeparator(char c) {
  return c == '/';
}

int OutputFile::OpenFolder() {
  const std::string folder = m_folderPrefix.empty() ? std::string(".") : m_folderPrefix;
  // Readable where it may be, so that a rename can be made durable; else only for the calls
  // relative to it.
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  m_folder = fd;
  return 0;
}

int OutputFile::DuplicateFolder(const OutputFile& first) {
  const int fd = fcntl(static_cast<int>(first.m_folder), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno;
  m_folder = fd;
  return 0;
}

void OutputFile::CloseFolder() {
  if (m_folder >= 0) close(static_cast<int>(m_folder));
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
  const int dir = static_cast<int>(m_folder);
  // What the final name holds stays as it is until the recording is finished; it must be
  // something the rename may replace, and a file we could write ourselves.
  struct stat entry;
  if (fstatat(dir, m_name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(entry.st_mode) && !S_ISLNK(entry.st_mode)) {
      std::snprintf(szWhy, nWhySize, "\"%s\" is %s, not a regular file", szFinalPath,
                    KindOf(entry.st_mode));
      CloseFolder();
      return AVERROR(EINVAL);
    }
    if (S_ISREG(entry.st_mode)) {
      // Opened without truncation and without following a link swapped in meanwhile: the file
      // is not changed.
      const int fd =
          openat(dir, m_name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) {
        CloseFolder();
        return Fail(errno, szWhy, nWhySize, "cannot write \"%s\"", szFinalPath);
      }
      close(fd);
    }
    m_bOriginal = bReplace;
    m_original = IdentityOf(entry);
  } else if (errno != ENOENT) {
    CloseFolder();
    return Fail(errno, szWhy, nWhySize, "cannot create \"%s\"", szFinalPath);
  }
  return CreateTemporary(szWhy, nWhySize);
}

int OutputFile::CreateExclusive(const std::string& name) {
  m_fd = openat(static_cast<int>(m_folder), name.c_str(),
                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
  return m_fd >= 0 ? 0 : errno;
}

int OutputFile::Identify(const std::string& name, EntryIdentity* pIdentity) const {
  struct stat entry;
  if (fstatat(static_cast<int>(m_folder), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno;
  }
  if (pIdentity != nullptr) *pIdentity = IdentityOf(entry);
  return 0;
}

int OutputFile::MoveNoReplace(const std::string& name) {
  const int dir = static_cast<int>(m_folder);
  if (renameat2(dir, m_temporaryName.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a new link fails when the name is taken.
  if (linkat(dir, m_temporaryName.c_str(), dir, name.c_str(), 0) == 0) {
    unlinkat(dir, m_temporaryName.c_str(), 0);
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP) return errno;
  // Nor links (FAT): a look, then the rename; only a file made in between could be replaced.
  if (const int nError = Identify(name, nullptr); nError != ENOENT) {
    return nError == 0 ? EEXIST : nError;
  }
  return renameat(dir, m_temporaryName.c_str(), dir, name.c_str()) == 0 ? 0 : errno;
}

int OutputFile::ReplaceOriginal(const std::string& name) {
  const int dir = static_cast<int>(m_folder);
  const char* szTemporary = m_temporaryName.c_str();
  EntryIdentity current;
  if (const int nError = Identify(name, &current); nError != 0) return nError;
  if (!(current == m_original)) return EEXIST;
  // Swapped in one step, the entry that was at name is then looked at under the temporary name
  // (the swap itself changed its time): removed when it is the one of Open, else swapped back.
  // Nothing is replaced in between.
  if (renameat2(dir, szTemporary, dir, name.c_str(), RENAME_EXCHANGE) == 0) {
    EntryIdentity swapped;
    if (Identify(m_temporaryName, &swapped) == 0 && swapped.nVolume == current.nVolume &&
        swapped.nFile == current.nFile) {
      unlinkat(dir, szTemporary, 0);
      return 0;
    }
    if (renameat2(dir, szTemporary, dir, name.c_str(), RENAME_EXCHANGE) != 0) {
      // The other file keeps the temporary name and this one the path: both stay.
      return 0;
    }
    return EEXIST;
  }
  if (errno == ENOENT) return Identify(m_temporaryName, nullptr) == 0 ? ENOENT : errno;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system that cannot swap: the rename after the look.
  return renameat(dir, szTemporary, dir, name.c_str()) == 0 ? 0 : errno;
}

bool OutputFile::FolderMoved(std::string* pNow) const {
  pNow->clear();
  struct stat opened;
  struct stat atPath;
  const std::string folder = m_folderPrefix.empty() ? std::string(".") : m_folderPrefix;
  if (fstat(static_cast<int>(m_folder), &opened) != 0) return false;
  if (stat(folder.c_str(), &atPath) == 0 && atPath.st_dev == opened.st_dev &&
      atPath.st_ino == opened.st_ino) {
    return false;
  }
  // Where the opened folder is now, as the kernel names it.
  char szLink[64];
  std::snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", static_cast<int>(m_folder));
  std::string now(4096, '\0');
  const ssize_t nLength = readlink(szLink, now.data(), now.size());
  if (nLength > 0 && static_cast<size_t>(nLength) < now.size() && now[0] == '/') {
    now.resize(static_cast<size_t>(nLength));
    if (now.size() > 1) now += '/';
    *pNow = now;
  }
  return true;
}

void OutputFile::RemoveTemporary() {
  if (!m_temporaryName.empty() && m_folder >= 0) {
    unlinkat(static_cast<int>(m_folder), m_temporaryName.c_str(), 0);
  }
}

int OutputFile::OpenStandardOutput(char* szWhy, size_t nWhySize) {
  Close();
  CloseFolder();
  m_bStream = true;
  SetFinalPath("standard output");
  m_name.clear();
  m_temporary.clear();
  m_temporaryName.clear();
  if (isatty(STDOUT_FILENO)) {
    std::snprintf(szWhy, nWhySize, "standard output is a terminal; send it to a file or a pipe");
    return AVERROR(ENOTTY);
  }
  // A copy of its own: closing the recording leaves the host's standard output open.
  m_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (m_fd < 0) return Fail(errno, szWhy, nWhySize, "cannot write to %s", "standard output");
  // An empty regular file written from its start ("> out.wav") may be seeked, so the header gets
  // its final sizes; anything else (a pipe, an appended or non-empty file) is written straight on.
  struct stat entry;
  const int nFlags = fcntl(m_fd, F_GETFL);
  const bool bKnown = fstat(m_fd, &entry) == 0;
  const bool bSeekable = bKnown && S_ISREG(entry.st_mode) && entry.st_size == 0 && nFlags >= 0 &&
                         (nFlags & O_APPEND) == 0 && lseek(m_fd, 0, SEEK_CUR) == 0;
  // A pipe or a socket has a reader that may stop reading; a file or a device takes what it is
  // given.
  m_bSocket = bKnown && S_ISSOCK(entry.st_mode);
  m_bWaitable = m_bSocket || (bKnown && S_ISFIFO(entry.st_mode));
  m_bStalled = false;
  if (AllocateAvio(bSeekable) < 0) {
    Discard();
    return Fail(ENOMEM, szWhy, nWhySize, "cannot write to %s", "standard output");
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
    // Removed while it was written, with its folder: what it holds goes with the descriptor.
    struct stat entry;
    if (!m_bStream && fstat(m_fd, &entry) == 0 && entry.st_nlink == 0) m_bLost = true;
    if (close(m_fd) != 0 && nResult == 0) nResult = AVERROR(errno);
    m_fd = -1;
  }
  return nResult;
}

void OutputFile::Discard() {
  FreeAvio();
  if (m_fd >= 0) {
    close(m_fd);
    m_fd = -1;
  }
  RemoveTemporary();
  m_temporary.clear();
  m_temporaryName.clear();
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
// signal is blocked in this thread for the call, and the one the write raised is taken back. A
// socket is sent to without the signal, and without waiting for room.
ssize_t WriteToStream(int fd, const void* pData, size_t nSize, bool bSocket) {
  if (bSocket) return send(fd, pData, nSize, MSG_NOSIGNAL | MSG_DONTWAIT);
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

// The descriptor shares its blocking mode with the host's standard output, so it stays blocking:
// a poll says when there is room, and a pipe with room takes PIPE_BUF bytes without blocking.
int OutputFile::WriteStream(const uint8_t* pData, int nSize) {
  using Clock = std::chrono::steady_clock;
  const auto wait = std::chrono::milliseconds(m_nStreamWaitMs);
  auto deadline = Clock::now() + wait;
  int nDone = 0;
  while (nDone < nSize) {
    if (m_bStalled) return AVERROR(ETIMEDOUT);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    struct pollfd room = {m_fd, POLLOUT, 0};
    const int nReady = left.count() > 0 ? poll(&room, 1, static_cast<int>(left.count())) : 0;
    if (nReady < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    // Nothing taken for the whole wait; a reader that has gone is told by the write (EPIPE).
    if (nReady == 0) {
      m_bStalled = true;
      continue;
    }
    const size_t nLeft =
        std::min(static_cast<size_t>(nSize - nDone), static_cast<size_t>(PIPE_BUF));
    const ssize_t nWritten = WriteToStream(m_fd, pData + nDone, nLeft, m_bSocket);
    if (nWritten < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return AVERROR(errno);
    }
    nDone += static_cast<int>(nWritten);
    Advance(nWritten);
    deadline = Clock::now() + wait;
  }
  return nSize;
}

int OutputFile::Write(void* pOpaque, ffmpeg::WriteBuffer pData, int nSize) {
  auto* self = static_cast<OutputFile*>(pOpaque);
  if (self->m_bWaitable) return self->WriteStream(pData, nSize);
  int nDone = 0;
  while (nDone < nSize) {
    const size_t nLeft = static_cast<size_t>(nSize - nDone);
    const auto nWritten = self->m_bStream ? WriteToStream(self->m_fd, pData + nDone, nLeft, false)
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
