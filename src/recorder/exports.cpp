// The exported functions: each checks its handle and hands over to the recorder.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>

#include "corvexa.h"
#include "corvexa_ext.h"
#include "outside/pelmora_contract.h"
#include "outside/tessaline_contract.h"
#include "recorder/corvexa_imp.h"
#include "system/debuglog.h"
#include "system/utf8.h"

namespace {

// The handle is the recorder's own address, so the cast is the whole look-up. Null stays null, and
// null is the one bad handle the functions below can tell: a handle that has been closed must not
// be passed in again.
CCorvexaImp* Recorder(HRECORDER hRecorder) {
  return reinterpret_cast<CCorvexaImp*>(hRecorder);
}

HRECORDER Handle(CCorvexaImp* pRecorder) {
  return reinterpret_cast<HRECORDER>(pRecorder);
}

// The low 32 bits of a handle, as trace lines print it.
unsigned Low32(const void* pHandle) {
  // The pointer goes through uintptr_t because it may be wider than unsigned: 0x00007FF612345678
  // prints as 0x12345678, so two handles can share one number in the trace.
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(pHandle));
}

HRECORDER Create(NotifyCallback pCBNotify, const char* szExport) {
  // With std::nothrow, a failed allocation gives null, which the host can test, instead of a
  // std::bad_alloc leaving through the C interface.
  auto* pRecorder = new (std::nothrow) CCorvexaImp(pCBNotify);
  if (pRecorder == nullptr) return nullptr;
  DebugLogFormat("%s handle: 0x%.8x", szExport, Low32(pRecorder));
  return Handle(pRecorder);
}

// Stores a value into a recorder's setting; 0 for a null handle.
template <typename Member, typename Value>
int32_t Set(HRECORDER hRecorder, Member CCorvexaImp::*pMember, Value value) {
  // One null check serves the setters that pass a member pointer here. The value is stored as it
  // comes, with no range check and no control lock, so such a setter does not wait for a Start or
  // Stop on another thread.
  CCorvexaImp* pRecorder = Recorder(hRecorder);
  if (pRecorder == nullptr) return 0;
  (pRecorder->*pMember).store(value);
  return 1;
}

// The pause and new-file rules each replace every rule set before and share one threshold.
int32_t SetSlienceRule(HRECORDER hRecorder, const char* szName, int64_t nTimeMs, int32_t nAction) {
  CCorvexaImp* pRecorder = Recorder(hRecorder);
  if (pRecorder == nullptr) return 0;
  DebugLogFormat("%s:%lld", szName, static_cast<long long>(nTimeMs));
  pRecorder->m_nSlienceTime.store(nTimeMs);
  // The whole set of actions is overwritten, an EN_SLA_STOP from apiAudioRecorderDoStopWhenSlience
  // included; that rule's own threshold, m_nSlienceStopTime, keeps its value.
  pRecorder->m_nSlienceAction.store(nAction);
  return 1;
}

// Both limits share the continuation: the setter called last decides it for both.
int32_t SetLimit(HRECORDER hRecorder, const char* szName, std::atomic<int64_t> CCorvexaImp::*pLimit,
                 int64_t nLimit, int32_t nReocrdAgain) {
  CCorvexaImp* pRecorder = Recorder(hRecorder);
  if (pRecorder == nullptr) return 0;
  DebugLogFormat("%s:%lld nReocrdAgain:%d", szName, static_cast<long long>(nLimit), nReocrdAgain);
  (pRecorder->*pLimit).store(nLimit);
  // After SetLimitTime with 1 and then SetLimitSize with 0, reaching either limit sends a stop
  // notification; in the reverse order either one asks RecordAgain for a next file. CheckLimits
  // treats a limit of 0 or less as switched off.
  pRecorder->m_nLimitContinue.store(nReocrdAgain);
  return 1;
}

// Equal without regard to ASCII case.
bool SameWord(const char* szA, const char* szB) {
  for (; *szA != '\0' && *szB != '\0'; ++szA, ++szB) {
    // std::tolower is defined only for unsigned char values and EOF, so a byte above 127, negative
    // where char is signed, has to be cast first.
    if (std::tolower(static_cast<unsigned char>(*szA)) !=
        std::tolower(static_cast<unsigned char>(*szB))) {
      return false;
    }
  }
  // The loop ends at the first terminator it meets, so this holds only when both words end
  // together: "art" against "artist" compares '\0' with 'i' and fails.
  return *szA == *szB;
}

}  // namespace

