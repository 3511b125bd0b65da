/*
 * Runs the recorder program as a child process, on a pipe or a pseudo-terminal, and gathers what
 * it prints. The constructor forks and keeps the parent's read ends; ReadSome moves available
 * bytes into the output strings, and both WaitFor and Finish are loops around it. Finish also
 * reaps the child and reports how it ended, while the destructor kills and reaps one that is still
 * held.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace corvexa_rec_test {
namespace {

[[noreturn]] void Exec(const ChildSetup& setup) {
  // The user's own settings file never reaches a test; a test that wants one names its folder.
  setenv("XDG_CONFIG_HOME", "/nonexistent", 1);
  // Applied after the default above, so a test's own entry for the same name wins. An empty value
  // removes the variable instead of setting it to nothing.
  for (const auto& [name, value] : setup.environment) {
    if (value.empty()) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  if (setup.nFileSizeLimit >= 0) {
    const rlimit limit{static_cast<rlim_t>(setup.nFileSizeLimit),
                       static_cast<rlim_t>(setup.nFileSizeLimit)};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  std::vector<char*> argv;
  std::string program = CORVEXA_REC_PATH;
  argv.push_back(program.data());
  // execv takes pointers to mutable characters, so the strings are copied; they must outlive argv,
  // which only points into them.
  std::vector<std::string> arguments = setup.arguments;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  // Reached only when execv fails. _exit skips the exit handlers and stream buffers inherited from
  // the parent process.
  _exit(127);
}

}  // namespace

Child::Child(const ChildSetup& setup) {
  int outputFds[2] = {-1, -1};
  if ((setup.bOutputApart || setup.bOutputUnread) && pipe(outputFds) != 0) return;
  // In the child: standard output into its own pipe.
  auto outputApart = [&outputFds] {
    // Without a separate pipe, standard output stays where the terminal or the shared pipe put it.
    if (outputFds[1] < 0) return;
    dup2(outputFds[1], STDOUT_FILENO);
    close(outputFds[0]);
    close(outputFds[1]);
  };
  if (setup.nTerminalColumns > 0) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(setup.nTerminalColumns);
    size.ws_row = 24;
    m_pid = forkpty(&m_fd, nullptr, nullptr, &size);
    if (m_pid == 0) {
      outputApart();
      Exec(setup);
    }
  } else {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(pipeFds[1], STDOUT_FILENO);
      dup2(pipeFds[1], STDERR_FILENO);
      close(pipeFds[0]);
      close(pipeFds[1]);
      // Must follow the dup2 calls above: it replaces standard output alone and leaves standard
      // error on the shared pipe.
      outputApart();
      Exec(setup);
    }
    // While the parent held a write end, its reads would never see the end of the pipe, even after
    // the child exits.
    close(pipeFds[1]);
    m_fd = pipeFds[0];
  }
  if (outputFds[1] >= 0) {
    // The read end is kept open even when nobody reads it, so the child's writes fill the pipe and
    // block rather than fail for lack of a reader.
    close(outputFds[1]);
    (setup.bOutputUnread ? m_unreadFd : m_outputFd) = outputFds[0];
  }
}

Child::~Child() {
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    // Reaps the killed child, which would otherwise remain a zombie.
    waitpid(m_pid, nullptr, 0);
  }
  if (m_fd >= 0) close(m_fd);
  if (m_outputFd >= 0) close(m_outputFd);
  if (m_unreadFd >= 0) close(m_unreadFd);
}

// Waits once for data and does at most one read per stream. False means that both streams are
// closed; a timeout still returns true, so callers keep their own deadline.
bool Child::ReadSome(int nTimeoutMs) {
  pollfd pollers[2] = {{m_fd, POLLIN, 0}, {m_outputFd, POLLIN, 0}};
  // One closed stream is fine, because poll ignores negative descriptors.
  if (m_fd < 0 && m_outputFd < 0) return false;
  if (poll(pollers, 2, nTimeoutMs) <= 0) return true;
  char buffer[4096];
  // Each pipe until its end; a pseudo-terminal answers EIO once the child has gone.
  const std::pair<int*, std::string*> streams[] = {{&m_fd, &m_output},
                                                   {&m_outputFd, &m_standardOutput}};
  for (size_t i = 0; i < 2; ++i) {
    if (pollers[i].fd < 0 || pollers[i].revents == 0) continue;
    const ssize_t nRead = read(*streams[i].first, buffer, sizeof(buffer));
    if (nRead <= 0) {
      close(*streams[i].first);
      *streams[i].first = -1;
    } else {
      streams[i].second->append(buffer, static_cast<size_t>(nRead));
    }
  }
  return m_fd >= 0 || m_outputFd >= 0;
}

// Searches everything gathered in m_output since the start, so text that arrived earlier matches
// at once. Separately piped standard output is not searched.
bool Child::WaitFor(const std::string& text, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (m_output.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end || !ReadSome(100)) {
      return m_output.find(text) != std::string::npos;
    }
  }
  return true;
}

void Child::Signal(int nSignal) {
  if (m_pid > 0) kill(m_pid, nSignal);
}

void Child::Resize(int nColumns) {
  winsize size{};
  size.ws_col = static_cast<unsigned short>(nColumns);
  size.ws_row = 24;
  ioctl(m_fd, TIOCSWINSZ, &size);
}

// First reads until the streams end or time runs out, then waits for the exit. Both phases share
// one deadline.
ChildResult Child::Finish(std::chrono::seconds timeout) {
  ChildResult result;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end && ReadSome(100)) {
  }
  if (m_pid <= 0) return result;
  int nStatus = 0;
  while (waitpid(m_pid, &nStatus, WNOHANG) == 0) {
    // Past the deadline the child is killed, and the loop goes on until waitpid has collected it.
    if (std::chrono::steady_clock::now() >= end) kill(m_pid, SIGKILL);
    // Keeps draining, so a child blocked on a full pipe can go on and exit.
    ReadSome(100);
  }
  // The number may be reused after reaping, so Signal and the destructor must no longer send to
  // it.
  m_pid = -1;
  // A child killed at the deadline gives nExit -1 and nSignal 9; a normal exit gives its code and
  // nSignal 0.
  result.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
  result.nSignal = WIFSIGNALED(nStatus) ? WTERMSIG(nStatus) : 0;
  result.output = m_output;
  result.standardOutput = m_standardOutput;
  return result;
}

ChildResult RunRecorder(const ChildSetup& setup) {
  Child child(setup);
  return child.Finish(std::chrono::seconds(120));
}

ChildResult RunRecorder(const std::vector<std::string>& arguments) {
  ChildSetup setup;
  setup.arguments = arguments;
  return RunRecorder(setup);
}

}  // namespace corvexa_rec_test
