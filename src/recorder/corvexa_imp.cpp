// The recorder's control sequences: creation, Start, Stop, the encoding context and detection.
#include "recorder/corvexa_imp.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>

#include "outside/pelmora_contract.h"
#include "recorder/background_fetch.h"
#include "system/debuglog.h"
#include "system/platform.h"

namespace platform = corvexa::platform;

namespace {
constexpr int32_t kCaptureBufferMs = 100;
constexpr int32_t kSampleFormatS16 = 1;
constexpr int32_t kBitsPerSample = 16;
// A push from a source that can wait waits this long for room while the encoder makes none;
// longer, the encoder is stuck and the recording ends with what it has.
constexpr int32_t kPushWaitMs = 10000;

thread_local int t_nCallbacks = 0;

// The recorder whose capture runs or may still run. The capture library runs one capture per
// process and pmcEndRecord ends it whoever began it, so no recorder ends another one's.
std::atomic<CCorvexaImp*> g_pCaptureOwner{nullptr};

// Every reason of the capture library reaches the diagnostic log's outputs.
void OnCaptureReport(const char* szLine, void* /*pContext*/) {
  DebugLog(szLine);
}

// The encoder's reason for the call on hEncoder that just failed, as its trace line reads.
void EncoderReason(TessalineContext* hEncoder, char* szReason, size_t nSize) {
  char szText[512] = {};
  apiEncoderGetLastError(hEncoder, szText, sizeof(szText));
  std::snprintf(szReason, nSize, "tessaline: %s", szText);
}
}  // namespace

CallbackScope::CallbackScope() {
  ++t_nCallbacks;
}

CallbackScope::~CallbackScope() {
  --t_nCallbacks;
}

bool CallbackScope::Active() {
  return t_nCallbacks > 0;
}

int32_t CaptureSampleRateFor(int nOsMajorVersion) {
  return nOsMajorVersion >= 6 ? 48000 : 44100;
}

CCorvexaImp::CCorvexaImp(NotifyCallback pCBNotify)
    : m_pCBNotify(pCBNotify),
      m_nSrcChannels(2),
      m_nSrcSampleRate(CaptureSampleRateFor(platform::OsMajorVersion())) {
  static const bool bRouted = pmcSetReportCallback(&OnCaptureReport, nullptr) != 0;
  (void)bRouted;
}

CCorvexaImp::~CCorvexaImp() {
  DebugLog("CCorvexaImp::~CCorvexaImp");
}

int64_t CCorvexaImp::BufferDurationMs(uint32_t nBytes) const {
  return ((static_cast<int64_t>(nBytes) * 1000) / m_nSrcChannels / m_nSrcSampleRate) / 2;
}

void CCorvexaImp::Notify(int64_t nTimeMs, const QuanPoint& peaks) const {
  if (m_pCBNotify == nullptr) return;
  const QuanPoint copy = peaks;
  m_pCBNotify(nTimeMs, &copy);
}

void CCorvexaImp::SendStopNotification(const QuanPoint& peaks, CorvexaStopReason nReason,
                                       const char* szDetail) {
  if (nReason == CVX_STOP_ROLL_OVER_FAILED && LastError(nullptr, 0) == 0) {
    // No library failed: no name for the next file was found.
    char szReason[kMaxPath + 64];
    std::snprintf(szReason, sizeof(szReason), "corvexa: no name for the next file beside %s",
                  szDetail);
    SetLastError(szReason);
  }
  {
    // The first reason since Start is kept.
    const std::lock_guard<std::mutex> lock(m_stopMutex);
    if (m_nStopReason.load(std::memory_order_relaxed) == CVX_STOP_NONE) {
      std::snprintf(m_szStopDetail, sizeof(m_szStopDetail), "%s", szDetail);
      m_nStopReason.store(nReason, std::memory_order_release);
    }
  }
  if (m_pCBNotify != nullptr) {
    Notify(-1, peaks);
  } else {
    m_nState.store(EN_RS_STOPPED);
  }
}