extern "C" {

CORVEXA_API HRECORDER apiCreateAudioReocrder(NotifyCallback pCBNotify) {
  return Create(pCBNotify, "apiCreateAudioReocrder");
}

CORVEXA_API HRECORDER apiCreateAudioReocrder2(void) {
  // The only difference from apiCreateAudioReocrder, apart from the traced name, is the null
  // callback handed to the recorder.
  return Create(nullptr, "apiCreateAudioReocrder2");
}

CORVEXA_API int32_t apiCloseAudioReocrder(HRECORDER hRecorder) {
  // Traced ahead of the null check, so closing a null handle still leaves a line, with 0x00000000.
  DebugLogFormat("apiCloseAudioReocrder handle: 0x%.8x", Low32(hRecorder));
  CCorvexaImp* pRecorder = Recorder(hRecorder);
  // Closing null counts as done and gives 1, where the setters give 0 for it.
  if (pRecorder == nullptr) return 1;
  {
    // A recorder whose capture may still run, or that holds a file, is stopped first: the
    // capture thread must never call into a freed recorder, and the file must be finished. The
    // state says nothing here: a stop notification without a callback sets it while capture
    // goes on delivering.
    const auto lock = pRecorder->LockControl();
    // One of the three is enough: an encoding context or a mix decoder that is still open calls
    // for Stop even when the recorder no longer owns a capture.
    if (pRecorder->OwnsCapture() || pRecorder->m_hEncoder.load() != nullptr ||
        pRecorder->m_pMixDecoder.load() != nullptr) {
      pRecorder->Stop();
    }
  }
  // The block above has ended by now, so the control lock is released while the recorder that
  // handed it out still exists.
  delete pRecorder;
  return 1;
}

CORVEXA_API int32_t apiAudioRecoderGetQuanPoint(HRECORDER hRecorder, QuanPoint* pPoint) {
  CCorvexaImp* pRecorder = Recorder(hRecorder);
  if (pRecorder == nullptr) return 0;
  // A null pPoint is skipped, so a result of 1 tells only that the handle was not null.
  if (pPoint != nullptr) *pPoint = pRecorder->m_QuanPoint.Load();
  return 1;
}

CORVEXA_API int32_t apiAudioRecoderSetMixAudio(HRECORDER hRecorder, const char* szPath) {
  CCorvexaImp* pRecorder = Recorder(hRecorder);
  if (pRecorder == nullptr) return 0;
  // A path that does not fit is refused whole rather than cut short.
  if (szPath != nullptr && szPath[0] != '\0' && std::strlen(szPath) < kMaxPath) {
    // The text is copied with its terminator, so the host may free szPath after the call. The
    // length test leaves room for that terminator within kMaxPath. A null, empty or refused path
    // leaves the earlier one in place, and the result is 1 all the same.
    std::memcpy(pRecorder->m_szMixAudio, szPath, std::strlen(szPath) + 1);
  }
  return 1;
}

CORVEXA_API int32_t apiAudioRecorderSetSteroVolGain(HRECORDER hRecorder, double fGain) {
  return Set(hRecorder, &CCorvexaImp::m_fSteroVolGain, fGain);
}

CORVEXA_API int32_t apiAudioRecorderSetMicphoneVolGain(HRECORDER hRecorder, double fGain) {
  return Set(hRecorder, &CCorvexaImp::m_fMicphoneVolGain, fGain);
}

CORVEXA_API int32_t apiAudioRecorderSetMixSteroMicphone(HRECORDER hRecorder, int32_t bMix) {
  return Set(hRecorder, &CCorvexaImp::m_bMixSteroMicphone, bMix);
}

CORVEXA_API int32_t apiAudioRecorderSetRecordingOpt(HRECORDER hRecorder, int32_t nRecordingOpt) {
  // Tested here as well as in Set, so that a null handle gives 0 without a trace line.
  if (hRecorder == nullptr) return 0;
  DebugLogFormat("apiAudioRecorderSetRecordingOpt handle: 0x%.8x nRecordingOpt:%d",
                 Low32(hRecorder), nRecordingOpt);
  return Set(hRecorder, &CCorvexaImp::m_nRecordingOpt, nRecordingOpt);
}

CORVEXA_API int32_t apiAudioRecorderSetUserSlienceDB(HRECORDER hRecorder, double dbSlience) {
  if (hRecorder == nullptr) return 0;
  DebugLogFormat("SetUserSlienceDB:%.1f", dbSlience);
  return Set(hRecorder, &CCorvexaImp::m_dbSlienceDB, dbSlience);
}

CORVEXA_API int32_t apiAudioRecorderDoPauseWhenSlience(HRECORDER hRecorder, int64_t nTimeMs) {
  return SetSlienceRule(hRecorder, "DoPauseWhenSlience", nTimeMs, EN_SLA_PAUSE);
}

CORVEXA_API int32_t apiAudioRecorderDoNewWhenSlience(HRECORDER hRecorder, int64_t nTimeMs) {
  return SetSlienceRule(hRecorder, "DoNewWhenSlience", nTimeMs, EN_SLA_NEW);
}

CORVEXA_API int32_t apiAudioRecorderDoStopWhenSlience(HRECORDER hRecorder, int64_t nTimeMs) {
  CCorvexaImp* pRecorder = Recorder(hRecorder);
  if (pRecorder == nullptr) return 0;
  DebugLogFormat("DoStopWhenSlience:%lld", static_cast<long long>(nTimeMs));
  // The stop rule is added to the actions already set and has a threshold of its own.
  // DoPauseWhenSlience followed by this call leaves EN_SLA_PAUSE and EN_SLA_STOP both set; in the
  // reverse order only EN_SLA_PAUSE remains, so a host that wants both must set the stop rule
  // last.
  pRecorder->m_nSlienceAction.fetch_or(EN_SLA_STOP);
  pRecorder->m_nSlienceStopTime.store(nTimeMs);
  return 1;
}

CORVEXA_API int32_t apiAudioRecorderSetLimitTime(HRECORDER hRecorder, int64_t nTimeMs,
                                                 int32_t nReocrdAgain) {
  return SetLimit(hRecorder, "SetLimitTime", &CCorvexaImp::m_nLimitTime, nTimeMs, nReocrdAgain);
}

CORVEXA_API int32_t apiAudioRecorderSetLimitSize(HRECORDER hRecorder, int64_t nBytes,
                                                 int32_t nReocrdAgain) {
  return SetLimit(hRecorder, "SetLimitSize", &CCorvexaImp::m_nLimitSize, nBytes, nReocrdAgain);
}

CORVEXA_API int32_t apiAudioRecorderEnableNs(HRECORDER hRecorder) {
  // This sets the flag alone. Switching it off again, or changing an encoding context that is
  // already open, takes apiAudioRecorderEnableNs2.
  return Set(hRecorder, &CCorvexaImp::m_bEnableNs, 1);
}

CORVEXA_API int32_t apiAudioRecorderEnableNs2(HRECORDER hRecorder, int32_t bEnable,
                                              int32_t nNsLevel, int32_t nAgcDb) {
  CCorvexaImp* pRecorder = Recorder(hRecorder);
  if (pRecorder == nullptr) return 0;
  // The flag is kept in the recorder whether or not a context is open; nNsLevel and nAgcDb are
  // only handed to the open context below.
  pRecorder->m_bEnableNs.store(bEnable);
  // A roll-over on the capture thread may close the context meanwhile: it waits for this call.
  pRecorder->WithEncoder([&](TessalineContext* hEncoder) {
    // Null means that no context is open, so there is nothing to change at once and the call still
    // gives 1.
    if (hEncoder != nullptr) apiEncoderEnableNs2(hEncoder, bEnable, nNsLevel, nAgcDb);
  });
  return 1;
}

CORVEXA_API int32_t apiAudioRecorderSetNsLevel(HRECORDER hRecorder, int32_t nLevel) {
  return Set(hRecorder, &CCorvexaImp::m_NsLevel, nLevel);
}

CORVEXA_API int32_t apiAudioRecorderSetMp3VbrQuality(HRECORDER hRecorder, int32_t nQuality) {
  return Set(hRecorder, &CCorvexaImp::m_nMp3VbrQuality, nQuality);
}

CORVEXA_API int32_t apiAudioRecorderSetAgcDb(HRECORDER hRecorder, int32_t nAgcDb) {
  return Set(hRecorder, &CCorvexaImp::m_nAgcDb, nAgcDb);
}

CORVEXA_API int32_t apiAudioRecorderSetCBFilePath(HRECORDER hRecorder,
                                                  FilePathCallback pCBFilePath) {
  // NextFilePath loads this pointer at each roll-over, so a change counts from the next file on.
  // Null goes back to time-stamped names, and so does an empty answer from the callback.
  return Set(hRecorder, &CCorvexaImp::m_pCBFilePath, pCBFilePath);
}

CORVEXA_API int32_t apiAudioRecorderStart(HRECORDER hRecorder, const char* szOutputPath,
                                          const AudioRecordParam* pParam) {
  CCorvexaImp* pRecorder = Recorder(hRecorder);
  if (pRecorder == nullptr) return 0;
  if (pParam == nullptr) {
    DebugLogFormat("apiAudioRecorderStart handle: 0x%.8x no start record", Low32(hRecorder));
    return 0;
  }
  // One byte longer than the record's field and zeroed beforehand: a name that fills the field to
  // its last byte has no terminator of its own, and %s below would read past it.
  char szEncoder[sizeof(pParam->szEncoder) + 1] = {};
  std::memcpy(szEncoder, pParam->szEncoder, sizeof(pParam->szEncoder));
  DebugLogFormat(
      "apiAudioRecorderStart handle: 0x%.8x szEncoder:%s nSamples:%d nChannels:%d nBitrate:%d "
      "bPauseSlience:%d fVolGain%.3f",
      Low32(hRecorder), szEncoder, pParam->nSamples, pParam->nChannels, pParam->nBitrate,
      pParam->bPauseSlience, pParam->fVolGain);
  // An empty path, or one that does not fit the recorder's path, is refused whole.
  if (szOutputPath == nullptr || szOutputPath[0] == '\0' || std::strlen(szOutputPath) >= kMaxPath) {
    DebugLogFormat("apiAudioRecorderStart handle: 0x%.8x SetOutputPath failed", Low32(hRecorder));
    return 0;
  }
  // Taken only after the arguments have passed, so a refused call does not wait for another host
  // thread. It is held until Start has returned, which keeps Stop, Pause and Close out of a
  // half-made recording.
  const auto lock = pRecorder->LockControl();
  if (pRecorder->Start(szOutputPath, *pParam) == 0) {
    DebugLogFormat("apiAudioRecorderStart handle: 0x%.8x Start failed", Low32(hRecorder));
    return 0;
  }
  return 1;
}

// Pause and Continue wait for a Start or Stop on another host thread, so that neither is lost
// in the middle of one.
CORVEXA_API int32_t apiAudioRecorderPause(HRECORDER hRecorder) {
  CCorvexaImp* pRecorder = Recorder(hRecorder);
  if (pRecorder == nullptr) return 0;
  const auto lock = pRecorder->LockControl();
  // Only the state changes: this function neither stops the capture nor closes the file.
  pRecorder->m_nState.store(EN_RS_PAUSED);
  return 1;
}

CORVEXA_API int32_t apiAudioRecorderContinue(HRECORDER hRecorder) {
  CCorvexaImp* pRecorder = Recorder(hRecorder);
  if (pRecorder == nullptr) return 0;
  const auto lock = pRecorder->LockControl();
  pRecorder->m_nState.store(EN_RS_RECORDING);
  return 1;
}

CORVEXA_API int32_t apiAudioRecorderStop(HRECORDER hRecorder) {
  CCorvexaImp* pRecorder = Recorder(hRecorder);
  if (pRecorder == nullptr) return 0;
  DebugLogFormat("apiAudioRecorderStop handle: 0x%.8x", Low32(hRecorder));
  // Asked before the lock is taken, so the request is made even while another host thread holds
  // the lock, for instance inside Start. Stop itself then runs under the lock, once that thread
  // has let go.
  pRecorder->AskStop();
  const auto lock = pRecorder->LockControl();
  pRecorder->Stop();
  return 1;
}

CORVEXA_API int32_t apiAudioRecoderDetect(HRECORDER hRecorder) {
  CCorvexaImp* pRecorder = Recorder(hRecorder);
  if (pRecorder == nullptr) return 0;
  {
    // The inner block limits the lock to BeginDetect; the trace line is written after its release.
    const auto lock = pRecorder->LockControl();
    pRecorder->BeginDetect();
  }
  DebugLogFormat("apiAudioRecoderDetect handle: 0x%.8x", Low32(hRecorder));
  return 1;
}

// ---- Extensions (corvexa_ext.h) ----

CORVEXA_API int32_t apiAudioRecorderGetStopReason(HRECORDER hRecorder, char* szText,
                                                  int32_t nSize) {
  CCorvexaImp* pRecorder = Recorder(hRecorder);
  // A null handle gives -1 here, not the 0 of the setters.
  if (pRecorder == nullptr) return -1;
  // The lock keeps a Start from clearing the detail while it is copied.
  const auto lock = pRecorder->LockControl();
  return pRecorder->StopReason(szText, nSize);
}

CORVEXA_API int32_t apiAudioRecorderGetLevels(HRECORDER hRecorder, CorvexaLevels* pLevels) {
  CCorvexaImp* pRecorder = Recorder(hRecorder);
  if (pRecorder == nullptr) return 0;
  // Unlike apiAudioRecoderGetQuanPoint, a missing target is a failure here, so 1 means that
  // *pLevels was filled.
  if (pLevels == nullptr) {
    DebugLogFormat("apiAudioRecorderGetLevels handle: 0x%.8x no levels record", Low32(hRecorder));
    return 0;
  }
  // No control lock: the notification callback may call it while a host thread holds the lock.
  *pLevels = pRecorder->m_Levels.Read();
  return 1;
}

// Tags and the container change what the next encoding context is told, so they wait until
// this recorder's capture has ended: a roll-over on the capture thread reads them.
CORVEXA_API int32_t apiAudioRecorderSetTag(HRECORDER hRecorder, const char* szKey,
                                           const char* szValue) {
  CCorvexaImp* pRecorder = Recorder(hRecorder);
  if (pRecorder == nullptr) return 0;
  // Held from the OwnsCapture test to the copy at the end, so that no apiAudioRecorderStart on
  // another thread can come between them.
  const auto lock = pRecorder->LockControl();
  // One past the last index stands for "not found". A null szKey skips the loop and so ends as an
  // unknown key too.
  size_t nKey = std::size(CCorvexaImp::kTagKeys);
  for (size_t i = 0; szKey != nullptr && i < std::size(CCorvexaImp::kTagKeys); ++i) {
    if (SameWord(szKey, CCorvexaImp::kTagKeys[i])) nKey = i;
  }
  const size_t nLength = szValue != nullptr ? std::strlen(szValue) : 0;
  // The first reason that applies is the one traced. The key is tested first because nKey is an
  // index only once it was found, and a length equal to the field's size is refused because the
  // terminator needs a byte.
  const char* szRefused = nKey == std::size(CCorvexaImp::kTagKeys)             ? "unknown key"
                          : nLength >= sizeof(pRecorder->m_szTags[0])          ? "value too long"
                          : nLength > 0 && !corvexa::platform::IsUtf8(szValue) ? "value not UTF-8"
                          : pRecorder->OwnsCapture()                           ? "recorder captures"
                                                                               : nullptr;
  if (szRefused != nullptr) {
    DebugLogFormat("apiAudioRecorderSetTag handle: 0x%.8x %s refused: %s", Low32(hRecorder),
                   szKey != nullptr ? szKey : "(null)", szRefused);
    return 0;
  }
  // A null or empty value clears the tag: nLength is 0, so one byte, the terminator of "", is
  // copied.
  std::memcpy(pRecorder->m_szTags[nKey], nLength > 0 ? szValue : "", nLength + 1);
  return 1;
}

CORVEXA_API int32_t apiAudioRecorderSetContainer(HRECORDER hRecorder, const char* szContainer) {
  CCorvexaImp* pRecorder = Recorder(hRecorder);
  if (pRecorder == nullptr) return 0;
  const auto lock = pRecorder->LockControl();
  const size_t nLength = szContainer != nullptr ? std::strlen(szContainer) : 0;
  // Only length and timing are judged here; whether the name is a known container is not checked.
  const char* szRefused = nLength >= sizeof(pRecorder->m_szContainer) ? "name too long"
                          : pRecorder->OwnsCapture()                  ? "recorder captures"
                                                                      : nullptr;
  if (szRefused != nullptr) {
    DebugLogFormat("apiAudioRecorderSetContainer handle: 0x%.8x refused: %s", Low32(hRecorder),
                   szRefused);
    return 0;
  }
  // As with tags, null or "" copies the terminator alone and so takes back an earlier choice.
  std::memcpy(pRecorder->m_szContainer, nLength > 0 ? szContainer : "", nLength + 1);
  return 1;
}

CORVEXA_API int32_t apiAudioRecorderGetPath(HRECORDER hRecorder, int32_t nKind, char* szPath,
                                            int32_t nSize) {
  CCorvexaImp* pRecorder = Recorder(hRecorder);
  // A bad handle or an unknown kind gives -1, and the buffer is emptied so that the host does not
  // read an old path from it.
  if (pRecorder == nullptr || (nKind != CVX_PATH_WRITING && nKind != CVX_PATH_FINAL)) {
    if (szPath != nullptr && nSize > 0) szPath[0] = '\0';
    return -1;
  }
  int32_t nLength = 0;
  // No control lock: a callback may ask. The context stays open while it answers.
  pRecorder->WithEncoder([&](TessalineContext* hEncoder) {
    nLength = hEncoder != nullptr ? apiEncoderGetPath(hEncoder, nKind, szPath, nSize) : 0;
  });
  // With no open context, nothing has written to szPath, so it is emptied here.
  if (nLength <= 0 && szPath != nullptr && nSize > 0) szPath[0] = '\0';
  // A negative answer from the encoder becomes 0, which keeps -1 for a bad handle or kind.
  return nLength < 0 ? 0 : nLength;
}

CORVEXA_API int32_t apiAudioRecorderSetReplaceExisting(HRECORDER hRecorder, int32_t bReplace) {
  return Set(hRecorder, &CCorvexaImp::m_bReplaceExisting, bReplace != 0 ? 1 : 0);
}

CORVEXA_API int32_t apiAudioRecorderGetFileCount(HRECORDER hRecorder) {
  CCorvexaImp* pRecorder = Recorder(hRecorder);
  // -1 marks a null handle, since 0 is a valid count: no file finished yet.
  return pRecorder != nullptr ? pRecorder->m_Files.Count() : -1;
}

CORVEXA_API int32_t apiAudioRecorderGetFile(HRECORDER hRecorder, int32_t nIndex,
                                            CorvexaFileInfo* pInfo, char* szPath, int32_t nSize) {
  CCorvexaImp* pRecorder = Recorder(hRecorder);
  const int32_t nLength =
      pRecorder != nullptr ? pRecorder->m_Files.Get(nIndex, pInfo, szPath, nSize) : -1;
  // Get leaves szPath untouched when there is no such entry, so the buffer is emptied here, for a
  // null handle as well.
  if (nLength < 0 && szPath != nullptr && nSize > 0) szPath[0] = '\0';
  return nLength;
}

// ---- Capture set-up and reasons ----

CORVEXA_API int32_t apiAudioRecorderSetCaptureSetting(HRECORDER hRecorder, const char* szKey,
                                                      const char* szValue) {
  // The handle is only checked and traced: pmcSetSetting is not told which recorder asked.
  if (Recorder(hRecorder) == nullptr) return 0;
  DebugLogFormat("apiAudioRecorderSetCaptureSetting handle: 0x%.8x %s = %s", Low32(hRecorder),
                 szKey != nullptr ? szKey : "(null)", szValue != nullptr ? szValue : "(null)");
  return pmcSetSetting(szKey, szValue) != 0 ? 1 : 0;
}

CORVEXA_API int32_t apiAudioRecorderGetLastError(HRECORDER hRecorder, char* szBuffer,
                                                 int32_t nSize) {
  CCorvexaImp* pRecorder = Recorder(hRecorder);
  if (pRecorder == nullptr) return -1;
  // No control lock is taken, so the call does not wait behind a Start or Stop on another thread.
  return pRecorder->LastError(szBuffer, nSize);
}

}  // extern "C"
