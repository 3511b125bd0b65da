// A counter signal for the continuity tests: frame i of what is played holds (i + 1) mod 65536 in
// both channels, so that every gap, repeat and skip in what was recorded is found to the sample.
#ifndef CORVEXA_TESTS_PELMORA_COUNTER_SIGNAL_H
#define CORVEXA_TESTS_PELMORA_COUNTER_SIGNAL_H

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace pelmora_test {

// Plays nFrames frames of the counter into a sink (48000 Hz, stereo) with pacat, from a raw file
// written into folder; answers the player's process id, or 0 when it cannot start.
pid_t PlayCounter(const std::string& folder, const std::string& sink, size_t nFrames);
// Waits for a player to end (killed when bKill).
void EndPlayer(pid_t pid, bool bKill);

// What a recorded channel holds of the counter, between its first and its last counter frame.
struct Continuity {
  size_t nFirst = 0;    // the index of the first counter frame; the frames before are silence
  size_t nLast = 0;     // one past the last counter frame
  size_t nCounted = 0;  // counter frames recorded
  uint16_t nFirstValue = 0, nLastValue = 0;  // the counter's first and last values recorded
  // Runs of silence inside, each as (where, its frames, the counter frames it replaced, modulo
  // the counter's 65536: 0 when the counter went on after it as if it had not been there).
  struct Silence {
    size_t nAt, nFrames;
    int64_t nReplaced;
  };
  std::vector<Silence> silences;
  size_t nSkips = 0;    // jumps of the counter without silence between
  size_t nRepeats = 0;  // steps back
  bool Clean() const { return silences.empty() && nSkips == 0 && nRepeats == 0; }
  std::string Describe() const;
};

// samples: interleaved stereo; nChannel: 0 left, 1 right.
Continuity ReadCounter(const std::vector<int16_t>& samples, int nChannel);

// A capture callback's store: every buffer appended, up to a capacity reserved beforehand, so the
// callback allocates nothing.
struct Recording {
  explicit Recording(size_t nFrames) { samples.reserve(nFrames * 2); }
  std::mutex mutex;
  std::vector<int16_t> samples;
  size_t nBuffers = 0;
  // Held once, for a while, at this buffer (0: never).
  size_t nHoldAt = 0;
  int nHoldMs = 0;
  size_t Frames() {
    std::lock_guard<std::mutex> lock(mutex);
    return samples.size() / 2;
  }
  std::vector<int16_t> Copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return samples;
  }
};
int32_t Record(void*, void*, void*, void* pPcm, uint32_t nSize, void* pContext);

}  // namespace pelmora_test

#endif
