/*
 * Turns one captured buffer into the samples to record, working in place on interleaved 16-bit
 * stereo, four bytes a frame. The settings are copied out of the recorder first, then routing
 * silences the buffer or doubles one channel, and the gain stage runs last. Because routing comes
 * first, gains and background apply to the routed samples, so a buffer silenced by routing still
 * goes through the gain stage when a background is present.
 */
#include "recorder/source_stage.h"

#include <cstring>

#include "recorder/corvexa_imp.h"
#include "recorder/pcm_kernels.h"

namespace {

enum CaptureOption { kSteroOnly = 1, kMicphoneOnly = 2, kBoth = 3 };
enum RecordingOption { kRecordNone = 0, kRecordStero = 1, kRecordMicphone = 2 };

void Route(int32_t nCaptureOpt, int32_t nRecordingOpt, int16_t* pPcm, uint32_t nSize) {
  const size_t nFrames = nSize / 4;
  const bool bKnownCapture =
      nCaptureOpt == kSteroOnly || nCaptureOpt == kMicphoneOnly || nCaptureOpt == kBoth;
  // An unknown capture option leaves the buffer as captured, even when the recording option is
  // none.
  if (!bKnownCapture) return;
  // Asking for a source that was not captured gives silence: capture 1 with recording 2, for
  // example. Recording option 3 matches no branch here and passes unchanged.
  const bool bSilence = nRecordingOpt == kRecordNone ||
                        (nCaptureOpt == kSteroOnly && nRecordingOpt == kRecordMicphone) ||
                        (nCaptureOpt == kMicphoneOnly && nRecordingOpt == kRecordStero);
  if (bSilence) {
    std::memset(pPcm, 0, nSize / 2 * sizeof(int16_t));
  } else if (nCaptureOpt == kBoth && nRecordingOpt == kRecordStero) {
    pcm::CopyLeftToRight(pPcm, nFrames);
  } else if (nCaptureOpt == kBoth && nRecordingOpt == kRecordMicphone) {
    pcm::CopyRightToLeft(pPcm, nFrames);
  }
}

void Amplify(const SourceSettings& s, int16_t* pPcm, size_t nFrames, const int16_t* pBackground) {
  const bool bBackground = pBackground != nullptr;
  // The master gain and the background touch both sources, so either one marks both as changed.
  const bool bSteroChanged = s.fSteroVolGain != 1.0 || s.fVolGain != 1.0 || bBackground;
  const bool bMicphoneChanged = s.fMicphoneVolGain != 1.0 || s.fVolGain != 1.0 || bBackground;
  switch (s.nCaptureOpt) {
    case kSteroOnly:
      // A microphone gain of 2.0 alone gets a buffer this far, but system-only capture then leaves
      // it untouched.
      if (bSteroChanged) {
        pcm::GainOneSource(pPcm, nFrames, pBackground, s.fSteroVolGain, s.fVolGain);
      }
      break;
    case kMicphoneOnly:
      // The capture delivers the microphone in the left channel here.
      if (bMicphoneChanged) {
        pcm::GainOneSource(pPcm, nFrames, pBackground, s.fMicphoneVolGain, s.fVolGain);
      }
      break;
    case kBoth:
      if (s.bMixSteroMicphone) {
        // No changed flag is tested, since mixing alters the samples even with every gain at 1.0.
        pcm::GainMixed(pPcm, nFrames, pBackground, s.fSteroVolGain, s.fMicphoneVolGain, s.fVolGain);
      } else {
        pcm::GainSeparate(pPcm, nFrames, pBackground, bSteroChanged, s.fSteroVolGain,
                          bMicphoneChanged, s.fMicphoneVolGain, s.fVolGain);
      }
      break;
    default:
      break;
  }
}

}  // namespace

SourceSettings LoadSourceSettings(const CCorvexaImp& recorder) {
  SourceSettings settings;
  // Relaxed loads order nothing between fields: settings changed together may reach one buffer
  // only in part.
  settings.nCaptureOpt = recorder.m_nCaptureOpt.load(std::memory_order_relaxed);
  settings.nRecordingOpt = recorder.m_nRecordingOpt.load(std::memory_order_relaxed);
  settings.fSteroVolGain = recorder.m_fSteroVolGain.load(std::memory_order_relaxed);
  settings.fMicphoneVolGain = recorder.m_fMicphoneVolGain.load(std::memory_order_relaxed);
  settings.fVolGain = recorder.m_RecordParam.fVolGain;
  settings.bMixSteroMicphone = recorder.m_bMixSteroMicphone.load(std::memory_order_relaxed) != 0;
  return settings;
}

void ApplySourceStage(const SourceSettings& settings, int16_t* pPcm, uint32_t nSize,
                      const int16_t* pBackground) {
  Route(settings.nCaptureOpt, settings.nRecordingOpt, pPcm, nSize);
  const bool bGainStage = settings.fSteroVolGain != 1.0 || settings.fMicphoneVolGain != 1.0 ||
                          settings.fVolGain != 1.0 || pBackground != nullptr ||
                          settings.bMixSteroMicphone;
  if (bGainStage) Amplify(settings, pPcm, nSize / 4, pBackground);
}

void ApplySourceStage(CCorvexaImp& recorder, int16_t* pPcm, uint32_t nSize,
                      const int16_t* pBackground) {
  ApplySourceStage(LoadSourceSettings(recorder), pPcm, nSize, pBackground);
}