void CCorvexaImp::KeepFailure(CorvexaStopReason nReason, const char* szDetail) {
  const std::lock_guard<std::mutex> lock(m_stopMutex);
  const int32_t nKept = m_nStopReason.load(std::memory_order_relaxed);
  // A file that failed says more than the rule that ended the recording before it.
  if (nKept == CVX_STOP_NONE || nKept == CVX_STOP_TIME_LIMIT || nKept == CVX_STOP_SIZE_LIMIT ||
      nKept == CVX_STOP_SILENCE) {
    std::snprintf(m_szStopDetail, sizeof(m_szStopDetail), "%s", szDetail);
    m_nStopReason.store(nReason, std::memory_order_release);
  } else if (nKept == CVX_STOP_ENCODER_FAILED && nReason != CVX_STOP_ROLL_OVER_FAILED) {
    // The encoder's reason once its file is finished: it says where the audio went.
    std::snprintf(m_szStopDetail, sizeof(m_szStopDetail), "%s", szDetail);
  }
}

int32_t CCorvexaImp::StopReason(char* szText, int32_t nSize) const {
  const std::lock_guard<std::mutex> lock(m_stopMutex);
  const int32_t nReason = m_nStopReason.load(std::memory_order_acquire);
  if (szText != nullptr && nSize > 0) {
    std::snprintf(szText, static_cast<size_t>(nSize), "%s",
                  nReason == CVX_STOP_NONE ? "" : m_szStopDetail);
  }
  return nReason;
}

void CCorvexaImp::SetLastError(const char* szReason) {
  const std::lock_guard<std::mutex> lock(m_lastErrorMutex);
  std::snprintf(m_szLastError, sizeof(m_szLastError), "%s", szReason);
}

void CCorvexaImp::SetLastErrorFromCapture() {
  const std::lock_guard<std::mutex> lock(m_lastErrorMutex);
  if (pmcGetLastError(m_szLastError, sizeof(m_szLastError)) == 0) {
    std::snprintf(m_szLastError, sizeof(m_szLastError), "pelmora: the capture library failed");
  }
}

int32_t CCorvexaImp::LastError(char* szText, int32_t nSize) const {
  const std::lock_guard<std::mutex> lock(m_lastErrorMutex);
  if (szText != nullptr && nSize > 0) {
    std::snprintf(szText, static_cast<size_t>(nSize), "%s", m_szLastError);
  }
  return static_cast<int32_t>(std::strlen(m_szLastError));
}

void CCorvexaImp::NoteFinishedFile(TessalineContext* hEncoder) {
  std::string where;
  const int32_t nPlace = m_Files.Add(hEncoder, m_nTimeRecorded.load(), &where);
  char szReason[kStopDetailSize];
  const int32_t nCode = apiEncoderGetLastError(hEncoder, szReason, sizeof(szReason));
  if (nPlace == CVX_FILE_RENAMED) {
    DebugLogFormat("CCorvexaImp file %s was taken meanwhile, kept as %s", m_szOutputPath,
                   where.c_str());
    // Not a reason to stop; a reason kept already says where this file went too.
    const std::lock_guard<std::mutex> lock(m_stopMutex);
    if (m_nStopReason.load(std::memory_order_relaxed) != CVX_STOP_NONE) {
      const size_t nLength = std::strlen(m_szStopDetail);
      std::snprintf(m_szStopDetail + nLength, sizeof(m_szStopDetail) - nLength,
                    "%s%s was taken meanwhile: the file is %s", nLength > 0 ? "; " : "",
                    m_szOutputPath, where.c_str());
    }
  }
  if (nPlace == CVX_FILE_MOVED || nPlace == CVX_FILE_TEMPORARY || nPlace == TESSALINE_FILE_LOST) {
    DebugLogFormat("CCorvexaImp file not finished at its path: %s", szReason);
    KeepFailure(CVX_STOP_FINISH_FAILED, szReason);
  } else if (nCode != 0) {
    KeepFailure(CVX_STOP_ENCODER_FAILED, szReason);
  }
}

std::unique_lock<std::mutex> CCorvexaImp::LockControl() {
  if (CallbackScope::Active()) return std::unique_lock<std::mutex>();
  return std::unique_lock<std::mutex>(m_control);
}

bool CCorvexaImp::OwnsCapture() const {
  return g_pCaptureOwner.load() == this;
}

bool CCorvexaImp::ClaimCapture() {
  CCorvexaImp* pOwner = nullptr;
  return g_pCaptureOwner.compare_exchange_strong(pOwner, this) || pOwner == this;
}

