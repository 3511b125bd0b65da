/*
 * Pelmora: the capture library of the Corvexa family.
 *
 * Pelmora captures the system sound (the monitor of a PulseAudio sink), the microphone (a
 * PulseAudio source) or both, or reads an audio file as a built-in source, and hands signed
 * 16-bit interleaved PCM to a callback, one buffer of fixed duration at a time, on a thread of
 * its own. The interface carries no handle: one capture runs in the process at a time.
 *
 * Results are 0 for failure and non-zero for success. Every failure writes one line that says
 * why to standard error, starting with "pelmora: "; the same line goes to the callback of
 * pmcSetReportCallback and is what pmcGetLastError answers.
 *
 * Settings come from a file read by pmcInitSetting (section [capture]; keys backend, option,
 * sink, source, file, pace, timeout, reconnect) and from the environment variables
 * PELMORA_BACKEND, PELMORA_OPTION, PELMORA_SINK, PELMORA_SOURCE, PELMORA_FILE, PELMORA_PACE,
 * PELMORA_TIMEOUT and PELMORA_RECONNECT,
 * which win over the file, and from pmcSetSetting, which wins over both. Without a file the
 * defaults hold: backend "pulse", option 3, the server's default sink and source, pace "realtime".
 * The pace of the file backend is "realtime" (by the clock), "fast" (as fast as the callback
 * returns) or a speed such as "20x" (twenty times real time: for a host whose consumer cannot keep
 * up with "fast"). The file backend's input is a file or any URL FFmpeg opens; timeout is how many
 * seconds (0.1 to 3600, default 10) each open and read of it may wait for data (a server that does
 * not answer, or stalls).
 *
 * Threads: the control functions (pmcInitSetting, pmcSetFormat, pmcBeginRecord, pmcEndRecord)
 * may be called from any thread; they serialise among themselves. pmcGetOption and
 * pmcIsFinished may be called from any thread at any time, the callback included. Inside the
 * callback only pmcEndRecord, pmcGetOption and pmcIsFinished may be called: pmcInitSetting,
 * pmcSetFormat and pmcBeginRecord there would wait for the capture that is calling them, so
 * they fail there (result 0, and a line on standard error).
 */
#ifndef PELMORA_H
#define PELMORA_H

#include <stdint.h>
#include <wchar.h>

#if defined(_WIN32)
#if defined(PELMORA_BUILDING)
#define PELMORA_API __declspec(dllexport)
#else
#define PELMORA_API __declspec(dllimport)
#endif
#else
#define PELMORA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The capture callback, called once per buffer on Pelmora's capture thread, never on the
 * caller's thread and never twice at once.
 *
 * pReserved1, pReserved2, pReserved3: always null.
 * pPcm: nSize bytes of signed 16-bit little-endian samples, two channels interleaved, left
 *   first, in the format pmcSetFormat accepted. Writable; valid only during the call.
 * nSize: always the length of one buffer (the duration given to pmcBeginRecord), a whole number
 *   of frames; the last buffer of a file is padded with silence.
 * pContext: the pointer given to pmcBeginRecord.
 * The result is not looked at.
 *
 * The callback may block (the capture of a sound server is buffered meanwhile, up to five
 * seconds, and delivered at once afterwards; what does not fit becomes silence in its place, and
 * a line on standard error says how much) and may call pmcEndRecord, which then only stops
 * further deliveries.
 */
typedef int32_t (*PelmoraCallback)(void* pReserved1, void* pReserved2, void* pReserved3, void* pPcm,
                                   uint32_t nSize, void* pContext);

/*
 * Reads the settings file at szPath (wide characters; on POSIX the path is taken as UTF-32 and
 * converted to UTF-8), then the PELMORA_* environment variables over it. A path that does not
 * exist means the defaults. A file that cannot be read or is malformed (a line that is not a
 * key, a value or a section; a key outside [capture]; an unknown key), an unknown backend or
 * pace, or an option outside 1 to 3 fails and keeps the settings that held before. A relative
 * "file" in the settings file is taken relative to the settings file's folder.
 *
 * Thread safety: any thread, not inside the callback. Takes effect at the next pmcBeginRecord.
 */
PELMORA_API int32_t pmcInitSetting(const wchar_t* szPath);

/*
 * Sets the format of the buffers of the next capture: nChannels 2, nSampleRate 44100 or 48000,
 * nBitsPerSample 16. Any other format fails and leaves the format unchanged.
 *
 * Thread safety: any thread, not inside the callback. Takes effect at the next pmcBeginRecord.
 */
PELMORA_API int32_t pmcSetFormat(uint16_t nChannels, int32_t nSampleRate, int32_t nBitsPerSample);

