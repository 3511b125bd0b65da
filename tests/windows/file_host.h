/* What the C hosts of these tests share: a recorder that records Pelmora.dll's file source into
 * an output until the source has been read whole. The host sets the file source up first, each in
 * its own way (the environment of the C runtime or of Windows, or the setting call). */
#ifndef CORVEXA_TESTS_FILE_HOST_H
#define CORVEXA_TESTS_FILE_HOST_H

#include <corvexa.h>

/* Records into szOutput (its extension chooses the format; szCodec the codec, null for the
 * format's own) at 48 kHz, stereo, 128 kbit/s, until the file source has been read whole, and
 * closes the recorder whatever happens. 0 when the input was recorded whole; 1 otherwise, after
 * saying why: a start that fails prints "reason: " and the engine's reason on standard output. */
int RecordWhole(HRECORDER hRecorder, const char* szOutput, const char* szCodec);

#endif
