// On Windows the echo is cancelled by speexdsp's canceller, built into the library.
#include "echo_canceller.h"

namespace pelmora {

std::unique_ptr<EchoCanceller> EchoCanceller::Create(int nSampleRate, size_t nBufferFrames) {
  return CreateSpeex(nSampleRate, nBufferFrames);
}

}  // namespace pelmora