/*
 * Which sources the stream carries: 1 system sound (the sink monitor, stereo as captured),
 * 2 microphone (stereo as captured), 3 both (each folded to mono, system sound in the left
 * channel, microphone in the right). For the file backend the file's stereo channels are
 * delivered as they are, whatever the option. The value is that of the settings read last (or
 * of the environment and defaults when pmcInitSetting never succeeded).
 *
 * Thread safety: any thread at any time, the callback included.
 */
PELMORA_API int32_t pmcGetOption(void);

/*
 * Begins capture: from now on pCallback receives, with pContext, buffers of nBufferMs
 * milliseconds each (1 to 1000; the frame count is rate × nBufferMs ÷ 1000, truncated). Ends a
 * capture that still runs first. Uses the settings of the last successful pmcInitSetting, or the
 * environment and defaults when there was none. Fails without a format from pmcSetFormat, with a
 * null callback, when the sound server cannot be reached or a named sink or source does not
 * exist, when the file cannot be opened or decoded, or when it does not answer within the
 * timeout or a pmcEndRecord from another thread ends the wait. An input that stops answering
 * later ends deliveries after the timeout, with a line on standard error, and the capture does
 * not count as finished.
 *
 * The PulseAudio backend delivers buffers on time while nothing plays (silence); it never
 * replaces the system sound by another source. It follows the server's default sink and source
 * when none was named, records the default instead of a named device that goes away, and when
 * the server goes away mid-capture delivers silence on time while it reconnects, for up to the
 * reconnect setting's seconds (30 by default; 0: at once), after which deliveries end and a line
 * on standard error says so. pmcGetStatus tells what happened.
 *
 * Thread safety: any thread, not inside the callback.
 */
PELMORA_API int32_t pmcBeginRecord(int32_t nBufferMs, PelmoraCallback pCallback, void* pContext);

/*
 * Ends capture. Outside the callback it returns once a callback in progress has returned, and
 * no callback starts after it; a pmcBeginRecord waiting for a file backend's input on another
 * thread gives up and fails. Inside the callback it only stops further deliveries and returns
 * at once; the capture's resources are released by the next pmcEndRecord or pmcBeginRecord from
 * outside the callback, or at unload. Safe when no capture runs, and twice. Always returns 1.
 *
 * Thread safety: any thread, the callback included.
 */
PELMORA_API int32_t pmcEndRecord(void);

/*
 * 1 once a finite source (the file backend) has delivered its last buffer and that callback
 * has returned; 0 before, after pmcBeginRecord, and always for the PulseAudio backend.
 *
 * Thread safety: any thread at any time, the callback included.
 */
PELMORA_API int32_t pmcIsFinished(void);

/*
 * Extension: 1 when the capture that pmcBeginRecord begins with the settings read last (or the
 * environment and defaults when pmcInitSetting never succeeded) is live: the PulseAudio backend,
 * whose buffers come at the pace of the sound card, so a callback that blocks loses audio at the
 * server. 0 for the file backend, whose source waits for a callback as long as it takes, so the
 * host may hold the callback until a slower consumer has caught up.
 *
 * Thread safety: any thread at any time, the callback included.
 */
PELMORA_API int32_t pmcIsLive(void);

/*
 * Extension: 1 while the file backend waits for its callback to return: a buffer has been handed
 * over and the callback still holds it (a host whose encoder is behind makes it wait there as
 * long as it takes). 0 while the source itself waits (reading its input, or for the clock at a
 * pace), before the first buffer, after the last, when no capture runs, and always for the
 * PulseAudio backend. A host's watchdog tells by it a capture that it holds back from one that
 * stopped delivering: without buffers for a while and 0 here, the capture has stopped.
 *
 * Thread safety: any thread at any time, the callback included (there it answers 1).
 */
PELMORA_API int32_t pmcIsWaitingForCallback(void);

/*
 * Extension: the sound server's devices, for a host that lets its user choose them.
 *
 * pmcListDevices connects to the PulseAudio server (PULSE_SERVER or the client configuration;
 * never a spawned one), asks for its sinks and sources, and calls pCallback once per device with
 * pContext: the sinks first, then the sources, each in the server's order. szName is the name
 * that the settings' sink and source keys (and PELMORA_SINK, PELMORA_SOURCE) take; szDescription
 * is the server's description (may be empty); bDefault is 1 for the server's default sink and
 * default source; bMonitor is 1 for a source that is a sink's monitor. The strings are valid only
 * during the call. The callbacks come after the connection has been closed, on the caller's
 * thread, so the callback may call anything. Fails (result 0, a line on standard error, no
 * callback) without a callback, when the server cannot be reached, or when it does not answer
 * within 5 seconds. Whatever the backend setting, the devices are the PulseAudio server's.
 *
 * On Windows the devices are the active WASAPI endpoints: render endpoints as sinks, capture
 * endpoints as sources, each in the system's order; szName is the friendly name that the sink
 * and source keys take, szDescription the device's description (empty when it says only the
 * name again), bDefault is 1 for the default console endpoint of each, bMonitor is always 0. The
 * endpoints are read on a thread of the call's own, so the caller's COM apartment is left as it
 * is. Fails (result 0, a line on standard error, no callback) without a callback or when the
 * endpoints cannot be listed; a system without endpoints lists none and succeeds.
 *
 * Thread safety: any thread at any time, the capture callback included (it blocks while the
 * server answers); it does not touch a capture that runs. Beside a running capture it is a second
 * connection in the process, and the thread sanitizer then reports a race inside libpulse (which
 * is not built with it); a host that can list before it captures should.
 */
