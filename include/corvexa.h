/*
 * Corvexa: the exported interface of the audio-recorder engine.
 *
 * A host creates a recorder, configures it with the setters, starts a recording into an output
 * file, may pause and continue it, stops it and closes the recorder. Every function is plain C
 * with an undecorated name. Results are 1 for success and 0 for failure unless stated otherwise;
 * a null handle makes a function return 0 without effect (apiCloseAudioReocrder returns 1).
 *
 * Threads: every function may be called from any host thread. The notification and file-path
 * callbacks run on the capture thread. From inside a callback a host may call the setters,
 * apiAudioRecoderGetQuanPoint, apiAudioRecorderPause and apiAudioRecorderContinue; it must not
 * call apiAudioRecorderStart, apiAudioRecorderStop, apiAudioRecoderDetect or
 * apiCloseAudioReocrder there (they end the capture that is calling it). The control calls of
 * one recorder (Start, Stop, Pause, Continue, Detect, Close) from several host threads run one
 * after the other.
 *
 * One capture runs in the process at a time. While one recorder captures (records or detects,
 * until its apiAudioRecorderStop), apiAudioRecorderStart of another recorder fails with 0 and
 * apiAudioRecoderDetect of another begins nothing; the running capture is left as it is.
 */
#ifndef CORVEXA_H
#define CORVEXA_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(CORVEXA_BUILDING)
#define CORVEXA_API __declspec(dllexport)
#else
#define CORVEXA_API __declspec(dllimport)
#endif
#else
#define CORVEXA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque recorder handle, valid from creation to apiCloseAudioReocrder. */
typedef struct CorvexaRecorder* HRECORDER;

/* The start record of apiAudioRecorderStart: 56 bytes, little-endian, natural alignment. */
typedef struct AudioRecordParam {
  char szEncoder[32];    /* codec name for the encoder library; empty: none is named */
  int32_t nBitrate;      /* bit rate of the encoded stream, bits per second */
  int32_t nSamples;      /* sample rate of the encoded stream, Hz */
  int32_t nChannels;     /* channel count of the encoded stream */
  int32_t bPauseSlience; /* non-zero: leave out quiet stretches longer than a second */
  double fVolGain;       /* overall gain applied to the recording (1.0 is unity) */
} AudioRecordParam;

/* Peaks of the latest captured buffer. */
typedef struct QuanPoint {
  int32_t nMax1;
  int32_t nMin1;
  int32_t nMax2;
  int32_t nMin2;
} QuanPoint;

/* Called on the capture thread with the recorded time in milliseconds, or -1 when the recording
 * must end, and the peaks of the buffer; the pointer is valid only during the call. */
typedef void (*NotifyCallback)(int64_t nTimeMs, const QuanPoint* pPoint);

/* Called on the capture thread at a roll-over with a zero-filled 260-byte buffer into which the
 * host may write the next output path; an empty answer leaves the naming to the recorder. */
typedef void (*FilePathCallback)(char* szPath);

/* Values of the recorder state. */
enum RecorderState {
  EN_RS_IDLE = 0,
  EN_RS_RECORDING = 1,
  EN_RS_PAUSED = 2,
  EN_RS_STOPPED = 3,
  EN_RS_STARTING = 4
};

/* Silence rules, a bit set. */
enum SlienceAction { EN_SLA_PAUSE = 1, EN_SLA_NEW = 2, EN_SLA_STOP = 4 };

/* Creation: any thread, also from a callback. The notification callback is fixed for the
 * recorder's life; apiCreateAudioReocrder2 makes a recorder that never calls back. */
CORVEXA_API HRECORDER apiCreateAudioReocrder(NotifyCallback pCBNotify);
CORVEXA_API HRECORDER apiCreateAudioReocrder2(void);
/* Destruction: any thread, never from this recorder's callbacks. A recorder that still captures
 * or holds a file is stopped first, so the file is finished. Always returns 1. */
CORVEXA_API int32_t apiCloseAudioReocrder(HRECORDER hRecorder);

/* Peaks of the latest buffer; a null record copies nothing and still succeeds. Any thread, also
 * from a callback; a copy may mix two consecutive buffers. */
CORVEXA_API int32_t apiAudioRecoderGetQuanPoint(HRECORDER hRecorder, QuanPoint* pPoint);

/* Settings: each stores its value unchanged and may be called at any time, from any thread, also
 * from a callback; changes reach the capture thread with the next buffer, or the next encoding
 * context where noted. */
