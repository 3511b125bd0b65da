// The frame of the capture callback: one captured buffer through the stages, into the encoder,
// and the host told. Runs on the capture library's thread.
#include "outside/tessaline_contract.h"
#include "recorder/background_fetch.h"
#include "recorder/corvexa_imp.h"
#include "recorder/limits.h"
#include "recorder/peak_meter.h"
#include "recorder/silence_rules.h"
#include "recorder/source_stage.h"
#include "system/debuglog.h"

int32_t CCorvexaImp::PelmoraCallBack(void* /*pReserved1*/, void* /*pReserved2*/,
                                     void* /*pReserved3*/, void* pPcm, uint32_t nSize,
                                     void* pContext) {
  const CallbackScope scope;
  static_cast<CCorvexaImp*>(pContext)->ProcessBuffer(static_cast<int16_t*>(pPcm), nSize);
  return 1;
}

void CCorvexaImp::ProcessBuffer(int16_t* pPcm, uint32_t nSize) {
  const PeakReading reading = MeasurePeaks(*this, pPcm, nSize);
  const QuanPoint& peaks = reading.peaks;

  switch (m_nState.load()) {
    case EN_RS_STOPPED:
      return;
    case EN_RS_PAUSED:
      Notify(m_nTimeRecorded.load(), peaks);
      return;
    default:
      break;
  }

  if (EvaluateSilence(*this, pPcm, nSize, reading) != SilenceOutcome::kContinue) return;

  if (m_hEncoder.load() == nullptr) {
    Notify(m_nTimeRecorded.load(), peaks);
    return;
  }

  {
    const BackgroundBlock background = FetchBackground(*this, nSize);
    ApplySourceStage(*this, pPcm, nSize, background.Data());
  }

  TessalineContext* const hEncoder = m_hEncoder.load();
  const PushAudioRecord record{pPcm, nSize, 0};
  if (apiEncoderPushAudio(hEncoder, &record) < 1) {
    DebugLog("apiEncoderPushAudio failed stop");
    // The reason is read before Stop closes the context; the file is finished with what it got,
    // and Stop keeps the reason that says where it went.
    char szReason[kStopDetailSize];
    apiEncoderGetLastError(hEncoder, szReason, sizeof(szReason));
    // Kept before Stop, which waits for the file to be finished (for as long as an output that
    // does not drain holds it): a host that finds the notifications stopped can ask why.
    KeepFailure(CVX_STOP_ENCODER_FAILED, szReason);
    Stop();
    m_nTimeRecorded.fetch_add(BufferDurationMs(nSize));
    // The host learns that the recording has ended, not a time that goes on as if it had not.
    SendStopNotification(peaks, CVX_STOP_ENCODER_FAILED, szReason);
    return;
  }

  m_nTimeRecorded.fetch_add(BufferDurationMs(nSize));

  if (CheckLimits(*this, peaks) == LimitOutcome::kHandled) return;

  Notify(m_nTimeRecorded.load(), peaks);
}
