// Cancels the microphone's echo of the system sound with webrtc-audio-processing's echo
// canceller: the system sound is the far end that the speakers played, the microphone the near
// end that picked it up again, late and coloured by the room. The extended filter (128 ms) and
// delay-agnostic mode find the delay between the two by themselves, for echoes from about 5 to
// 150 ms late, so the streams need only be taken side by side, buffer by buffer.
#ifndef PELMORA_ECHO_CANCELLER_H
#define PELMORA_ECHO_CANCELLER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace webrtc {
class AudioProcessing;
}

namespace pelmora {

class EchoCanceller {
 public:
  // The canceller works on blocks of 10 ms.
  static size_t BlockFrames(int nSampleRate) { return static_cast<size_t>(nSampleRate / 100); }

  // For mono buffers of nBufferFrames frames at nSampleRate, a whole number of blocks. Null,
  // after a line on standard error, when the canceller cannot be set up.
  static std::unique_ptr<EchoCanceller> Create(int nSampleRate, size_t nBufferFrames);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // Removes from pNear (the microphone, rewritten in place) the echo of pFar (the system
  // sound played at the same time); both mono, nFrames frames, a whole number of blocks, at
  // most the buffer length given to Create. Allocates nothing.
  void Process(const int16_t* pFar, int16_t* pNear, size_t nFrames);

 private:
  EchoCanceller() = default;

  int m_nSampleRate = 0;
  size_t m_nBlock = 0;
  std::unique_ptr<webrtc::AudioProcessing> m_pModule;
  std::vector<float> m_far, m_near, m_out, m_farOut;  // one block each
  bool m_bWarned = false;                             // a failed block was reported
};

}  // namespace pelmora

#endif
