/*
 * Corvexa extensions: functions beside the engine's interface in corvexa.h, for hosts that need
 * more than it says. corvexa.h stays exactly as it is; a host that uses only corvexa.h never
 * needs this header.
 */
#ifndef CORVEXA_EXT_H
#define CORVEXA_EXT_H

#include "corvexa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Why a recording ended or must end: the rule behind a stop notification (time -1). */
typedef enum CorvexaStopReason {
  CVX_STOP_NONE = 0,             /* no stop notification since the last Start */
  CVX_STOP_TIME_LIMIT = 1,       /* the time limit, without roll-over */
  CVX_STOP_SIZE_LIMIT = 2,       /* the size limit, without roll-over */
  CVX_STOP_SILENCE = 3,          /* the stop-when-silent rule */
  CVX_STOP_ROLL_OVER_FAILED = 4, /* a limit or the new-when-silent rule could not open the next
                                    file; the text says which file */
  CVX_STOP_ENCODER_FAILED = 5    /* a push into the encoder failed; the text is the encoder's
                                    reason, e.g. "writing ...: No space left on device" */
} CorvexaStopReason;

/*
 * The reason of the first stop notification since the last apiAudioRecorderStart (a recorder of
 * apiCreateAudioReocrder2 gets no notification, but its reason is kept all the same), and its
 * detail in szText: nSize bytes, always terminated when nSize > 0; szText may be null. Start
 * clears it. Returns a CorvexaStopReason, or -1 for a null handle.
 *
 * Thread safety: any thread at any time, also from inside the notification callback (there it
 * already answers the reason of the -1 being delivered).
 */
CORVEXA_API int32_t apiAudioRecorderGetStopReason(HRECORDER hRecorder, char* szText, int32_t nSize);

/*
 * Levels of the latest captured buffer, one value per channel (0 left, 1 right), as the capture
 * library delivered it: before the recording option, the gains and the background. With capture
 * option 3 the left channel carries the system sound and the right one the microphone; with
 * option 1 or 2 the source is in the left channel.
 */
typedef struct CorvexaLevels {
  double dbPeak[2];    /* largest magnitude in dBFS (32768 is 0 dB); -200 for silence */
  double dbRms[2];     /* root mean square in dBFS on the same scale (a full-scale square wave
                          is 0 dB, a full-scale sine -3.01 dB); -200 for silence */
  int64_t nClipped[2]; /* samples at full scale (-32768 or 32767) since apiAudioRecorderStart,
                          in the buffers measured */
  int64_t nBuffer;     /* buffers measured: changes when newer levels are there */
} CorvexaLevels;

/*
 * Copies the levels of the latest measured buffer into *pLevels. The levels are measured from
 * the first call on: the first call switches the measurement on for this recorder and answers
 * nBuffer 0 and -200 until a buffer has been measured; a host that wants levels from the start
 * calls it once before apiAudioRecorderStart. Buffers are measured in every state, paused and
 * detection mode included, like the peaks. Returns 1, or 0 for a null handle or a null pLevels
 * (traced).
 *
 * Thread safety: any thread at any time, also from inside the notification callback (there it
 * answers the buffer being notified). It never waits on the capture thread beyond the few
 * stores of one update, and every field of one answer belongs to the same buffer.
 */
CORVEXA_API int32_t apiAudioRecorderGetLevels(HRECORDER hRecorder, CorvexaLevels* pLevels);

/*
 * A metadata tag for the files of the recordings started after the call, every roll-over file
 * included: szKey "title", "artist", "album", "comment" or "date" (without regard to case),
 * szValue UTF-8 text of at most 255 bytes; a null or empty value removes the tag. The encoder
 * library writes it into every container that carries tags (not ADTS .aac). Returns 1, or 0
 * (traced) for a null handle or key, an unknown key, a longer value, a value that is not UTF-8,
 * or while this recorder captures: tags are set before apiAudioRecorderStart.
 *
 * Thread safety: any host thread, not from inside a callback.
 */
CORVEXA_API int32_t apiAudioRecorderSetTag(HRECORDER hRecorder, const char* szKey,
                                           const char* szValue);

/*
 * The container of the files, by name ("mp3", "m4a", "aac", "ogg", "opus", "flac", "wav"), over
 * what the output path's extension says; null or empty: the extension decides again. With the
 * output path "-" the recording goes to standard output as it is encoded, and the container must
 * be named and streamable (not "m4a"); such a recording does not roll over (a limit with
 * continuation sends a stop notification instead). An unknown name fails apiAudioRecorderStart.
 * Returns 1, or 0 (traced) for a null handle, a name of 16 bytes or more, or while this recorder
 * captures.
 *
 * Thread safety: any host thread, not from inside a callback.
 */
CORVEXA_API int32_t apiAudioRecorderSetContainer(HRECORDER hRecorder, const char* szContainer);

/* ---- Capture set-up and reasons ---- */

/*
 * One setting of the capture library (Pelmora's pmcSetSetting), for a host that links only the
 * engine: szKey a key of the [capture] section of "Pelmora.ini" (backend, option, sink, source,
 * file, pace, app, echo_cancel, loopback), szValue a value as that file takes it, checked the same
 * way ("sink", "Speakers"; "loopback", "no"). The value wins over "Pelmora.ini" and the PELMORA_*
 * variables and holds for every Start and Detect that follows, of every recorder (the process
 * has one capture), until it is set again; a null szValue removes it. On Windows both strings are
 * text in the process's ANSI code page (UTF-8 for a host whose manifest sets activeCodePage to
 * UTF-8). Returns 1, or 0 for a null handle, a null or unknown key or a value that is not allowed
 * (the reason is then in the diagnostic log, and on standard error), keeping what was set before.
 *
 * Thread safety: any host thread, not from inside a callback.
 */
CORVEXA_API int32_t apiAudioRecorderSetCaptureSetting(HRECORDER hRecorder, const char* szKey,
                                                      const char* szValue);

/*
 * Why the latest apiAudioRecorderStart, apiAudioRecoderDetect or roll-over to a new file of this
 * recorder failed, in the words of the library that failed, as corvexa-rec prints them: the
 * capture library's reason ("pelmora: no active capture endpoint named ..."), the encoder's
 * ("tessaline: apiEncoderSetOutputPath: ...") or the engine's own ("corvexa: ..."). Empty after
 * a success. Copied into szBuffer (nSize bytes, always terminated when nSize > 0; szBuffer may be
 * null). Returns the reason's length in bytes (0 when empty), or -1 for a null handle.
 *
 * Every reason of the capture library, also those of a capture that ends by itself, is written
 * to the diagnostic log's outputs as well (the debugger output, and the log file when its switch
 * is on).
 *
 * Thread safety: any thread at any time, also from inside the notification callback.
 */
CORVEXA_API int32_t apiAudioRecorderGetLastError(HRECORDER hRecorder, char* szBuffer,
                                                 int32_t nSize);

#ifdef __cplusplus
}
#endif

#endif /* CORVEXA_EXT_H */