void CCorvexaImp::ReleaseCapture() {
  CCorvexaImp* pOwner = this;
  g_pCaptureOwner.compare_exchange_strong(pOwner, nullptr);
}

TessalineContext* CCorvexaImp::TakeEncoder() {
  TessalineContext* hEncoder = m_hEncoder.exchange(nullptr);
  // A host call that loaded the context before the exchange finishes first; those calls return
  // at once, so the wait is short even on the capture thread.
  while (m_nEncoderUsers.load() != 0) std::this_thread::yield();
  return hEncoder;
}

void CCorvexaImp::AskStop() {
  m_bStopAsked.store(1);
  // A Start that waits in the capture library's open gives up once that library is told to end.
  // It is told again until Start is done: the first word may come before Start reaches the open.
  // The capture it ends, if any, is this recorder's own.
  while (!CallbackScope::Active() && m_nState.load() == EN_RS_STARTING && OwnsCapture()) {
    pmcEndRecord();
    platform::SleepMs(10);
  }
}

void CCorvexaImp::SetPushWait(TessalineContext* hEncoder) const {
  if (m_bCaptureLive.load() == 0) apiEncoderSetPushWait(hEncoder, kPushWaitMs);
}

void CCorvexaImp::DrainAndClose(TessalineContext* hEncoder, uint32_t nPollMs, bool bTraced) {
  if (bTraced) DebugLog("CCorvexaImp::Stop m_hEncoder apiEncoderStop start");
  apiEncoderStop(hEncoder);
  if (bTraced) DebugLog("CCorvexaImp::Stop m_hEncoder apiEncoderStop end");
  while (apiEncodeIsDone(hEncoder) == 0) platform::SleepMs(nPollMs);
  NoteFinishedFile(hEncoder);
  if (bTraced) DebugLog("CCorvexaImp::Stop apiEncoderClose start");
  apiEncoderClose(hEncoder);
  if (bTraced) DebugLog("CCorvexaImp::Stop apiEncoderClose end");
}

int32_t CCorvexaImp::CloseEncoder() {
  // Taking the handle first makes the context ours alone: no other caller closes it twice.
  if (TessalineContext* hEncoder = TakeEncoder()) {
    DrainAndClose(hEncoder, 5, false);
  }
  return 1;
}

