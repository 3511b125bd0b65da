/*
 * Writes a counting signal to a raw file, has pacat play it, stores what a capture callback
 * delivers and checks the stored samples for breaks in the count. ReadCounter works on a finished
 * vector and takes no lock; Record fills the shared Recording under its mutex.
 */
#include "counter_signal.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

namespace pelmora_test {

pid_t PlayCounter(const std::string& folder, const std::string& sink, size_t nFrames) {
  const std::string path = folder + "/counter.raw";
  std::vector<int16_t> samples(nFrames * 2);
  for (size_t i = 0; i < nFrames; ++i) {
    samples[2 * i] = samples[2 * i + 1] = static_cast<int16_t>(static_cast<uint16_t>(i + 1));
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(samples.data(), sizeof(int16_t), samples.size(), file);
  std::fclose(file);
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("pacat", "pacat", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
           "--latency-msec=200", "-d", sink.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid > 0 ? pid : 0;
}

// The guard matters because kill with pid 0 would signal the caller's whole process group. Waiting
// also reaps the child.
void EndPlayer(pid_t pid, bool bKill) {
  if (pid <= 0) return;
  if (bKill) kill(pid, SIGTERM);
  int nStatus = 0;
  waitpid(pid, &nStatus, 0);
}

Continuity ReadCounter(const std::vector<int16_t>& samples, int nChannel) {
  Continuity c;
  const size_t nFrames = samples.size() / 2;
  auto at = [&](size_t i) { return static_cast<uint16_t>(samples[2 * i + nChannel]); };
  size_t i = 0;
  while (i < nFrames && at(i) == 0) ++i;
  c.nFirst = i;
  size_t nLast = nFrames;
  while (nLast > i && at(nLast - 1) == 0) --nLast;
  c.nLast = nLast;
  if (i >= nLast) return c;
  uint16_t nPrev = at(i);
  c.nFirstValue = nPrev;
  c.nLastValue = at(nLast - 1);
  c.nCounted = 1;
  for (++i; i < nLast; ++i) {
    const auto nExpected = static_cast<uint16_t>(nPrev + 1);
    uint16_t nNow = at(i);
    // Tested before silence, since the counter itself passes through 0: after 65535 the expected
    // value wraps to 0 and counts as a frame.
    if (nNow == nExpected) {
      nPrev = nNow;
      ++c.nCounted;
      continue;
    }
    if (nNow == 0) {
      size_t nRun = 0;
      while (i + nRun < nLast && at(i + nRun) == 0) ++nRun;
      // Stays in range because the frame at nLast - 1 is not 0, so the run ends before nLast.
      const auto nAfter = at(i + nRun);
      // After 100, a run of 480 zeros followed by 581 gives 581 - 101 = 480 replaced; followed by
      // 101 it gives 0.
      c.silences.push_back({i, nRun, static_cast<uint16_t>(nAfter - nExpected)});
      i += nRun;
      nNow = nAfter;
    } else if (static_cast<int16_t>(nNow - nExpected) > 0) {
      // The signed 16-bit difference keeps the direction across the wrap: after 65534, a 2 is 3
      // ahead of the expected 65535, while a second 65534 is 1 behind and a repeat.
      ++c.nSkips;
    } else {
      ++c.nRepeats;
    }
    // Counting resumes from the value found, so one jump is counted once.
    nPrev = nNow;
    ++c.nCounted;
  }
  return c;
}

std::string Continuity::Describe() const {
  std::ostringstream out;
  out << nCounted << " counter frames (" << nFirstValue << " to " << nLastValue << ") from frame "
      << nFirst << " to " << nLast << ", " << silences.size() << " silences";
  for (size_t i = 0; i < silences.size() && i < 8; ++i) {
    out << " [at " << silences[i].nAt << ": " << silences[i].nFrames << " frames, replacing "
        << silences[i].nReplaced << "]";
  }
  out << ", " << nSkips << " skips, " << nRepeats << " repeats";
  return out.str();
}

int32_t Record(void*, void*, void*, void* pPcm, uint32_t nSize, void* pContext) {
  auto& recording = *static_cast<Recording*>(pContext);
  const auto* pSamples = static_cast<const int16_t*>(pPcm);
  size_t nBuffer = 0;
  {
    std::lock_guard<std::mutex> lock(recording.mutex);
    const size_t nCount = nSize / sizeof(int16_t);
    // A buffer that does not fit is dropped whole, yet still counted in nBuffers.
    if (recording.samples.size() + nCount <= recording.samples.capacity()) {
      recording.samples.insert(recording.samples.end(), pSamples, pSamples + nCount);
    }
    nBuffer = ++recording.nBuffers;
  }
  // Sleeps after the lock is released, so Frames and Copy do not block during the hold.
  if (nBuffer == recording.nHoldAt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(recording.nHoldMs));
  }
  return 1;
}

}  // namespace pelmora_test
