// The encoder library as the recorder calls it. A status is greater than 0 on success.
#ifndef CORVEXA_OUTSIDE_TESSALINE_CONTRACT_H
#define CORVEXA_OUTSIDE_TESSALINE_CONTRACT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// An encoding context, opaque to its users.
typedef struct TessalineContext TessalineContext;

// One block of PCM handed to apiEncoderPushAudio: 16 bytes.
typedef struct PushAudioRecord {
  const void* pData;   // signed 16-bit interleaved samples, valid only during the push
  uint32_t nSize;      // length in bytes, a whole number of frames
  uint32_t nReserved;  // zero
} PushAudioRecord;

TessalineContext* apiEncoderCreate(void);
// Describes the pushed PCM: channels, sample rate, sample format (1: signed 16-bit).
int32_t apiEncoderSetAudioSrcContext2(TessalineContext* hEncoder, int32_t nChannels,
                                      int32_t nSampleRate, int32_t nSampleFormat);
int32_t apiEncoderSetAudioBitrate(TessalineContext* hEncoder, int32_t nBitrate);
// Describes the encoded stream: channels, sample rate.
int32_t apiEncoderSetAudioEncodeContext(TessalineContext* hEncoder, int32_t nChannels,
                                        int32_t nSampleRate);
int32_t apiEncoderSetAudioCodec(TessalineContext* hEncoder, const char* szCodec);
int32_t apiEncoderEnableNs(TessalineContext* hEncoder);
int32_t apiEncoderSetNsLevel(TessalineContext* hEncoder, int32_t nLevel);
int32_t apiEncoderMp3VbrQuality(TessalineContext* hEncoder, int32_t nQuality);
int32_t apiEncoderSetAgcDb(TessalineContext* hEncoder, int32_t nAgcDb);
int32_t apiEncoderSetOutputPath(TessalineContext* hEncoder, const char* szPath);
// Opens the output; after success the context accepts PCM.
int32_t apiEncoderEncode(TessalineContext* hEncoder);
// Result below 1: the block was not accepted.
int32_t apiEncoderPushAudio(TessalineContext* hEncoder, const PushAudioRecord* pRecord);
// Bytes written to the output file so far.
int64_t apiEncoderGetFileSize(TessalineContext* hEncoder);
// Extension: the size the file will have once the PCM pushed so far is written, the queued PCM
// counted at the bytes per frame measured so far.
int64_t apiEncoderGetExpectedSize(TessalineContext* hEncoder);
// Switches noise suppression on an open context at once, with the suppression level and the
// gain-control target.
int32_t apiEncoderEnableNs2(TessalineContext* hEncoder, int32_t bEnable, int32_t nNsLevel,
                            int32_t nAgcDb);
// No more input: the rest is encoded and the file finished; apiEncodeIsDone answers non-zero
// once that is done.
int32_t apiEncoderStop(TessalineContext* hEncoder);
int32_t apiEncodeIsDone(TessalineContext* hEncoder);
// Frees the context; the handle is not used again.
int32_t apiEncoderClose(TessalineContext* hEncoder);

// Extensions of our encoder library.
// A push that finds the queue full waits for room up to nWaitMs while the encoder works; 0 (the
// default) refuses it at once. For sources that can wait, never for a live capture.
int32_t apiEncoderSetPushWait(TessalineContext* hEncoder, int32_t nWaitMs);
// Names the container over the output path's extension ("mp3", "m4a", ...); set-up phase.
int32_t apiEncoderSetContainer(TessalineContext* hEncoder, const char* szContainer);
// 0: the finished file replaces nothing at the path, for a name chosen as new; set-up phase.
int32_t apiEncoderSetReplace(TessalineContext* hEncoder, int32_t bReplace);
// A metadata tag ("title", "artist", "album", "comment", "date"); set-up phase.
int32_t apiEncoderSetTag(TessalineContext* hEncoder, const char* szKey, const char* szValue);
// The code of the latest failure (0: none) and its reason as text, cut to nSize bytes.
int32_t apiEncoderGetLastError(TessalineContext* hEncoder, char* szBuffer, int32_t nSize);
// The temporary file being written (nWhich 0) or where the file ends (1: the output path, or
// once finished where the file is), cut to nSize bytes; the full length, 0 when there is none.
int32_t apiEncoderGetPath(TessalineContext* hEncoder, int32_t nWhich, char* szBuffer,
                          int32_t nSize);
// Where the file is: 0 not finished, 1 at the path, 2 at the next free name, 3 in its moved
// folder, 4 under its temporary name (1 to 4 as CorvexaFilePlace), 5 nothing recorded, 6 lost;
// and the file's size in bytes.
int32_t apiEncoderGetFilePlace(TessalineContext* hEncoder, int64_t* pBytes);
#define TESSALINE_FILE_LOST 6

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(PushAudioRecord) == 16, "PushAudioRecord is 16 bytes");
#endif

#endif
