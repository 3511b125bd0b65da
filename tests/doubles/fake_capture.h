// A double of the capture library: it keeps the callback and context of pmcBeginRecord and lets
// a test deliver buffers from a real capture thread of its own.
#ifndef CORVEXA_TESTS_DOUBLES_FAKE_CAPTURE_H
#define CORVEXA_TESTS_DOUBLES_FAKE_CAPTURE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace doubles {

struct CaptureScript {
  int32_t nInitSettingResult = 1;
  int32_t nSetFormatResult = 1;
  int32_t nOption = 3;
  int32_t nBeginRecordResult = 1;
  // What pmcIsLive answers: 1 a live capture, 0 a source that waits for the callback.
  int32_t nLive = 1;
  // Runs inside pmcBeginRecord before it answers, on the caller's thread: lets a test hold a
  // Start at that point.
  std::function<void()> beforeBeginRecord;
};

class FakeCapture {
 public:
  // Ends a capture still running and restores the default answers.
  static void Reset();
  // The answers of the next calls; set them on the test's thread before the calls.
  static CaptureScript& Script();

  // Runs the callback with this buffer on the capture thread and waits until it returned; false
  // when no capture runs or deliveries were stopped.
  static bool Deliver(std::vector<int16_t> pcm);
  // Queues a buffer without waiting; WaitIdle waits until every queued buffer was handled.
  static bool DeliverAsync(std::vector<int16_t> pcm);
  static void WaitIdle();

  static bool Running();
  static void* Context();
  static std::wstring SettingsPath();
  static int32_t BufferMs();
};

// A buffer of nFrames stereo frames, every left sample nLeft and every right sample nRight.
std::vector<int16_t> StereoBuffer(size_t nFrames, int16_t nLeft, int16_t nRight);

}  // namespace doubles

#endif
