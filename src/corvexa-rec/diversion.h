// What the process writes to its standard output or standard error, taken through a pipe and
// handed over on a thread of its own: the libraries' lines become JSON, the stream's bytes are
// counted.
#ifndef CORVEXA_REC_DIVERSION_H
#define CORVEXA_REC_DIVERSION_H

#include <cstddef>
#include <functional>
#include <thread>

namespace corvexa_rec {

class Diversion {
 public:
  using Handler = std::function<void(const char* pBytes, size_t nSize)>;
  Diversion() = default;
  Diversion(const Diversion&) = delete;
  Diversion& operator=(const Diversion&) = delete;
  ~Diversion() { Finish(); }

  // nFd (1 or 2) writes into the pipe from here on; onBytes gets what is read from it, on the
  // diversion's thread. False when the pipe cannot be made (nFd is left as it was).
  bool Start(int nFd, Handler onBytes);
  // Where nFd wrote before; -1 when not diverted.
  int Original() const { return m_nOriginal; }
  // Puts nFd back and returns once everything written before has been handed over.
  void Finish();

 private:
  int m_nFd = -1;
  int m_nOriginal = -1;
  int m_nRead = -1;
  std::thread m_reader;
};

}  // namespace corvexa_rec

#endif