int32_t CCorvexaImp::InitEncoder(bool bStartFile) {
  DebugLog("CCorvexaImp::InitEncoder IN");
  TessalineContext* hEncoder = apiEncoderCreate();
  if (hEncoder == nullptr) {
    DebugLog("CCorvexaImp::InitEncoder called apiEncoderCreate failed");
    SetLastError("tessaline: apiEncoderCreate failed");
    return 0;
  }
  // A context that fails half-way is closed here, so no half-configured file stays open; its
  // reason is taken first.
  auto keepReason = [this, hEncoder] {
    char szReason[600];
    EncoderReason(hEncoder, szReason, sizeof(szReason));
    SetLastError(szReason);
  };
  auto fail = [hEncoder, &keepReason](const char* szLine) {
    DebugLog(szLine);
    keepReason();
    apiEncoderClose(hEncoder);
    return 0;
  };
  const AudioRecordParam& param = m_RecordParam;
  if (apiEncoderSetAudioSrcContext2(hEncoder, m_nSrcChannels, m_nSrcSampleRate, kSampleFormatS16) <=
      0) {
    return fail("CCorvexaImp::InitEncoder apiEncoderSetAudioSrcContext2 failed");
  }
  if (apiEncoderSetAudioBitrate(hEncoder, param.nBitrate) <= 0) {
    return fail("CCorvexaImp::InitEncoder apiEncoderSetAudioBitrate failed");
  }
  DebugLogFormat("apiEncoderSetAudioEncodeContext ch:%d sample:%d", param.nChannels,
                 param.nSamples);
  if (apiEncoderSetAudioEncodeContext(hEncoder, param.nChannels, param.nSamples) <= 0) {
    return fail("CCorvexaImp::InitEncoder apiEncoderSetAudioEncodeContext failed");
  }
  char szEncoder[sizeof(param.szEncoder) + 1] = {};
  std::memcpy(szEncoder, param.szEncoder, sizeof(param.szEncoder));
  if (szEncoder[0] != '\0' && apiEncoderSetAudioCodec(hEncoder, szEncoder) <= 0) {
    return fail("CCorvexaImp::InitEncoder apiEncoderSetAudioCodec failed");
  }
  if (m_bEnableNs.load() != 0) {
    const int32_t nLevel = m_NsLevel.load();
    DebugLogFormat("EnableNs m_NsLevel:%d", nLevel);
    apiEncoderEnableNs(hEncoder);
    apiEncoderSetNsLevel(hEncoder, nLevel);
  }
  if (const int32_t nQuality = m_nMp3VbrQuality.load(); nQuality >= 0) {
    apiEncoderMp3VbrQuality(hEncoder, nQuality);
    DebugLogFormat("EnableVbr m_nMp3VbrQuality:%d", nQuality);
  }
  if (const int32_t nAgcDb = m_nAgcDb.load(); nAgcDb > 0) apiEncoderSetAgcDb(hEncoder, nAgcDb);
  for (size_t i = 0; i < std::size(kTagKeys); ++i) {
    if (m_szTags[i][0] != '\0' && apiEncoderSetTag(hEncoder, kTagKeys[i], m_szTags[i]) <= 0) {
      return fail("CCorvexaImp::InitEncoder apiEncoderSetTag failed");
    }
  }
  if (m_szContainer[0] != '\0' && apiEncoderSetContainer(hEncoder, m_szContainer) <= 0) {
    return fail("CCorvexaImp::InitEncoder apiEncoderSetContainer failed");
  }
  // A file that came to a new name meanwhile is kept; so is one at Start's path when the host
  // asked for that.
  if ((!bStartFile || m_bReplaceExisting.load() == 0) && apiEncoderSetReplace(hEncoder, 0) <= 0) {
    return fail("CCorvexaImp::InitEncoder apiEncoderSetReplace failed");
  }
  DebugLog(m_szOutputPath);
  if (apiEncoderSetOutputPath(hEncoder, m_szOutputPath) <= 0) {
    return fail("CCorvexaImp::InitEncoder apiEncoderSetOutputPath failed");
  }
  if (const int32_t ret = apiEncoderEncode(hEncoder); ret <= 0) {
    char line[1024];
    std::snprintf(line, sizeof(line),
                  "CCorvexaImp::InitEncoder apiEncoderEncode failed! ret:0x%.8x dw:%d",
                  static_cast<unsigned>(ret), ret);
    platform::DebugOutput(line);
    keepReason();
    apiEncoderClose(hEncoder);
    return 0;
  }
  SetPushWait(hEncoder);
  SetLastError("");
  m_hEncoder.store(hEncoder);
  DebugLog("CCorvexaImp::InitEncoder OUT");
  return 1;
}