#define PMC_DEVICE_SINK 1   /* a sink: its monitor is the system sound */
#define PMC_DEVICE_SOURCE 2 /* a source: a microphone, or a sink's monitor */

typedef struct PelmoraDevice {
  int32_t nKind; /* PMC_DEVICE_SINK or PMC_DEVICE_SOURCE */
  const char* szName;
  const char* szDescription;
  int32_t bDefault;
  int32_t bMonitor;
} PelmoraDevice;

typedef void (*PelmoraDeviceCallback)(const PelmoraDevice* pDevice, void* pContext);

PELMORA_API int32_t pmcListDevices(PelmoraDeviceCallback pCallback, void* pContext);

/*
 * Extension: what plays now, under the names that the app setting (and PELMORA_APP) matches.
 *
 * pmcListApps connects to the PulseAudio server as pmcListDevices does, asks for its playback
 * streams (sink inputs, paused ones too) and calls pCallback once per stream with pContext, in
 * the server's order. nIndex is the stream's index on the server; szName is its
 * application.name and szBinary its application.process.binary (each empty when the stream
 * carries none): app = NAME records the streams whose szName or szBinary is NAME. szSink is the
 * name of the sink it plays into, as the sink key takes it (empty when the sink went away
 * meanwhile). The strings are valid only during the call. The callbacks come after the
 * connection has been closed, on the caller's thread, so the callback may call anything. Fails
 * (result 0, a line on standard error, no callback) without a callback, when the server cannot
 * be reached, or when it does not answer within 5 seconds. Nothing playing is a success with no
 * callback.
 *
 * On Windows the sound of one application cannot be recorded (app = NAME fails the start), so
 * pmcListApps always fails there, with a line on standard error that says so, and calls nothing.
 *
 * Thread safety: any thread at any time, the capture callback included (it blocks while the
 * server answers); it does not touch a capture that runs.
 */
typedef struct PelmoraApp {
  uint32_t nIndex;
  const char* szName;
  const char* szBinary;
  const char* szSink;
} PelmoraApp;

typedef void (*PelmoraAppCallback)(const PelmoraApp* pApp, void* pContext);

PELMORA_API int32_t pmcListApps(PelmoraAppCallback pCallback, void* pContext);

/*
 * Extension: sets one capture setting from the host, for a host that cannot write a settings file
 * (a program under Program Files) or that sets up its capture through its own interface. szKey is
 * a key of the [capture] section (backend, option, sink, source, file, pace, app, echo_cancel,
 * loopback) and szValue a value as the file takes it ("sink", "Speakers"; "option", "2"), checked
 * the same way. The value wins over the settings file and the PELMORA_* variables, and is kept for
 * every capture that follows until it is set again; a null szValue removes it, so that the file's
 * or the variable's value holds again from the next pmcInitSetting. A relative file is taken
 * relative to the current folder. On Windows both strings are text in the process's ANSI code
 * page, as every narrow string of this interface is (UTF-8 for a host whose manifest sets
 * activeCodePage to UTF-8); on POSIX they are UTF-8. Fails (result 0, the reason as for any
 * failure) for a null or unknown key or a value that is not allowed, and keeps what was set
 * before. Whether the values fit together (echo_cancel = on needs option 3) is checked by
 * pmcInitSetting and pmcBeginRecord.
 *
 * Thread safety: any thread, not inside the callback. Takes effect at the next pmcBeginRecord.
 */
PELMORA_API int32_t pmcSetSetting(const char* szKey, const char* szValue);

/*
 * Extension: the latest reason the library gave, the line written to standard error without its
 * line end ("pelmora: no PulseAudio source named ..."), copied into szBuffer (nSize bytes, always
 * terminated when nSize > 0; szBuffer may be null). Answers the reason's length in bytes, 0 when
 * there is none. pmcInitSetting, pmcSetSetting, pmcSetFormat and pmcBeginRecord clear it as they
 * begin, so after a failed one it says why that call failed, and after a successful one it is
 * empty until something else is reported (a capture that ends because its server went away,
 * audio lost while the host held the capture). One reason is kept for the whole process, like
 * the capture, whichever thread reported it.
 *
 * Thread safety: any thread at any time, the callback included.
 */
