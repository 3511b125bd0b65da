// The background audio of a recording: opened at Start, fetched for every recorded buffer,
// closed at Stop.
#ifndef CORVEXA_RECORDER_BACKGROUND_FETCH_H
#define CORVEXA_RECORDER_BACKGROUND_FETCH_H

#include <cstdint>
#include <memory>

class CCorvexaImp;
struct MixAudioDecoder;

// A block of background PCM of the captured buffer's size, released with the block.
class BackgroundBlock {
 public:
  BackgroundBlock() = default;
  explicit BackgroundBlock(std::unique_ptr<int16_t[]> pSamples) : m_pSamples(std::move(pSamples)) {}
  const int16_t* Data() const { return m_pSamples.get(); }

 private:
  std::unique_ptr<int16_t[]> m_pSamples;
};

// Opens m_szMixAudio, when set, and sets its output to the capture format. A file that cannot be
// opened leaves m_pMixDecoder null. Host thread, while this recorder's capture is ended.
void OpenBackground(CCorvexaImp& recorder);
// Closes the background decoder, when one is open, and clears m_pMixDecoder. Host thread while
// the capture is ended, or the capture thread itself after its fetch (a Stop from the callback).
void CloseBackground(CCorvexaImp& recorder);
// The background for one captured buffer of nSize bytes; empty when there is none. Runs on the
// capture thread.
BackgroundBlock FetchBackground(CCorvexaImp& recorder, uint32_t nSize);

// Fills a block of nSize bytes from the decoder. When the input ends during the fill, the
// background starts over at the block's first byte: the end of the file that does not fill a
// whole block is not heard. A file shorter than a block is repeated until the block is full; what
// no fill could write stays silent.
void FillBackground(MixAudioDecoder* pDecoder, uint8_t* pBlock, int32_t nSize);

#endif