int32_t CCorvexaImp::Start(const char* szOutputPath, const AudioRecordParam& param) {
  DebugLog("CCorvexaImp::Start IN");
  SetLastError("");
  if (!ClaimCapture()) {
    // Beginning capture would end the other recorder's recording without a word to its host.
    DebugLog("CCorvexaImp::Start capture runs for another recorder");
    SetLastError("corvexa: the capture runs for another recorder");
    DebugLog("CCorvexaImp::Start OUT FALSE");
    return 0;
  }
  if (m_bCapturing.load() != 0) pmcEndRecord();
  m_bStopAsked.store(0);
  m_nState.store(EN_RS_STARTING);
  // This recorder's capture has ended: a recording it still held is finished properly before
  // the next one opens, and the new path and record can be stored without a reader.
  CloseEncoder();
  CloseBackground(*this);
  std::snprintf(m_szOutputPath, sizeof(m_szOutputPath), "%s", szOutputPath);
  m_RecordParam = param;
  {
    const std::lock_guard<std::mutex> lock(m_stopMutex);
    m_szStopDetail[0] = '\0';
    m_nStopReason.store(CVX_STOP_NONE);
  }
  m_Files.Clear();
  m_Levels.RestartCounts();
  // Until the capture settings are read, pushes are those of a live capture: they never wait.
  m_bCaptureLive.store(1);

  auto fail = [this](const char* szLine) {
    DebugLog(szLine);
    CloseEncoder();
    m_nState.store(EN_RS_STOPPED);
    ReleaseCapture();
    DebugLog("CCorvexaImp::Start OUT FALSE");
    return 0;
  };
  if (InitEncoder(true) == 0) return fail("CCorvexaImp::Start called InitEncoder failed");
  OpenBackground(*this);
  m_nTimeRecorded.store(0);
  if (m_bStopAsked.load() != 0) return fail("CCorvexaImp::Start stopped while starting");

  const std::wstring settingsPath = platform::CaptureSettingsPath();
  platform::DebugOutputWide(settingsPath.c_str());
  if (pmcInitSetting(settingsPath.c_str()) == 0) {
    SetLastErrorFromCapture();
    return fail("CCorvexaImp::Start called pmcInitSetting failed");
  }
  DebugLog("CCorvexaImp::Start called pmcInitSetting");
  if (pmcSetFormat(static_cast<uint16_t>(m_nSrcChannels), m_nSrcSampleRate, kBitsPerSample) == 0) {
    SetLastErrorFromCapture();
    return fail("CCorvexaImp::Start called pmcSetFormat failed");
  }
  DebugLog("CCorvexaImp::Start called pmcSetFormat");
  m_nCaptureOpt.store(pmcGetOption());
  // A source that waits for the callback (a file) is recorded whole: its pushes wait for the
  // encoder instead of failing when they outrun it. A live capture never waits.
  m_bCaptureLive.store(pmcIsLive() != 0 ? 1 : 0);
  if (TessalineContext* hEncoder = m_hEncoder.load()) SetPushWait(hEncoder);
  if (pmcBeginRecord(kCaptureBufferMs, &CCorvexaImp::PelmoraCallBack, this) == 0) {
    SetLastErrorFromCapture();
    m_bCapturing.store(0);
    return fail("CCorvexaImp::Start called pmcBeginRecord failed");
  }
  DebugLog("CCorvexaImp::Start called pmcBeginRecord");
  m_bCapturing.store(1);
  m_nState.store(EN_RS_RECORDING);
  DebugLog("CCorvexaImp::Start OUT TRUE");
  return 1;
}

int32_t CCorvexaImp::Stop() {
  DebugLog("CCorvexaImp::Stop IN");
  while (m_nState.load() == EN_RS_STARTING) platform::SleepMs(10);
  m_nState.store(EN_RS_STOPPED);
  if (m_bCapturing.load() != 0) {
    if (ClaimCapture()) {
      DebugLog("CCorvexaImp::Stop pmcEndRecord start");
      pmcEndRecord();
      // Inside a callback the call only stops further deliveries: the capture is let go by the
      // host's Stop, Start or Close, once pmcEndRecord there has waited for the capture thread.
      if (!CallbackScope::Active()) ReleaseCapture();
      DebugLog("CCorvexaImp::Stop pmcEndRecord end");
    } else {
      DebugLog("CCorvexaImp::Stop capture of another recorder left running");
    }
  }
  if (TessalineContext* hEncoder = TakeEncoder()) {
    DrainAndClose(hEncoder, 10, true);
  }
  CloseBackground(*this);
  DebugLog("CCorvexaImp::Stop OUT");
  return 1;
}

int32_t CCorvexaImp::BeginDetect() {
  const bool bHeld = OwnsCapture();
  SetLastError("");
  if (!ClaimCapture()) {
    DebugLog("CCorvexaImp::BeginDetect capture runs for another recorder");
    SetLastError("corvexa: the capture runs for another recorder");
    return 0;
  }
  if (pmcSetFormat(static_cast<uint16_t>(m_nSrcChannels), m_nSrcSampleRate, kBitsPerSample) == 0) {
    SetLastErrorFromCapture();
    if (!bHeld) ReleaseCapture();
    return 0;
  }
  // A failed begin has ended any capture of this recorder that still ran.
  if (pmcBeginRecord(kCaptureBufferMs, &CCorvexaImp::PelmoraCallBack, this) == 0) {
    SetLastErrorFromCapture();
    ReleaseCapture();
    return 0;
  }
  m_nState.store(EN_RS_IDLE);
  m_bCapturing.store(1);
  return 1;
}