PELMORA_API int32_t pmcGetLastError(char* szBuffer, int32_t nSize);

/*
 * Extension: every reason the library gives (each line it writes to standard error, without the
 * line end) is also handed to pCallback with pContext, on the thread that found it: the caller's
 * for a failed call, the capture's own threads for what happens during a capture. Corvexa's
 * engine sends them to its diagnostic log this way. A null pCallback stops the calls. The line is
 * valid only during the call; the callback must not block, and it may call pmcGetLastError but
 * no control function. A line being reported while the callback is replaced may still reach the
 * old one. Always returns 1.
 *
 * Thread safety: any thread at any time, the callback included.
 */
typedef void (*PelmoraReportCallback)(const char* szLine, void* pContext);

PELMORA_API int32_t pmcSetReportCallback(PelmoraReportCallback pCallback, void* pContext);

/*
 * Extension: how many playback streams of the application that the app setting names are
 * recorded now, for a host that tells its user when the application starts or stops playing;
 * 0 while none plays (the recording holds silence), -1 while no capture follows an application
 * (no app setting, no capture, and always on Windows).
 *
 * Thread safety: any thread at any time, the callback included.
 */
PELMORA_API int32_t pmcGetAppStreamCount(void);

/*
 * Extension: what a live capture has been through, for a host that shows it (a status line).
 *
 * pmcGetStatus fills *pStatus with the state of the capture that runs, or of the last one when
 * none runs (all zero and empty before the first pmcBeginRecord). Devices come and go while a
 * capture runs; each such event writes a line on standard error (starting with "pelmora: "),
 * counts in nEvents and is kept, the latest one, in nLastEvent and szLastEvent, so a host that
 * polls sees nEvents move and shows szLastEvent:
 *   PMC_EVENT_DEFAULT_FOLLOWED  the server's default sink or source changed while it was
 *                               recorded (no sink or source set): the new default is recorded,
 *                               within a second;
 *   PMC_EVENT_DEVICE_REPLACED   a device that was named went away: the server's default
 *                               (fallback) is recorded instead; or it came back, and is
 *                               recorded again;
 *   PMC_EVENT_SERVER_LOST       the sound server went away: silence is delivered on time while
 *                               Pelmora reconnects (nState PMC_CAPTURE_RECONNECTING), every few
 *                               hundred milliseconds for as long as the reconnect setting allows;
 *   PMC_EVENT_RECONNECTED       the server is back and the same streams record again; the outage
 *                               is silence in the recording;
 *   PMC_EVENT_ENDED             delivery ended for good (the server stayed away past the limit, a
 *                               device without a fallback went away): the line that ends the
 *                               capture, as before.
 * szSystemSound and szMicrophone name the devices recorded now (empty for a source the option
 * does not record, or while reconnecting). nSilenceMs counts, per source (system sound,
 * microphone), the silence delivered where the device produced nothing (suspended, gone, being
 * reopened); nLostMs what was lost because the host held the capture longer than the rings keep
 * (silence took its place). The strings are UTF-8 and always terminated.
 *
 * Fails (result 0) only for a null pStatus. Thread safety: any thread at any time, the capture
 * callback included; it does not wait for the capture.
 */
#define PMC_CAPTURE_NONE 0         /* no capture began yet */
#define PMC_CAPTURE_RUNNING 1      /* delivering */
#define PMC_CAPTURE_RECONNECTING 2 /* delivering silence while the server is away */
#define PMC_CAPTURE_ENDED 3        /* delivery ended (pmcEndRecord, the file's end, or a loss) */

#define PMC_EVENT_NONE 0
#define PMC_EVENT_DEFAULT_FOLLOWED 1
#define PMC_EVENT_DEVICE_REPLACED 2
#define PMC_EVENT_SERVER_LOST 3
#define PMC_EVENT_RECONNECTED 4
#define PMC_EVENT_ENDED 5

#define PMC_SOURCE_SYSTEM_SOUND 0
#define PMC_SOURCE_MICROPHONE 1

typedef struct PelmoraStatus {
  int32_t nState;        /* PMC_CAPTURE_* */
  uint32_t nEvents;      /* events of this capture so far */
  int32_t nLastEvent;    /* PMC_EVENT_* of the latest, PMC_EVENT_NONE before the first */
  char szLastEvent[512]; /* its line, without "pelmora: " and the line end */
  char szSystemSound[256];
  char szMicrophone[256];
  int64_t nSilenceMs[2]; /* by PMC_SOURCE_* */
  int64_t nLostMs[2];    /* by PMC_SOURCE_* */
} PelmoraStatus;

PELMORA_API int32_t pmcGetStatus(PelmoraStatus* pStatus);

#ifdef __cplusplus
}
#endif

#endif /* PELMORA_H */
