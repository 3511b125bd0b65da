// A signal for measuring an echo canceller, made at run time: far-end speech (the system
// sound) and a microphone that picks up near-end speech, the far end's echo through a
// synthetic room, and low noise; and the figures that tell how well the echo was removed.
#ifndef CORVEXA_TESTS_PELMORA_ECHO_SIGNAL_H
#define CORVEXA_TESTS_PELMORA_ECHO_SIGNAL_H

#include <cstdint>
#include <string>
#include <vector>

namespace pelmora_test {

struct EchoSignal {
  int nRate = 0;
  std::vector<int16_t> far;   // what the speakers play
  std::vector<int16_t> near;  // the near-end talker alone, as the microphone hears them
  std::vector<int16_t> echo;  // the far end as the microphone hears it
  std::vector<int16_t> mic;   // near + echo + noise
  // The stretches, in seconds: the far end alone, the near end alone, both at once.
  struct Stretch {
    double from, to;
  };
  std::vector<Stretch> farOnly, nearOnly, doubleTalk;
  std::string error;  // non-empty when the speech could not be made
};

// Far speech for 8 s, the near talker alone for 4 s, both for 6 s, the far alone for 6 s;
// the room: an echo delayed nDelayMs, decaying exponentially over nTailMs, at about -6 dB
// of the far end. The random reflections come from nSeed. Speech from espeak-ng, in folder.
EchoSignal MakeEchoSignal(const std::string& folder, int nRate, int nDelayMs, int nTailMs,
                          uint32_t nSeed);

struct EchoFigures {
  double erleDb = 0;            // echo return loss enhancement, far-end-only stretches
  double nearLevelDb = 0;       // output ÷ microphone level in near-end-only stretches
  double doubleTalkErleDb = 0;  // echo ÷ what is left of it beside the near end, double talk
  double doubleTalkNearDb = 0;  // output ÷ near-end level in double talk
};

// The figures of out (the canceller's output for sig.mic), leaving out the first
// convergenceSeconds and edgeSeconds at both ends of each stretch (for a recording whose
// alignment with the signal is known only that closely).
EchoFigures MeasureEcho(const EchoSignal& sig, const std::vector<int16_t>& out,
                        double convergenceSeconds, double edgeSeconds = 0);

}  // namespace pelmora_test

#endif
