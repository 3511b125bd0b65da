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
  CVX_STOP_ENCODER_FAILED = 5,   /* the encoder failed (a push, or writing the file); the text
                                    is the encoder's reason, e.g. "writing ...: No space left on
                                    device; what was recorded is in ..." */
  CVX_STOP_FINISH_FAILED = 6     /* a file could not be finished at its path (its folder was
                                    removed or moved, it could not be renamed): the text names
                                    where its audio is, or says that it is lost */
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

/*
 * The files of a recording.
 *
 * A file is written under a temporary name beside its path ("talk.mp3.part", or "talk.mp3.1.part"
 * when that exists) and given its path once it is finished. The path is replaced only when it
 * still holds the very file it held when the recording chose it (a Start over an existing file
 * replaces it, as it always has); a file that appeared there meanwhile is never replaced: the
 * recording then keeps the next free name ("talk_1.mp3"), and the trace says so.
 */

/*
 * Whether the file of apiAudioRecorderStart may replace a file that its path holds at Start:
 * non-zero (the default, as the interface has always done) replaces that file when the
 * recording is finished, and only while the path still holds that same file, unchanged; 0
 * replaces nothing, so that a host that checked the path itself loses no file that came in
 * between: the recording then keeps the next free name. The files of a roll-over are new names
 * and never replace anything. Read at each Start. Returns 1, or 0 for a null handle.
 *
 * Thread safety: any host thread at any time, also from inside the callbacks.
 */
CORVEXA_API int32_t apiAudioRecorderSetReplaceExisting(HRECORDER hRecorder, int32_t bReplace);

/* Which path apiAudioRecorderGetPath answers. */
typedef enum CorvexaPathKind {
  CVX_PATH_WRITING = 0, /* the file being written now: its temporary name */
  CVX_PATH_FINAL = 1    /* the path that file will end as */
} CorvexaPathKind;

/* Where a finished file is. */
typedef enum CorvexaFilePlace {
  CVX_FILE_AT_PATH = 1,  /* at the path the recording chose */
  CVX_FILE_RENAMED = 2,  /* the path had been taken by another file meanwhile: at the next free
                            name in the same folder */
  CVX_FILE_MOVED = 3,    /* its folder was moved or replaced during the recording: in that
                            folder, where it is now; a failed finish */
  CVX_FILE_TEMPORARY = 4 /* it could not be given its name: under its temporary name; a failed
                            finish */
} CorvexaFilePlace;

/* One finished file (apiAudioRecorderGetFile). */
typedef struct CorvexaFileInfo {
  int64_t nTimeMs; /* recorded time in the file, in milliseconds (as the notifications count it) */
  int64_t nBytes;  /* its size in bytes */
  int32_t nPlace;  /* a CorvexaFilePlace */
  int32_t nReserved;
} CorvexaFileInfo;

/*
 * The path nKind names (CorvexaPathKind) of the file this recorder writes now, into szPath cut
 * to nSize bytes with the terminator (szPath may be null). Returns the path's full length in
 * bytes without the terminator, so that a host can ask again with room enough (it may be longer
 * than 259 bytes), 0 when no file is being written (before Start, after Stop, detection mode,
 * between the files of a roll-over), or -1 for a null handle or an unknown nKind. The output
 * path "-" answers "-".
 *
 * Thread safety: any thread at any time, also from inside the notification callback and the
 * file-path callback. It waits for no encoder work; a roll-over closing the file meanwhile waits
 * for it to return.
 */
CORVEXA_API int32_t apiAudioRecorderGetPath(HRECORDER hRecorder, int32_t nKind, char* szPath,
                                            int32_t nSize);

/*
 * How many files the recording has finished since the latest apiAudioRecorderStart: one per
 * file of a roll-over, and the last one once apiAudioRecorderStop has finished it. A file into
 * which nothing was recorded leaves nothing behind and is not counted; nor is a file whose
 * audio is lost (its folder was removed: the stop reason says so). -1 for a null handle.
 *
 * Thread safety: any thread at any time, also from inside the callbacks.
 */
CORVEXA_API int32_t apiAudioRecorderGetFileCount(HRECORDER hRecorder);

/*
 * The finished file nIndex (0 first, in the order they were finished): its recorded time, size
 * and place into *pInfo (may be null), and where it is into szPath (may be null), cut to nSize
 * bytes with the terminator. Returns the path's full length in bytes without the terminator, or
 * -1 for a null handle or an index out of range. A file not at its path is also in the trace,
 * and a failed finish in the stop reason (CVX_STOP_FINISH_FAILED).
 *
 * Thread safety: any thread at any time, also from inside the callbacks.
 */
CORVEXA_API int32_t apiAudioRecorderGetFile(HRECORDER hRecorder, int32_t nIndex,
                                            CorvexaFileInfo* pInfo, char* szPath, int32_t nSize);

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
