// Source routing, gains, mixing with the background and the limiter, in place.
#ifndef CORVEXA_RECORDER_SOURCE_STAGE_H
#define CORVEXA_RECORDER_SOURCE_STAGE_H

#include <cstdint>

class CCorvexaImp;

// The settings of one buffer, read once at its start.
struct SourceSettings {
  int32_t nCaptureOpt = 0;    // 1 system sound, 2 microphone, 3 both (system sound left)
  int32_t nRecordingOpt = 3;  // 0 none, 1 system sound, 2 microphone, other values both
  double fSteroVolGain = 1.0;
  double fMicphoneVolGain = 1.0;
  double fVolGain = 1.0;
  bool bMixSteroMicphone = false;
};

SourceSettings LoadSourceSettings(const CCorvexaImp& recorder);

// Routing by capture and recording option, then the gain stage when a gain differs from 1.0, a
// background is present or the sources are mixed. pBackground is null or holds nSize bytes of
// background PCM. Runs on the capture thread; allocates nothing.
void ApplySourceStage(const SourceSettings& settings, int16_t* pPcm, uint32_t nSize,
                      const int16_t* pBackground);
void ApplySourceStage(CCorvexaImp& recorder, int16_t* pPcm, uint32_t nSize,
                      const int16_t* pBackground);

#endif
