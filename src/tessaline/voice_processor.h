// Noise suppression and gain control on the pushed PCM, before any conversion, with
// webrtc-audio-processing on POSIX and speexdsp's preprocessor on Windows (the same levels: 0
// low to 3 very high; the same target: dB below full scale). It works on blocks of 10 ms: the input
// is gathered into a block, the block is processed in place and handed on whole, so the number of
// samples never changes.
#ifndef TESSALINE_VOICE_PROCESSOR_H
#define TESSALINE_VOICE_PROCESSOR_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tessaline {

class FailureRecord;
struct VoiceModule;  // the processing library's state, one per platform

struct VoiceSettings {
  bool bSuppress = false;
  int32_t nLevel = 1;  // 0 low to 3 very high
  int32_t nAgcDb = 0;  // target dB below full scale; 0: no gain control
  bool Active() const { return bSuppress || nAgcDb > 0; }
};

class VoiceProcessor {
 public:
  VoiceProcessor();
  ~VoiceProcessor();

  // The input's layout and where failures are recorded; allocates the block. Before any other
  // call.
  void Configure(int nSampleRate, int nChannels, FailureRecord* pFailures);
  // New settings, at a block boundary or between pushes. Creates the processing module the
  // first time it is needed; false (and unprocessed audio from then on) when it cannot start.
  bool Apply(const VoiceSettings& settings);
  bool Active() const { return m_bActive; }

  size_t BlockFrames() const { return m_nBlockFrames; }
  size_t PendingFrames() const { return m_nPending; }
  // Copies up to the frames still missing in the block; returns how many frames it took.
  size_t Fill(const int16_t* pPcm, size_t nFrames);
  bool Full() const { return m_nPending == m_nBlockFrames; }
  // Processes the full block in place and empties it; the result stays valid until the next
  // Fill. With bPad, a partial block is completed with silence first (the end of the input);
  // *pFrames tells how many frames of the result are input.
  const int16_t* Process(bool bPad, size_t* pFrames);
  // Empties the block without processing it (the module was switched off mid-block).
  const int16_t* TakeUnprocessed(size_t* pFrames);

 private:
  int m_nSampleRate = 0;
  int m_nChannels = 0;
  size_t m_nBlockFrames = 0;
  size_t m_nPending = 0;
  bool m_bActive = false;
  bool m_bWarned = false;
  FailureRecord* m_pFailures = nullptr;
  std::vector<int16_t> m_block;  // interleaved
  std::vector<float> m_planar;   // one run of m_nBlockFrames per channel
  std::unique_ptr<VoiceModule> m_pModule;
};

}  // namespace tessaline

#endif
