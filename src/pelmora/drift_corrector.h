// Keeps a second stream on the clock of the first. Two devices each run on a crystal of their
// own, a hundred or so parts per million apart: the microphone (the second stream of option 3)
// gives a little more or a little less than the system sound (the first) in the same time, and
// taken buffer for buffer the two drift apart without bound. The corrector measures that drift,
// and once it is sure of it resamples the second stream by a ratio close to 1 that takes out
// what the second clock made beyond the first: nothing is cut or repeated, and the second
// stream's pitch moves by the clocks' difference, far below what anyone hears.
//
// The drift is the slope of a line fitted through what the second device produced beyond the
// first, buffer by buffer. The counts jitter by the fragments' lateness, and they step when a
// stream begins to reach us later or sooner (a device that stopped and went on, a sink made anew
// on a driver of its own): a step is taken as the new distance, never as drift. Two devices on
// one clock show no slope beyond their jitter, and their frames pass untouched, sample for
// sample; once the slope is beyond what the jitter explains, the resampler takes over seamlessly.
//
// The resampler is libswresample's, with its compensation: an adjustable rate to a fraction of a
// part per million, its filter state carried across every change.
//
// Thread: one thread (the capture thread) calls everything after Create; Pull and Steer
// allocate nothing.
#ifndef PELMORA_DRIFT_CORRECTOR_H
#define PELMORA_DRIFT_CORRECTOR_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct SwrContext;

namespace pelmora {

class DriftCorrector {
 public:
  // Moves up to nFrames stereo frames of the second stream into pTo; answers the frames moved.
  using Reader = size_t (*)(void* pUser, int16_t* pTo, size_t nFrames);

  // For stereo 16-bit frames at nSampleRate, pulled nBufferFrames at a time (once a buffer
  // period). Null, after a line on standard error, when the resampler cannot be set up.
  static std::unique_ptr<DriftCorrector> Create(int32_t nSampleRate, size_t nBufferFrames);
  ~DriftCorrector();
  DriftCorrector(const DriftCorrector&) = delete;
  DriftCorrector& operator=(const DriftCorrector&) = delete;

  // Tells the corrector where the two streams stand, once per buffer before Pull: the frames
  // each device has produced that are not yet delivered (for the second: not yet read by Pull),
  // counted at one instant. A stream that hands its data over in fragments counts the time since
  // its last fragment too (as frames), so that the count grows with the device's clock rather
  // than in steps of a fragment. The first call sets the distance to keep.
  void Steer(double fFirstBacklog, double fSecondBacklog);

  // Fills pOut with nFrames frames (at most the buffer length given to Create) of the second
  // stream on the first stream's clock, taking from read what they need. Where read runs dry,
  // the rest is silence; answers the frames that came from the stream.
  size_t Pull(Reader read, void* pUser, int16_t* pOut, size_t nFrames);
  template <typename Read>  // size_t read(int16_t* pTo, size_t nFrames)
  size_t Pull(Read& read, int16_t* pOut, size_t nFrames) {
    return Pull([](void* p, int16_t* pTo, size_t n) { return (*static_cast<Read*>(p))(pTo, n); },
                &read, pOut, nFrames);
  }

  // The frames of the second stream the next Pull of nFrames will take at most: a backend waits
  // until the stream holds them, as it waits for a buffer of the first.
  size_t Wanted(size_t nFrames) const;
  // Frames of the second stream taken per frame given: above 1 when its clock is the faster.
  double Ratio() const { return 1.0 + m_fCorrection; }
  // The resampler has taken over: until then the frames pass untouched.
  bool Resampling() const { return m_bResampling; }
  // The second clock's rate over the first's, less 1, as measured so far (0 while the frames
  // pass untouched).
  double ClockDifference() const;
  // Frames of the second stream taken and not yet given (the filter's look-ahead and what
  // waits for the next Pull).
  double Held() const;

 private:
  DriftCorrector(int32_t nSampleRate, size_t nBufferFrames);
  bool Setup();
  // Gives what read has, up to nFrames, untouched; answers the frames given.
  size_t PassThrough(Reader read, void* pUser, int16_t* pOut, size_t nFrames);
  // Readies the resampler to go on seamlessly from the frames given last.
  void Engage(Reader read, void* pUser);

  // Frames on either side of the resampler's filter (its 32 taps).
  static constexpr size_t kFilterHalf = 16;

  const int32_t m_nSampleRate;
  const size_t m_nBufferFrames;
  SwrContext* m_pResampler = nullptr;
  std::vector<int16_t> m_input;    // one buffer and the margin a fast clock needs
  std::vector<int16_t> m_history;  // the last kFilterHalf frames given untouched
  std::vector<int16_t> m_discard;  // what Engage brings out of the resampler
  bool m_bResampling = false;      // until the clocks are seen to differ, frames pass untouched
  bool m_bPrime = false;           // Engage is still to run
  uint64_t m_nRead = 0;            // frames of the second stream read
  uint64_t m_nGiven = 0;           // frames of it given

  // A line through what the second device produced beyond the first (v, frames, its steps taken
  // out) over the first device's time (x, buffers), both from the first Steer: running means and
  // sums of the products of the deviations from them.
  struct Line {
    double n = 0, fMeanX = 0, fMeanV = 0, fXX = 0, fXV = 0, fVV = 0;
    void Add(double x, double v);
    double Slope() const { return fXX > 0 ? fXV / fXX : 0; }
    double At(double x) const { return fMeanV + Slope() * (x - fMeanX); }
    // The spread of the points about the line.
    double Residual() const;
  };
  // Adds a point to the line and to the jitter's measure.
  void Learn(double x, double v, double fResidual);
  // What jitter makes of a point, in frames: no smaller than a fraction of a millisecond.
  double Jitter() const;

  static constexpr int kStepBuffers = 3;  // points running off the line that make a step
  static constexpr int kStepSettle = 10;  // points after whose first the step is measured
  bool m_bStarted = false;
  double m_fX0 = 0, m_fU0 = 0;  // the first Steer's place
  double m_fSteps = 0;          // the steps found, added up
  Line m_line;
  double m_fJitter2 = 0;  // the points' squared distance from the line, smoothed
  // Points off the line, waiting to tell a step from jitter, then, once they are a step, to
  // measure it.
  int m_nOff = 0;
  bool m_bStep = false;
  double m_offX[kStepSettle] = {}, m_offV[kStepSettle] = {}, m_offR[kStepSettle] = {};
  double m_fCorrection = 0;  // the ratio's distance from 1 in use
};

}  // namespace pelmora

#endif
