/*
 * Plays the part of an audio capture library in tests: the pmc functions answer with scripted
 * results, and one worker thread hands test-made PCM to the registered callback. A test fills in
 * the script, the code under test starts a capture, and delivered buffers pass through a queue to
 * CaptureLoop. Both sides share one CaptureState, whose mutex guards the queue and whose single
 * condition variable signals new buffers, finished callbacks and stops. Deliveries are refused
 * unless a capture is running.
 */
#include "doubles/fake_capture.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "doubles/journal.h"
#include "outside/pelmora_contract.h"
#include "system/utf8.h"

namespace doubles {
namespace {

struct CaptureState {
  std::mutex mutex;
  std::condition_variable changed;
  CaptureScript script;
  std::wstring settingsPath;
  PelmoraCallback pCallback = nullptr;
  void* pContext = nullptr;
  int32_t nBufferMs = 0;
  std::thread thread;
  std::thread::id threadId;
  bool bRunning = false;  // deliveries accepted
  bool bBusy = false;     // a callback is running
  std::deque<std::vector<int16_t>> queue;
  // Running totals that carry over from one capture to the next; a buffer is done once nHandled
  // reaches the value nQueued had when it was added.
  uint64_t nQueued = 0;
  uint64_t nHandled = 0;
};

CaptureState& State() {
  static CaptureState state;
  return state;
}

void CaptureLoop() {
  CaptureState& s = State();
  std::unique_lock<std::mutex> lock(s.mutex);
  while (true) {
    s.changed.wait(lock, [&] { return !s.bRunning || !s.queue.empty(); });
    // Tested before the queue is touched, so a stop wins over buffers still waiting.
    if (!s.bRunning) break;
    std::vector<int16_t> buffer = std::move(s.queue.front());
    s.queue.pop_front();
    s.bBusy = true;
    PelmoraCallback pCallback = s.pCallback;
    void* pContext = s.pContext;
    lock.unlock();
    // The mutex is released here because the callback may itself call pmcEndRecord or
    // DeliverAsync, which lock it. The length is passed in bytes: 960 samples give 1920.
    pCallback(nullptr, nullptr, nullptr, buffer.data(),
              static_cast<uint32_t>(buffer.size() * sizeof(int16_t)), pContext);
    lock.lock();
    s.bBusy = false;
    ++s.nHandled;
    s.changed.notify_all();
  }
  // Buffers still queued are dropped, as a capture that ended delivers nothing more.
  s.nHandled += s.queue.size();
  s.queue.clear();
  // Wakes waiters whose buffers were dropped. With nQueued 5 and nHandled 3, the two dropped
  // buffers bring nHandled to 5, so Deliver and WaitIdle return instead of hanging.
  s.changed.notify_all();
}

// Joins a capture thread that was stopped from inside its own callback.
void JoinFinished(std::unique_lock<std::mutex>& lock) {
  CaptureState& s = State();
  if (!s.thread.joinable() || s.thread.get_id() == std::this_thread::get_id()) return;
  // Moving the handle out under the lock leaves s.thread empty, so no second caller joins it and a
  // new thread can be assigned. The lock must be dropped before the join, since the loop needs it
  // to finish.
  std::thread finished = std::move(s.thread);
  lock.unlock();
  finished.join();
  lock.lock();
}

}  // namespace

// Stops through pmcEndRecord, so that call is journaled even if nothing was running.
void FakeCapture::Reset() {
  pmcEndRecord();
  CaptureState& s = State();
  std::unique_lock<std::mutex> lock(s.mutex);
  JoinFinished(lock);
  s.script = CaptureScript();
  s.settingsPath.clear();
  s.pCallback = nullptr;
  s.pContext = nullptr;
}

CaptureScript& FakeCapture::Script() {
  return State().script;
}

bool FakeCapture::DeliverAsync(std::vector<int16_t> pcm) {
  CaptureState& s = State();
  const std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.bRunning) return false;
  s.queue.push_back(std::move(pcm));
  ++s.nQueued;
  s.changed.notify_all();
  return true;
}

// Blocks until the buffer's callback has returned or a stop has dropped it; true therefore means
// accepted, not necessarily heard. Must not be called from the callback, which would wait for
// itself.
bool FakeCapture::Deliver(std::vector<int16_t> pcm) {
  CaptureState& s = State();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (!s.bRunning) return false;
  s.queue.push_back(std::move(pcm));
  const uint64_t nTicket = ++s.nQueued;
  s.changed.notify_all();
  s.changed.wait(lock, [&] { return s.nHandled >= nTicket; });
  return true;
}

