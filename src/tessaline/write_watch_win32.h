// A watch over the writes to a pipe on Windows, whose writes block until the reader takes the
// bytes and which takes no overlapped writes when it is anonymous: a write that is still waiting
// once its time is up is cancelled (CancelSynchronousIo) from the watch's own thread, and fails
// with ERROR_OPERATION_ABORTED.
#ifndef TESSALINE_WRITE_WATCH_WIN32_H
#define TESSALINE_WRITE_WATCH_WIN32_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tessaline {

class WriteWatch {
 public:
  WriteWatch();
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;
  ~WriteWatch();

  // The calling thread's next write is cancelled once nWaitMs have passed without Disarm.
  void Arm(int32_t nWaitMs);
  // The write has returned; whether the watch cancelled it (it may have completed all the same).
  bool Disarm();

 private:
  void Run();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::thread m_thread;
  void* m_hWriter = nullptr;  // a handle of the armed thread, kept while it stays the same
  uint32_t m_nWriterId = 0;
  std::chrono::steady_clock::time_point m_deadline;
  bool m_bArmed = false;
  bool m_bIdle = false;  // the watch waits for an Arm, with no deadline
  bool m_bCancelled = false;
  bool m_bQuit = false;
};

}  // namespace tessaline

#endif
