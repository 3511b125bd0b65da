// corvexa-rec run in a child process: its arguments, environment, limits and terminal, its
// output and how it ended.
#ifndef CORVEXA_TESTS_CORVEXA_REC_CHILD_PROCESS_H
#define CORVEXA_TESTS_CORVEXA_REC_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace corvexa_rec_test {

struct ChildSetup {
  std::vector<std::string> arguments;                            // after the program's path
  std::vector<std::pair<std::string, std::string>> environment;  // set; an empty value unsets
  long long nFileSizeLimit = -1;  // RLIMIT_FSIZE in bytes; -1: unchanged
  int nTerminalColumns = 0;       // > 0: standard output and error are a pseudo-terminal
  // Standard output goes into a pipe of its own (ChildResult::standardOutput), with a terminal
  // or without.
  bool bOutputApart = false;
  // Standard output goes into a pipe that is never read, as into a reader that stopped reading.
  bool bOutputUnread = false;
};

struct ChildResult {
  int nExit = -1;              // the exit status, -1 when killed by a signal
  int nSignal = 0;             // the signal that killed it
  std::string output;          // standard output and error together; error alone with bOutputApart
  std::string standardOutput;  // with bOutputApart
};

class Child {
 public:
  explicit Child(const ChildSetup& setup);
  ~Child();  // kills a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads output until it holds text (true) or the child ends or the time is up (false).
  bool WaitFor(const std::string& text, std::chrono::seconds timeout);
  void Signal(int nSignal);
  void Resize(int nColumns);
  // Reads the rest of the output and waits for the end, killing the child after the timeout.
  ChildResult Finish(std::chrono::seconds timeout);
  const std::string& Output() const { return m_output; }

 private:
  bool ReadSome(int nTimeoutMs);  // false at the end of the output
  pid_t m_pid = -1;
  int m_fd = -1;
  int m_outputFd = -1;  // standard output apart
  int m_unreadFd = -1;  // standard output unread
  std::string m_output;
  std::string m_standardOutput;
};

// Runs corvexa-rec to its end (at most two minutes).
ChildResult RunRecorder(const ChildSetup& setup);
ChildResult RunRecorder(const std::vector<std::string>& arguments);

}  // namespace corvexa_rec_test

#endif