void FakeCapture::WaitIdle() {
  CaptureState& s = State();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.changed.wait(lock, [&] { return s.nHandled >= s.nQueued; });
}

bool FakeCapture::Running() {
  const std::lock_guard<std::mutex> lock(State().mutex);
  return State().bRunning;
}

void* FakeCapture::Context() {
  const std::lock_guard<std::mutex> lock(State().mutex);
  return State().pContext;
}

std::wstring FakeCapture::SettingsPath() {
  const std::lock_guard<std::mutex> lock(State().mutex);
  return State().settingsPath;
}

int32_t FakeCapture::BufferMs() {
  const std::lock_guard<std::mutex> lock(State().mutex);
  return State().nBufferMs;
}

// Interleaves the channels: 2 frames with left 5 and right 7 give 5, 7, 5, 7.
std::vector<int16_t> StereoBuffer(size_t nFrames, int16_t nLeft, int16_t nRight) {
  std::vector<int16_t> pcm(nFrames * 2);
  for (size_t i = 0; i < nFrames; ++i) {
    pcm[2 * i] = nLeft;
    pcm[2 * i + 1] = nRight;
  }
  return pcm;
}

}  // namespace doubles

using doubles::JoinFinished;
using doubles::State;

extern "C" {

int32_t pmcInitSetting(const wchar_t* szPath) {
  doubles::JournalCall("pmcInitSetting " + corvexa::platform::WideToUtf8(szPath));
  const std::lock_guard<std::mutex> lock(State().mutex);
  State().settingsPath = szPath != nullptr ? szPath : L"";
  return State().script.nInitSettingResult;
}

int32_t pmcSetFormat(uint16_t nChannels, int32_t nSampleRate, int32_t nBitsPerSample) {
  doubles::JournalCall("pmcSetFormat " + std::to_string(nChannels) + " " +
                       std::to_string(nSampleRate) + " " + std::to_string(nBitsPerSample));
  return State().script.nSetFormatResult;
}

// A query, like pmcIsFinished: not journaled.
int32_t pmcIsLive(void) {
  return State().script.nLive;
}

int32_t pmcGetOption(void) {
  doubles::JournalCall("pmcGetOption");
  return State().script.nOption;
}

int32_t pmcBeginRecord(int32_t nBufferMs, PelmoraCallback pCallback, void* pContext) {
  doubles::JournalCall("pmcBeginRecord " + std::to_string(nBufferMs));
  auto& s = State();
  // Runs before the mutex is taken, so the hook can call FakeCapture methods that lock it.
  if (s.script.beforeBeginRecord) s.script.beforeBeginRecord();
  std::unique_lock<std::mutex> lock(s.mutex);
  // A scripted 0 refuses the start: no callback is stored and no thread is created.
  if (s.script.nBeginRecordResult == 0) return 0;
  JoinFinished(lock);
  s.pCallback = pCallback;
  s.pContext = pContext;
  s.nBufferMs = nBufferMs;
  s.bRunning = true;
  // The new thread blocks on the mutex held here, so threadId is set before any callback can run.
  s.thread = std::thread(doubles::CaptureLoop);
  s.threadId = s.thread.get_id();
  return s.script.nBeginRecordResult;
}

int32_t pmcEndRecord(void) {
  doubles::JournalCall("pmcEndRecord");
  auto& s = State();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.bRunning = false;
  s.changed.notify_all();
  // Inside the callback: only stop further deliveries; the thread is joined later.
  if (std::this_thread::get_id() == s.threadId) return 1;
  JoinFinished(lock);
  return 1;
}

// The extensions are not journaled: the engine's sequences are told by the contract's calls.
int32_t pmcSetSetting(const char* szKey, const char*) {
  return szKey != nullptr ? 1 : 0;
}

int32_t pmcGetLastError(char* szBuffer, int32_t nSize) {
  // Leaves an empty, terminated string when there is room for one.
  if (szBuffer != nullptr && nSize > 0) szBuffer[0] = '\0';
  return 0;
}

int32_t pmcSetReportCallback(PelmoraReportCallback, void*) {
  return 1;
}

}  // extern "C"
