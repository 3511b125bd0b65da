// Two simulated capture devices on clocks of their own, clicking at the same instants of the wall
// clock, and the capture around them that takes the first stream as it is and the second through
// a drift corrector.
#ifndef DRIFT_TEST_DRIFT_FIXTURE_H
#define DRIFT_TEST_DRIFT_FIXTURE_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "drift_corrector.h"

namespace drift_test {

struct Device {
  double fRate;      // frames per wall-clock second
  size_t nFragment;  // frames handed over at a time
  double fJitterMs;  // a fragment arrives up to this much after it was complete
  // From fStepAt wall-clock seconds on, every fragment arrives fStepMs later than before (a
  // stream that moved to another device or driver, whose frames now take longer to reach us);
  // a negative step arrives that much sooner, the fragments before it being that much late.
  double fStepAt = 0;
  double fStepMs = 0;
};

struct Recording {
  std::vector<int16_t> left;   // the first stream's left channel, as taken
  std::vector<int16_t> right;  // the second stream's left channel, through the corrector
  std::vector<int16_t> taken;  // the second stream's left channel, as the corrector took it
  size_t nShortPulls = 0;      // buffers the corrector had to end with silence
};

class Simulation {
 public:
  Simulation(Device first, Device second, uint32_t nSeed);
  // Records fSeconds of the first stream's buffers of nBufferFrames; without bSteer the
  // corrector is never told where the streams stand and keeps the ratio 1.
  Recording Run(pelmora::DriftCorrector& corrector, size_t nBufferFrames, double fSeconds,
                bool bSteer);

 private:
  struct Stream {
    Device device;
    std::vector<int16_t> frames;  // arrived, stereo; frames before nRead are taken
    size_t nRead = 0;
    uint64_t nFragments = 0;  // arrived so far
    double fArrival = 0;      // wall time the last fragment arrived
    double fNextArrival = 0;
    size_t Available() const { return frames.size() / 2 - nRead; }
  };
  void Arrive(Stream& stream);
  void ScheduleNext(Stream& stream);

  Stream m_first, m_second;
  std::mt19937 m_random;
};

// The signal of the clicks at a wall-clock instant, in seconds from the start: the same for
// every device, whatever its clock.
int16_t SignalAt(double fWallSeconds);
// The clicks made before fWallSeconds.
size_t ClicksBefore(double fWallSeconds);

// The sub-sample positions, in frames, of the clicks in a mono signal.
std::vector<double> FindClicks(const std::vector<int16_t>& mono, int32_t nRate);

}  // namespace drift_test

#endif
