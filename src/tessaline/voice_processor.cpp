// The block that the voice processor works on, the same whichever library processes it.
#include <algorithm>
#include <cstring>

#include "voice_processor.h"

namespace tessaline {

void VoiceProcessor::Configure(int nSampleRate, int nChannels, FailureRecord* pFailures) {
  m_pFailures = pFailures;
  m_nSampleRate = nSampleRate;
  m_nChannels = nChannels;
  // Frames in 10 ms: 441 at 44100 Hz.
  m_nBlockFrames = static_cast<size_t>(nSampleRate / 100);
  m_nPending = 0;
  m_block.assign(m_nBlockFrames * static_cast<size_t>(nChannels), 0);
  m_planar.assign(m_nBlockFrames * static_cast<size_t>(nChannels), 0.0f);
}

size_t VoiceProcessor::Fill(const int16_t* pPcm, size_t nFrames) {
  // Takes no more than the block lacks, so a caller with more input empties the block and calls
  // again with the rest.
  const size_t nTake = std::min(nFrames, m_nBlockFrames - m_nPending);
  const size_t nChannels = static_cast<size_t>(m_nChannels);
  std::memcpy(m_block.data() + m_nPending * nChannels, pPcm, nTake * nChannels * sizeof(int16_t));
  m_nPending += nTake;
  return nTake;
}

const int16_t* VoiceProcessor::TakeUnprocessed(size_t* pFrames) {
  *pFrames = m_nPending;
  // Only the count is reset; the samples stay in m_block until the next Fill overwrites them from
  // the start.
  m_nPending = 0;
  return m_block.data();
}

}  // namespace tessaline
