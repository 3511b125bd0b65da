#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// windows.h first.
#include "write_watch_win32.h"

namespace tessaline {

WriteWatch::WriteWatch() : m_thread([this] { Run(); }) {}

WriteWatch::~WriteWatch() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bQuit = true;
  }
  m_wake.notify_one();
  m_thread.join();
  if (m_hWriter != nullptr) CloseHandle(m_hWriter);
}

void WriteWatch::Arm(int32_t nWaitMs) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const DWORD nId = GetCurrentThreadId();
  if (m_hWriter == nullptr || m_nWriterId != nId) {
    if (m_hWriter != nullptr) CloseHandle(m_hWriter);
    HANDLE hThread = nullptr;
    // THREAD_TERMINATE is the access CancelSynchronousIo needs.
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &hThread,
                         THREAD_TERMINATE, FALSE, 0)) {
      hThread = nullptr;
    }
    m_hWriter = hThread;
    m_nWriterId = nId;
  }
  m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nWaitMs);
  m_bArmed = true;
  m_bCancelled = false;
  // A watch that waits for an earlier deadline wakes then and looks at this one: only an idle
  // watch is woken, so a stream of short writes costs no switch to it.
  if (m_bIdle) m_wake.notify_one();
}

bool WriteWatch::Disarm() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bArmed = false;
  return m_bCancelled;
}

void WriteWatch::Run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_bQuit) {
    if (!m_bArmed) {
      m_bIdle = true;
      m_wake.wait(lock);
      m_bIdle = false;
      continue;
    }
    if (std::chrono::steady_clock::now() < m_deadline) {
      m_wake.wait_until(lock, m_deadline);
      continue;
    }
    // The time is up and the write has not returned. The cancel may come before the writer has
    // entered the call, and then finds nothing to cancel: it is repeated until Disarm.
    m_bCancelled = true;
    if (m_hWriter != nullptr) CancelSynchronousIo(m_hWriter);
    m_wake.wait_for(lock, std::chrono::milliseconds(20));
  }
}

}  // namespace tessaline
