#include "recorder/background_fetch.h"

#include <cstring>
#include <limits>
#include <new>

#include "mixaudio/mixaudio.h"
#include "recorder/corvexa_imp.h"
#include "system/debuglog.h"
#include "system/platform.h"

namespace {

// A Stop ends a wait on the background while Start opens it, and while recording once Stop has
// set the stopped state and waits for the callback: the buffers before keep their background.
bool StopAsked(const void* pRecorder) {
  const auto& recorder = *static_cast<const CCorvexaImp*>(pRecorder);
  if (recorder.m_bStopAsked.load() == 0) return false;
  const int32_t nState = recorder.m_nState.load();
  return nState == EN_RS_STARTING || nState == EN_RS_STOPPED;
}

}  // namespace

void OpenBackground(CCorvexaImp& recorder) {
  if (recorder.m_szMixAudio[0] == '\0') return;
  MixAudioWait wait;
  wait.pfnAborted = &StopAsked;
  wait.pAbortContext = &recorder;
  std::string why;
  // A file that cannot be opened leaves the recording without background. FFmpeg takes paths
  // as UTF-8; the host gives them in its own narrow encoding.
  MixAudioDecoder* pDecoder =
      AudioLoad2(corvexa::platform::NarrowToUtf8(recorder.m_szMixAudio).c_str(), wait, &why);
  if (pDecoder != nullptr) {
    AudioSetOutFormat(pDecoder, recorder.m_nSrcChannels, recorder.m_nSrcSampleRate);
  } else if (!why.empty()) {
    DebugLogFormat("CCorvexaImp::Start background %s not opened: %s; recording without it",
                   recorder.m_szMixAudio, why.c_str());
  }
  recorder.m_pMixDecoder.store(pDecoder);
}

void CloseBackground(CCorvexaImp& recorder) {
  if (MixAudioDecoder* pDecoder = recorder.m_pMixDecoder.exchange(nullptr)) AudioClose(pDecoder);
}

void FillBackground(MixAudioDecoder* pDecoder, uint8_t* pBlock, int32_t nSize) {
  // What no fill writes mixes as silence, never as what the heap held.
  std::memset(pBlock, 0, static_cast<size_t>(nSize));
  int32_t nLength = nSize;
  AudioGetData(pDecoder, pBlock, &nLength);
  if (nLength >= nSize) return;

  int32_t nFilled = 0;
  for (;;) {
    AudioSeek(pDecoder);
    nLength = nSize - nFilled;
    const int32_t nResult = AudioGetData(pDecoder, pBlock + nFilled, &nLength);
    if (nResult < 0 || nLength <= 0) {
      // Nothing came after the rewind: silence, not what the first fill left from the file's end.
      std::memset(pBlock + nFilled, 0, static_cast<size_t>(nSize - nFilled));
      return;
    }
    nFilled += nLength;
    if (nFilled >= nSize) return;
  }
}

BackgroundBlock FetchBackground(CCorvexaImp& recorder, uint32_t nSize) {
  MixAudioDecoder* pDecoder = recorder.m_pMixDecoder.load();
  if (pDecoder == nullptr || nSize == 0 ||
      nSize > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    return BackgroundBlock();
  }
  std::unique_ptr<int16_t[]> pSamples(new (std::nothrow) int16_t[(nSize + 1) / 2]);
  if (pSamples == nullptr) return BackgroundBlock();
  FillBackground(pDecoder, reinterpret_cast<uint8_t*>(pSamples.get()), static_cast<int32_t>(nSize));
  return BackgroundBlock(std::move(pSamples));
}
