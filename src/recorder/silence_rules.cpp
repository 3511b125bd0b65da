#include "recorder/silence_rules.h"

#include <cmath>
#include <cstdlib>

#include "recorder/corvexa_imp.h"
#include "recorder/limits.h"
#include "recorder/pcm_kernels.h"
#include "system/debuglog.h"

std::atomic<int64_t> g_nPauseSlienceElapsed{0};

namespace {

constexpr int32_t kQuietMagnitude = 1000;
constexpr int64_t kQuietPauseMs = 1000;

// Counts a quiet buffer (left peaks within ±1000, as the scan found them) towards the quiet
// pause, or clears the count; true when the buffer is to be left out.
bool QuietPauseDrops(int32_t bPauseSlience, const PeakReading& reading, int64_t nDurationMs) {
  if (bPauseSlience != 0 && reading.nScanMax1 <= kQuietMagnitude &&
      std::abs(reading.nScanMin1) <= kQuietMagnitude) {
    return g_nPauseSlienceElapsed.fetch_add(nDurationMs) + nDurationMs >= kQuietPauseMs;
  }
  g_nPauseSlienceElapsed.store(0);
  return false;
}

}  // namespace

double LevelDb(int64_t nSquares, uint32_t nSize) {
  return 10.0 * std::log10(static_cast<double>(nSquares) / static_cast<double>(nSize));
}

double BufferLevelDb(const int16_t* pPcm, uint32_t nSize) {
  return LevelDb(pcm::SumOfSquares(pPcm, nSize / 2), nSize);
}

SilenceOutcome EvaluateSilence(CCorvexaImp& recorder, const int16_t* pPcm, uint32_t nSize,
                               const PeakReading& reading) {
  const int64_t nDurationMs = recorder.BufferDurationMs(nSize);
  // Decided first, acted on last: the rules below see every buffer.
  const bool bQuietDrop =
      QuietPauseDrops(recorder.m_RecordParam.bPauseSlience, reading, nDurationMs);

  const int32_t nAction = recorder.m_nSlienceAction.load();
  if (nAction <= 0) return bQuietDrop ? SilenceOutcome::kDrop : SilenceOutcome::kContinue;

  // The peak scan summed the squares when a rule was set as it ran; a rule set since then
  // takes its own pass.
  const double dbLevel =
      reading.bSquares ? LevelDb(reading.nSquares, nSize) : BufferLevelDb(pPcm, nSize);
  const double dbSlienceDB = recorder.m_dbSlienceDB.load();
  DebugLogFormat("living db:%.1f m_dbSlienceDB:%.1f", dbLevel, dbSlienceDB);
  // A level that is not a number compares false: not silent.
  const bool bSilent = dbLevel < dbSlienceDB;

  if ((nAction & EN_SLA_STOP) != 0) {
    if (bSilent) {
      recorder.m_nSlienceStopAcc += nDurationMs;
      if (recorder.m_nSlienceStopAcc >= recorder.m_nSlienceStopTime.load()) {
        DebugLog("EN_SLA_STOP m_pCBNotify stop");
        recorder.SendStopNotification(reading.peaks, CVX_STOP_SILENCE);
        return SilenceOutcome::kEnded;
      }
    } else {
      recorder.m_nSlienceStopAcc = 0;
    }
  }

  if ((nAction & (EN_SLA_PAUSE | EN_SLA_NEW)) != 0) {
    const int64_t nSlienceTime = recorder.m_nSlienceTime.load();
    if (bSilent) {
      recorder.m_nSlienceAcc += nDurationMs;
      if (recorder.m_nSlienceAcc >= nSlienceTime) return SilenceOutcome::kDrop;
    } else {
      if ((nAction & EN_SLA_NEW) != 0 && recorder.m_nSlienceAcc >= nSlienceTime) {
        // The loud buffer that ends the silence becomes the first of the new file.
        DebugLog("EN_SLA_NEW");
        if (RecordAgain(recorder) == 0) {
          DebugLog("EN_SLA_NEW m_pCBNotify stop InitEncoder");
          recorder.SendStopNotification(reading.peaks, CVX_STOP_ROLL_OVER_FAILED,
                                        recorder.m_szOutputPath);
        }
      }
      recorder.m_nSlienceAcc = 0;
    }
  }

  return bQuietDrop ? SilenceOutcome::kDrop : SilenceOutcome::kContinue;
}