CORVEXA_API int32_t apiAudioRecoderSetMixAudio(HRECORDER hRecorder, const char* szPath);
CORVEXA_API int32_t apiAudioRecorderSetSteroVolGain(HRECORDER hRecorder, double fGain);
CORVEXA_API int32_t apiAudioRecorderSetMicphoneVolGain(HRECORDER hRecorder, double fGain);
CORVEXA_API int32_t apiAudioRecorderSetMixSteroMicphone(HRECORDER hRecorder, int32_t bMix);
CORVEXA_API int32_t apiAudioRecorderSetRecordingOpt(HRECORDER hRecorder, int32_t nRecordingOpt);
CORVEXA_API int32_t apiAudioRecorderSetUserSlienceDB(HRECORDER hRecorder, double dbSlience);
CORVEXA_API int32_t apiAudioRecorderDoPauseWhenSlience(HRECORDER hRecorder, int64_t nTimeMs);
CORVEXA_API int32_t apiAudioRecorderDoNewWhenSlience(HRECORDER hRecorder, int64_t nTimeMs);
CORVEXA_API int32_t apiAudioRecorderDoStopWhenSlience(HRECORDER hRecorder, int64_t nTimeMs);
CORVEXA_API int32_t apiAudioRecorderSetLimitTime(HRECORDER hRecorder, int64_t nTimeMs,
                                                 int32_t nReocrdAgain);
CORVEXA_API int32_t apiAudioRecorderSetLimitSize(HRECORDER hRecorder, int64_t nBytes,
                                                 int32_t nReocrdAgain);
/* Noise suppression: read when an encoding context is opened. */
CORVEXA_API int32_t apiAudioRecorderEnableNs(HRECORDER hRecorder);
/* Switches suppression and also tells the open encoding context at once, forwarding the
 * suppression level (0 to 3) and the gain-control target in dB below full scale (0: off). */
CORVEXA_API int32_t apiAudioRecorderEnableNs2(HRECORDER hRecorder, int32_t bEnable,
                                              int32_t nNsLevel, int32_t nAgcDb);
CORVEXA_API int32_t apiAudioRecorderSetNsLevel(HRECORDER hRecorder, int32_t nLevel);
CORVEXA_API int32_t apiAudioRecorderSetMp3VbrQuality(HRECORDER hRecorder, int32_t nQuality);
CORVEXA_API int32_t apiAudioRecorderSetAgcDb(HRECORDER hRecorder, int32_t nAgcDb);
CORVEXA_API int32_t apiAudioRecorderSetCBFilePath(HRECORDER hRecorder,
                                                  FilePathCallback pCBFilePath);

/* Begins a recording into szOutputPath; a recording this recorder still holds is finished
 * first. Refuses a null, empty or 260-byte-or-longer path and a null record. Any host thread,
 * never from a callback. */
CORVEXA_API int32_t apiAudioRecorderStart(HRECORDER hRecorder, const char* szOutputPath,
                                          const AudioRecordParam* pParam);
/* Pause and Continue: any thread, also from a callback; while paused, buffers are notified with
 * a standing time and nothing is recorded. */
CORVEXA_API int32_t apiAudioRecorderPause(HRECORDER hRecorder);
CORVEXA_API int32_t apiAudioRecorderContinue(HRECORDER hRecorder);
/* Ends capture and finishes the file; waits out a Start running on another thread. Any host
 * thread, never from a callback. */
CORVEXA_API int32_t apiAudioRecorderStop(HRECORDER hRecorder);
/* Detection: capture without an encoding context, for peaks and notifications only. Any host
 * thread, never from a callback; returns 1 whether or not capture began. */
CORVEXA_API int32_t apiAudioRecoderDetect(HRECORDER hRecorder);

/* Re-enables disabled capture endpoints and restarts the audio service; needs no recorder.
 * Any thread; blocks it for the restart, at most 30 seconds for each of the two service waits.
 * Returns 0 when the endpoints cannot be opened for writing, else 1. */
CORVEXA_API int32_t pmcEnableVistaStereo(void);

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus)
static_assert(sizeof(AudioRecordParam) == 56, "AudioRecordParam is 56 bytes");
static_assert(offsetof(AudioRecordParam, nBitrate) == 32, "nBitrate at 32");
static_assert(offsetof(AudioRecordParam, nSamples) == 36, "nSamples at 36");
static_assert(offsetof(AudioRecordParam, nChannels) == 40, "nChannels at 40");
static_assert(offsetof(AudioRecordParam, bPauseSlience) == 44, "bPauseSlience at 44");
static_assert(offsetof(AudioRecordParam, fVolGain) == 48, "fVolGain at 48");
static_assert(sizeof(QuanPoint) == 16, "QuanPoint is 16 bytes");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(AudioRecordParam) == 56, "AudioRecordParam is 56 bytes");
_Static_assert(sizeof(QuanPoint) == 16, "QuanPoint is 16 bytes");
#endif

#endif /* CORVEXA_H */
