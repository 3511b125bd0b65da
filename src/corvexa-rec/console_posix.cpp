/*
 * Implements the console interface with POSIX calls. Signal handlers and other threads reach the
 * main thread through one shared non-blocking pipe, which OpenWakeUp has to create before WakeUp
 * or WaitForWakeUp can work. Output can be diverted into a second kind of pipe, read back and
 * passed on to the saved descriptor, with RestoreDescriptor ending that stream. The file questions
 * go straight to the system, and most faults come back as its error text, an empty string meaning
 * none.
 */
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console.h"

namespace corvexa_rec {
namespace {

// A byte into a pipe that the main thread polls: write() is safe in a signal handler.
int g_wakePipe[2] = {-1, -1};

}  // namespace

bool OpenWakeUp() {
  // O_NONBLOCK matters at both ends: a handler writing to a full pipe returns at once, and the
  // draining loop stops when the pipe is empty.
  return pipe2(g_wakePipe, O_NONBLOCK | O_CLOEXEC) == 0;
}

void WakeUp() {
  const char byte = 1;
  // Full: the main thread has a wake-up waiting already.
  [[maybe_unused]] const ssize_t nWritten = write(g_wakePipe[1], &byte, 1);
}

void WaitForWakeUp(int nMaxMs) {
  // With zero or less there is no sleep, only the draining below.
  if (nMaxMs > 0) {
    pollfd wake{g_wakePipe[0], POLLIN, 0};
    poll(&wake, 1, nMaxMs);
  }
  char bytes[64];
  // Many wake-ups collapse into one: 70 waiting bytes go in reads of 64 and 6, and the next read
  // fails with EAGAIN and ends the loop.
  while (read(g_wakePipe[0], bytes, sizeof(bytes)) > 0) {
  }
}

void OnStopRequest(void (*pHandler)(int nWhy)) {
  struct sigaction action {};
  action.sa_handler = pHandler;
  sigemptyset(&action.sa_mask);
  for (const int nSignal : {SIGINT, SIGTERM, SIGHUP}) sigaction(nSignal, &action, nullptr);
  // Ignored, the signal no longer kills the process, and the write over the limit fails with EFBIG
  // instead.
  signal(SIGXFSZ, SIG_IGN);
}

const char* StopRequestName(int nWhy) {
  switch (nWhy) {
    case SIGINT:
      return "Ctrl-C (SIGINT)";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP (the terminal closed)";
    default:
      return "a signal";
  }
}

void OnTerminalResize(void (*pHandler)(int)) {
  struct sigaction resize {};
  resize.sa_handler = pHandler;
  sigemptyset(&resize.sa_mask);
  // Lets a restartable call such as read() carry on after a resize rather than fail with EINTR.
  resize.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &resize, nullptr);
}

bool IsTerminal(std::FILE* pStream) {
  return isatty(fileno(pStream)) != 0;
}

