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

#ifdef __cplusplus
}
#endif

#endif /* CORVEXA_EXT_H */
