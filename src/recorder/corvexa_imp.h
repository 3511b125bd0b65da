// The recorder behind a handle: its settings, its state and the sequences that record.
//
// Two kinds of thread meet here: host threads call the exports, the capture library's thread
// runs the callback frame. Every member both touch is an atomic: a setter stores, the frame loads
// once per buffer. m_RecordParam and the paths are written only while this recorder's capture is
// ended, so the capture thread never reads them half-written.
#ifndef CORVEXA_RECORDER_CORVEXA_IMP_H
#define CORVEXA_RECORDER_CORVEXA_IMP_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "corvexa.h"
#include "corvexa_ext.h"
#include "outside/tessaline_contract.h"
#include "recorder/finished_files.h"
#include "recorder/peak_meter.h"

struct MixAudioDecoder;

inline constexpr size_t kMaxPath = 260;

// The peaks of the latest buffer, readable by the host while the capture thread writes them. A
// copy may mix fields of two consecutive buffers.
struct AtomicQuanPoint {
  std::atomic<int32_t> nMax1{0}, nMin1{0}, nMax2{0}, nMin2{0};

  void Store(const QuanPoint& point) {
    nMax1.store(point.nMax1, std::memory_order_relaxed);
    nMin1.store(point.nMin1, std::memory_order_relaxed);
    nMax2.store(point.nMax2, std::memory_order_relaxed);
    nMin2.store(point.nMin2, std::memory_order_relaxed);
  }
  QuanPoint Load() const {
    return QuanPoint{nMax1.load(std::memory_order_relaxed), nMin1.load(std::memory_order_relaxed),
                     nMax2.load(std::memory_order_relaxed), nMin2.load(std::memory_order_relaxed)};
  }
};

class CCorvexaImp {
 public:
  explicit CCorvexaImp(NotifyCallback pCBNotify);
  ~CCorvexaImp();
  CCorvexaImp(const CCorvexaImp&) = delete;
  CCorvexaImp& operator=(const CCorvexaImp&) = delete;

  // Recording control. Start takes the output path and the start record and stores them once
  // an earlier capture of this recorder has ended.
  int32_t Start(const char* szOutputPath, const AudioRecordParam& param);
  int32_t Stop();
  // The host's Stop, before it waits for the control lock: a Start that waits on an input (a
  // background or a file source on a URL that does not answer) gives up, and so does a
  // background read in the callback. Any host thread.
  void AskStop();
  // bStartFile: the file of Start, whose path may hold a file to replace; every other file (a
  // roll-over) is a new name and replaces nothing.
  int32_t InitEncoder(bool bStartFile = false);
  int32_t CloseEncoder();
  int32_t BeginDetect();

  // The capture callback; pContext is the recorder.
  static int32_t PelmoraCallBack(void* pReserved1, void* pReserved2, void* pReserved3, void* pPcm,
                                 uint32_t nSize, void* pContext);

  // A time of -1 to the host, or the stopped state when the host gave no callback. The first
  // reason since Start is kept for apiAudioRecorderGetStopReason.
  void SendStopNotification(const QuanPoint& peaks, CorvexaStopReason nReason,
                            const char* szDetail = "");
  // The kept reason and its detail; any thread.
  int32_t StopReason(char* szText, int32_t nSize) const;

  // Why the latest Start, Detect or roll-over failed, as the library that failed said it; empty
  // after a success. Written by the host's threads and, at a roll-over, by the capture thread.
  void SetLastError(const char* szReason);
  // The capture library's reason for the call that just failed.
  void SetLastErrorFromCapture();
  // The reason copied into szText (nSize bytes, terminated); answers its length.
  int32_t LastError(char* szText, int32_t nSize) const;

  // Serialises the control calls of the host's threads on this recorder. On a capture thread it
  // takes nothing: a host thread holding the lock may be waiting in pmcEndRecord for the very
  // callback that runs there.
  std::unique_lock<std::mutex> LockControl();
  // This recorder's capture still runs, or may: Close must end it.
  bool OwnsCapture() const;
  // Runs fnUse with the open encoding context, or null, which no one closes while it runs.
  // For the host's calls into a context the capture thread may close at a roll-over.
  template <typename Use>
  void WithEncoder(Use fnUse) {
    m_nEncoderUsers.fetch_add(1);
    fnUse(m_hEncoder.load());
    m_nEncoderUsers.fetch_sub(1);
  }
  // An ordinary notification, when the host gave a callback.
  void Notify(int64_t nTimeMs, const QuanPoint& peaks) const;
  // Duration of a capture buffer in milliseconds, each division truncating.
  int64_t BufferDurationMs(uint32_t nBytes) const;