int TerminalWidth(std::FILE* pStream) {
  winsize size{};
  if (ioctl(fileno(pStream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

int DivertDescriptor(int nFd, int* pOriginal) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  // The copy is taken before dup2 replaces nFd, and numbered from 3 up so that it cannot land on a
  // standard stream that happens to be closed.
  const int nOriginal = fcntl(nFd, F_DUPFD_CLOEXEC, 3);
  if (nOriginal < 0 || dup2(pipeFds[1], nFd) < 0) {
    if (nOriginal >= 0) close(nOriginal);
    close(pipeFds[0]);
    close(pipeFds[1]);
    return -1;
  }
  // nFd is now this process's write end; a second one left open would keep the reader from ever
  // seeing the end.
  close(pipeFds[1]);
  *pOriginal = nOriginal;
  return pipeFds[0];
}

void RestoreDescriptor(int nFd, int nOriginal) {
  dup2(nOriginal, nFd);
}

long ReadDescriptor(int nFd, char* pBuffer, size_t nSize) {
  for (;;) {
    const ssize_t nRead = read(nFd, pBuffer, nSize);
    if (nRead >= 0 || errno != EINTR) return static_cast<long>(nRead);
  }
}

bool WriteDescriptor(int nFd, const char* pBytes, size_t nSize) {
  while (nSize > 0) {
    const ssize_t nWritten = write(nFd, pBytes, nSize);
    if (nWritten < 0 && errno == EINTR) continue;
    if (nWritten <= 0) return false;
    pBytes += nWritten;
    nSize -= static_cast<size_t>(nWritten);
  }
  return true;
}

long WriteSomeWithin(int nFd, const char* pBytes, size_t nSize, int nWaitMs) {
  // Blocking as the shell made it: a pipe that polls ready takes PIPE_BUF bytes without waiting.
  struct pollfd room = {nFd, POLLOUT, 0};
  const int nReady = poll(&room, 1, nWaitMs);
  // An interrupted wait counts as nothing taken, so the caller may try again.
  if (nReady < 0) return errno == EINTR ? 0 : -1;
  if (nReady == 0) return 0;
  // At most one PIPE_BUF goes per call: with 4096, a request for 10000 bytes returns 4096 at most,
  // and the caller keeps the rest.
  const ssize_t nWritten = write(nFd, pBytes, std::min(nSize, static_cast<size_t>(PIPE_BUF)));
  if (nWritten < 0) return errno == EINTR || errno == EAGAIN ? 0 : -1;
  return static_cast<long>(nWritten);
}

void CloseDescriptor(int nFd) {
  close(nFd);
}

bool NameTaken(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a dangling one counts as taken, while Probe reports it as not
  // existing.
  return lstat(path.c_str(), &info) == 0;
}

std::string Probe(const std::string& path, bool* pExists, bool* pRegular) {
  struct stat info {};
  *pExists = stat(path.c_str(), &info) == 0;
  *pRegular = *pExists && S_ISREG(info.st_mode);
  // ENOENT is a plain answer, not a fault.
  if (!*pExists && errno != ENOENT) return path + ": " + std::strerror(errno);
  return {};
}

std::string FolderFault(const std::string& folder) {
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return std::strerror(ENOTDIR);
  if (access(folder.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return {};
}

bool SameFile(const std::string& first, const std::string& second) {
  struct stat a {
  }, b{};
  // Device and inode together identify a file, so hard and symbolic links match; a name that
  // cannot be looked up matches nothing.
  return stat(first.c_str(), &a) == 0 && stat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

long long FileBytes(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

std::string ReadRegularFile(const std::string& path, size_t nMaxBytes, std::string* pText,
                            bool* pExists) {
  pText->clear();
  // Opening a FIFO without O_NONBLOCK waits for a writer; a device may never end.
  const int nFd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  *pExists = nFd >= 0 || errno != ENOENT;
  if (nFd < 0) return std::strerror(errno);
  struct stat info {};
  std::string fault;
  // Asks about the open descriptor, not the name, so the file checked is the one read even if the
  // name is replaced meanwhile.
  if (fstat(nFd, &info) != 0) {
    fault = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    fault = S_ISDIR(info.st_mode) ? "a folder, not a file" : "not a regular file";
  } else {
    char buffer[4096];
    for (ssize_t nRead; fault.empty() && (nRead = read(nFd, buffer, sizeof(buffer))) != 0;) {
      if (nRead < 0) {
        if (errno != EINTR) fault = std::strerror(errno);
      } else if (pText->size() + static_cast<size_t>(nRead) > nMaxBytes) {
        // Checked before appending: with a limit of 5000, reads of 4096 and 904 fit, but 4096 and
        // 905 end here.
        fault = "larger than " + std::to_string(nMaxBytes) + " bytes";
      } else {
        pText->append(buffer, static_cast<size_t>(nRead));
      }
    }
  }
  close(nFd);
  // A failed read leaves no partial text behind.
  if (!fault.empty()) pText->clear();
  return fault;
}

// $XDG_CONFIG_HOME/corvexa/corvexa-rec.ini, or ~/.config/corvexa/corvexa-rec.ini without
// XDG_CONFIG_HOME.
std::string SettingsPath() {
  const char* szConfig = std::getenv("XDG_CONFIG_HOME");
  // A relative path is passed over in favour of HOME.
  if (szConfig != nullptr && szConfig[0] == '/')
    return std::string(szConfig) + "/corvexa/corvexa-rec.ini";
  const char* szHome = std::getenv("HOME");
  if (szHome != nullptr && szHome[0] != '\0')
    return std::string(szHome) + "/.config/corvexa/corvexa-rec.ini";
  return {};
}

const char* SettingsPlace() {
  return "$XDG_CONFIG_HOME/corvexa/corvexa-rec.ini";
}

const char* SettingsFallbackPlace() {
  return "~/.config/corvexa/corvexa-rec.ini";
}

std::tm LocalTime(std::time_t tNow) {
  std::tm local{};
  localtime_r(&tNow, &local);
  return local;
}

void SetEnvironment(const char* szName, const std::string& value, bool bReplace) {
  setenv(szName, value.c_str(), bReplace ? 1 : 0);
}

}  // namespace corvexa_rec
