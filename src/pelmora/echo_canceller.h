// Cancels the microphone's echo of the system sound: the system sound is the far end that the
// speakers played, the microphone the near end that picked it up again, late and coloured by the
// room. Two cancellers stand behind this one interface: webrtc-audio-processing's (on POSIX),
// whose extended filter (128 ms) and delay-agnostic mode find the delay by themselves, and
// speexdsp's (on Windows, and beside the other on POSIX for comparison), whose adaptive filter
// follows an estimate of the echo's delay from the streams' envelopes, with its preprocessor
// suppressing what echo is left. Both cancel echoes from about 5 to 150 ms late, so the streams
// need only be taken side by side, buffer by buffer.
#ifndef PELMORA_ECHO_CANCELLER_H
#define PELMORA_ECHO_CANCELLER_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pelmora {

class EchoCanceller {
 public:
  // The cancellers work on blocks of 10 ms.
  static size_t BlockFrames(int nSampleRate) { return static_cast<size_t>(nSampleRate / 100); }

  // The platform's canceller (webrtc's on POSIX, speexdsp's on Windows), for mono buffers of
  // nBufferFrames frames at nSampleRate, a whole number of blocks. Null, after a reason, when the
  // canceller cannot be set up.
  static std::unique_ptr<EchoCanceller> Create(int nSampleRate, size_t nBufferFrames);
  // speexdsp's, on every platform. It works in blocks of 20 ms when nBufferFrames is a whole
  // number of them (else 10 ms), and Process takes whole buffers.
  static std::unique_ptr<EchoCanceller> CreateSpeex(int nSampleRate, size_t nBufferFrames);
  virtual ~EchoCanceller() = default;

  // Removes from pNear (the microphone, rewritten in place) the echo of pFar (the system
  // sound played at the same time); both mono, nFrames frames, a whole number of blocks, at
  // most the buffer length given to Create. Allocates nothing.
  virtual void Process(const int16_t* pFar, int16_t* pNear, size_t nFrames) = 0;

 protected:
  EchoCanceller() = default;
  // False, after a reason, when nBufferFrames is not a whole number of blocks.
  static bool WholeBlocks(int nSampleRate, size_t nBufferFrames);
};

}  // namespace pelmora

#endif