  // Members, in the order of the recorder's record.
  char m_szMixAudio[kMaxPath] = {};
  char m_szOutputPath[kMaxPath] = {};
  std::atomic<int32_t> m_bCapturing{0};
  AudioRecordParam m_RecordParam{};
  std::atomic<TessalineContext*> m_hEncoder{nullptr};
  const NotifyCallback m_pCBNotify;
  std::atomic<int32_t> m_nState{EN_RS_IDLE};
  std::atomic<int64_t> m_nTimeRecorded{0};
  std::atomic<MixAudioDecoder*> m_pMixDecoder{nullptr};
  std::atomic<double> m_dbSlienceDB{40.0};
  std::atomic<int64_t> m_nSlienceTime{0};
  std::atomic<int64_t> m_nSlienceStopTime{0};
  std::atomic<int32_t> m_nSlienceAction{0};
  std::atomic<int64_t> m_nLimitTime{0};
  std::atomic<int64_t> m_nLimitSize{0};
  std::atomic<int32_t> m_nLimitContinue{0};  // every limit setter writes it with its limit
  int64_t m_nSlienceStopAcc = 0;             // capture thread only
  int64_t m_nSlienceAcc = 0;                 // capture thread only
  std::atomic<int32_t> m_bEnableNs{0};
  std::atomic<int32_t> m_NsLevel{0};
  const int32_t m_nSrcChannels;
  const int32_t m_nSrcSampleRate;
  std::atomic<FilePathCallback> m_pCBFilePath{nullptr};
  std::atomic<int32_t> m_nMp3VbrQuality{-1};
  std::atomic<int32_t> m_nAgcDb{0};
  AtomicQuanPoint m_QuanPoint;
  ChannelLevels m_Levels;  // per-channel levels for apiAudioRecorderGetLevels
  std::atomic<double> m_fSteroVolGain{1.0};
  std::atomic<double> m_fMicphoneVolGain{1.0};
  std::atomic<int32_t> m_nCaptureOpt{0};
  std::atomic<int32_t> m_bMixSteroMicphone{0};
  std::atomic<int32_t> m_nRecordingOpt{3};  // every source kept until the host chooses
  // The capture's source waits for the callback (a file): pushes may wait for the encoder.
  std::atomic<int32_t> m_bCaptureLive{1};
  // Written by the host's setters only while this recorder does not capture, read by
  // InitEncoder: the encoder's tags, by key, and the container named over the extension.
  static constexpr const char* kTagKeys[5] = {"title", "artist", "album", "comment", "date"};
  char m_szTags[5][256] = {};
  char m_szContainer[16] = {};
  std::atomic<int32_t> m_bStopAsked{0};  // AskStop since Start began
  std::atomic<int32_t> m_nStopReason{CVX_STOP_NONE};
  // Room for two whole paths and their cause.
  static constexpr size_t kStopDetailSize = 2048;
  char m_szStopDetail[kStopDetailSize] = {};   // under m_stopMutex
  FinishedFiles m_Files;                       // since Start
  std::atomic<int32_t> m_bReplaceExisting{1};  // Start's file may replace one at its path

 private:
  void ProcessBuffer(int16_t* pPcm, uint32_t nSize);
  // Clears m_hEncoder and answers the context it held, once no WithEncoder call still uses it.
  TessalineContext* TakeEncoder();
  // The process runs one capture at a time: a recorder claims it before pmcBeginRecord and lets
  // it go once its capture has ended on a host thread. False when another recorder holds it.
  bool ClaimCapture();
  void ReleaseCapture();
  // How a push waits for room in the encoder's queue for a capture that can wait.
  void SetPushWait(TessalineContext* hEncoder) const;

  std::mutex m_control;
  // Guards m_szLastError for one short copy; never held for anything else.
  mutable std::mutex m_lastErrorMutex;
  char m_szLastError[8192] = {};
  // Guards the stop detail: held for copies only, by the capture thread too.
  mutable std::mutex m_stopMutex;
  std::atomic<int32_t> m_nEncoderUsers{0};  // WithEncoder calls in progress
  // Stops, drains and closes a context, polling apiEncodeIsDone every nPollMs, and notes where
  // its file went; bTraced writes the lines of Stop around each step.
  void DrainAndClose(TessalineContext* hEncoder, uint32_t nPollMs, bool bTraced);
  // Notes the finished file of hEncoder; a failure becomes the stop reason, over a rule's.
  void NoteFinishedFile(TessalineContext* hEncoder);
  // Keeps nReason with szDetail when no reason or only a rule's (a limit, the silence) is kept.
  void KeepFailure(CorvexaStopReason nReason, const char* szDetail);
};

// Marks the calling thread as running a capture callback while the scope lives.
class CallbackScope {
 public:
  CallbackScope();
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
  static bool Active();
};

// The capture sample rate for an operating system of the given major version.
int32_t CaptureSampleRateFor(int nOsMajorVersion);

#endif
