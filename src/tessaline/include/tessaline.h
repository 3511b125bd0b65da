/*
 * Tessaline: the encoder library. It takes signed 16-bit PCM, optionally suppresses noise and
 * controls gain, converts it to the encoded stream's channels and sample rate, encodes it with a
 * named codec and writes the output file.
 *
 * A context goes through four phases:
 *   set-up     after apiEncoderCreate: the setters describe the input, the encoded stream, the
 *              codec and the output path;
 *   encoding   after a successful apiEncoderEncode: the file is open and apiEncoderPushAudio
 *              accepts PCM; a worker thread of the context encodes and writes it;
 *   stopping   after apiEncoderStop: no more input; the worker encodes what is queued, flushes
 *              the codec, finishes the file and closes it;
 *   finished   apiEncodeIsDone answers non-zero.
 * apiEncoderClose frees a context in any phase, stopping it first when the host did not.
 *
 * Results: a status is 1 on success and a negative TESSALINE_E_* code on failure, so that
 * "greater than 0" means success. Every failure also records its reason in the context
 * (apiEncoderGetLastError) and, when the environment variable TESSALINE_TRACE is set, writes one
 * line "tessaline: <function>: <reason>" to standard error (the worker's failures are traced as
 * "encoding"). A null context fails every status function with TESSALINE_E_ARGUMENT;
 * apiEncoderGetFileSize answers -1 and apiEncodeIsDone 1 (nothing left to wait for).
 * FFmpeg's log: the first apiEncoderCreate of the process sets FFmpeg's log callback
 * (av_log_set_callback, one per process). The lines of this library's own FFmpeg objects (its
 * codec, format, resampler and I/O contexts) never reach the terminal unasked: with
 * TESSALINE_TRACE set their warnings and errors become trace lines "tessaline: ffmpeg: [aac @
 * 0x...] <text>", and with TESSALINE_TRACE=verbose every line up to FFmpeg's log level
 * (av_log_get_level), such as the aac encoder's "Qavg: ..." as it closes; else they are dropped.
 * Every other line, and every line logged without an object, goes on to FFmpeg's default callback,
 * where it went before. A host that sets a callback of its own after that receives every line,
 * these included.
 *
 * Threads: one host thread configures a context; the set-up functions must not run concurrently
 * with each other on one context. apiEncoderPushAudio and apiEncoderGetFileSize may be called
 * from one other thread (the capture thread) while the host goes on; neither waits for the
 * worker (unless apiEncoderSetPushWait asked a push to wait for room), allocates or touches the
 * disk; a push takes no lock but the worker's wake lock, for one notify while the worker sleeps
 * (a refused one records its reason under a lock held for one short copy). apiEncoderEnableNs,
 * apiEncoderSetNsLevel, apiEncoderSetAgcDb, apiEncoderEnableNs2 and apiEncoderSetPushWait may be
 * called from any thread at any time until apiEncoderClose. apiEncoderClose must not race with any
 * other call on the same context. Different contexts are independent.
 *
 * Capture callbacks: apiEncoderPushAudio (without a push wait), apiEncoderGetFileSize,
 * apiEncodeIsDone, apiEncoderEnableNs2, apiEncoderSetPushWait and apiEncoderStop return at once
 * and are safe inside a real-time capture callback. apiEncoderEncode opens a file and
 * apiEncoderClose waits for the worker to finish the file: call them from a callback only when the
 * callback may block for that long.
 */
#ifndef TESSALINE_H
#define TESSALINE_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(TESSALINE_BUILDING)
#define TESSALINE_API __declspec(dllexport)
#else
#define TESSALINE_API __declspec(dllimport)
#endif
#else
#define TESSALINE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Failure codes. Their values stay as they are for this major version.
 *   ARGUMENT    a null pointer, a value out of range, a length that is not whole frames
 *   STATE       not allowed in the context's phase
 *   CODEC       an unknown codec, one the container cannot hold, or settings the encoder refused
 *   FORMAT      the output path's extension or the container's name names no audio format, or
 *               the container cannot go where the output goes
 *   IO          the output file cannot be created or written
 *   QUEUE_FULL  the push queue has no room for the block
 *   MEMORY      out of memory or threads
 *   PROCESSING  the resampler or the voice processing could not start */
#define TESSALINE_E_ARGUMENT (-1)
#define TESSALINE_E_STATE (-2)
#define TESSALINE_E_CODEC (-3)
#define TESSALINE_E_FORMAT (-4)
#define TESSALINE_E_IO (-5)
#define TESSALINE_E_QUEUE_FULL (-6)
#define TESSALINE_E_MEMORY (-7)
#define TESSALINE_E_PROCESSING (-8)

/* Seconds of pushed audio the queue between apiEncoderPushAudio and the worker holds, when the
 * pushes are 10 ms or longer (each push also takes an 8-byte header). */
#define TESSALINE_QUEUE_SECONDS 10

/* Seconds a pipe or socket on standard output may take nothing before the encoding fails (see
 * apiEncoderSetContainer), unless the environment variable TESSALINE_OUTPUT_TIMEOUT gives others
 * (0.1 to 3600, decimals allowed). */
#define TESSALINE_OUTPUT_WAIT_SECONDS 10

/* An encoding context, opaque to its users. */
typedef struct TessalineContext TessalineContext;

/* One block of PCM handed to apiEncoderPushAudio: 16 bytes. A host that already declares this
 * record with the same layout defines TESSALINE_PUSH_AUDIO_RECORD_DEFINED before including. */
#ifndef TESSALINE_PUSH_AUDIO_RECORD_DEFINED
#define TESSALINE_PUSH_AUDIO_RECORD_DEFINED 1
typedef struct PushAudioRecord {
  const void* pData;  /* signed 16-bit interleaved samples, valid only during the push */
  uint32_t nSize;     /* length in bytes, a whole number of frames */
  uint32_t nReserved; /* zero */
} PushAudioRecord;
#endif

/* ---- Set-up ---- */

/* A new context in the set-up phase: input 2 channels at 44100 Hz, encoded stream like the
 * input, codec's default bit rate, codec chosen by the output path's extension, no noise
 * suppression, no gain control. Null when out of memory. */
TESSALINE_API TessalineContext* apiEncoderCreate(void);

/* Describes the PCM that will be pushed: nChannels 1 or 2, nSampleRate 8000 to 192000 Hz,
 * nSampleFormat 1 (signed 16-bit, native byte order, interleaved). Set-up phase only. */
TESSALINE_API int32_t apiEncoderSetAudioSrcContext2(TessalineContext* hEncoder, int32_t nChannels,
                                                    int32_t nSampleRate, int32_t nSampleFormat);

/* Bit rate of the encoded stream in bits per second; 0 or less: the codec's default. Ignored by
 * the lossless codecs (flac, pcm_s16le). Set-up phase only. */
TESSALINE_API int32_t apiEncoderSetAudioBitrate(TessalineContext* hEncoder, int32_t nBitrate);

/* Channels (1 or 2) and sample rate (8000 to 192000 Hz) of the encoded stream; 0 or less for
 * either: the same as the input. The input is converted when they differ (downmix, resampling).
 * A rate the codec cannot encode is replaced by the nearest higher one it can (opus: 48000),
 * else its highest. Set-up phase only. */
TESSALINE_API int32_t apiEncoderSetAudioEncodeContext(TessalineContext* hEncoder, int32_t nChannels,
                                                      int32_t nSampleRate);

/* Names the codec, without regard to case: "mp3", "aac", "opus", "vorbis", "flac" or
 * "pcm_s16le" (the encoder names "libmp3lame", "libopus" and "libvorbis" are accepted too).
 * An unknown name, or one this build of FFmpeg cannot encode, fails with TESSALINE_E_CODEC.
 * Without this call the codec follows the output path's extension. Set-up phase only. */
TESSALINE_API int32_t apiEncoderSetAudioCodec(TessalineContext* hEncoder, const char* szCodec);

/* Switches noise suppression on, at the level set by apiEncoderSetNsLevel (default 1). Noise
 * suppression and gain control work on the pushed PCM before any conversion, in blocks of
 * 10 ms; the number of samples never changes. Should the processing module refuse the input,
 * the audio is encoded unprocessed (with a trace line). Any phase: a change applies to the
 * blocks pushed after the call. */
TESSALINE_API int32_t apiEncoderEnableNs(TessalineContext* hEncoder);

/* Noise-suppression level: 0 low, 1 moderate, 2 high, 3 very high; other values fail with
 * TESSALINE_E_ARGUMENT. Does not switch suppression on. Any phase. */
TESSALINE_API int32_t apiEncoderSetNsLevel(TessalineContext* hEncoder, int32_t nLevel);

/* Variable bit rate with a quality from 0 (best, largest) to 9 (smallest); a negative value
 * switches it off again; above 9 fails. mp3: LAME's VBR quality (-V), the bit rate is then
 * ignored. vorbis: quality 10 - nQuality on libvorbis's scale, replacing the bit rate. aac,
 * opus, flac, pcm_s16le: no effect (opus is variable at its bit rate already). Set-up phase
 * only. */
TESSALINE_API int32_t apiEncoderMp3VbrQuality(TessalineContext* hEncoder, int32_t nQuality);

/* Gain control: nAgcDb from 1 to 31 switches it on with a target level of nAgcDb dB below full
 * scale (quiet input is raised toward it, loud input is limited); 0 switches it off; other
 * values fail. Any phase. */
TESSALINE_API int32_t apiEncoderSetAgcDb(TessalineContext* hEncoder, int32_t nAgcDb);

/* The output file, a narrow path. Its extension chooses the container (without regard to case):
 * .mp3 (mp3), .m4a (aac in MP4), .aac (aac in ADTS), .ogg (vorbis, opus or flac in Ogg), .opus
 * (opus in Ogg), .flac (flac), .wav (pcm_s16le). Any other extension fails with
 * TESSALINE_E_FORMAT, except "-", standard output (see apiEncoderSetContainer). Nothing is
 * created here. Set-up phase only.
 *
 * The recording is written into a new file beside the path: "<path>.part", or "<path>.1.part",
 * "<path>.2.part" ... when that name exists (an existing one is never touched; a name too long
 * for the suffix is cut before it). The folder is the one the path leads to at apiEncoderEncode,
 * held open until the end: the file is created, renamed and removed there, even when the path
 * leads elsewhere later (a symlinked folder re-pointed; on Windows the folder cannot be moved
 * meanwhile). When the context is finished, that file is renamed to the path. It replaces what
 * the path held at apiEncoderEncode (a file, or a symlink, which is replaced, not followed), and
 * that only while the path still holds that same file, unchanged; a file that came to the path
 * meanwhile is never replaced: the recording then takes the next free name in the folder
 * ("talk_1.mp3", TESSALINE_FILE_RENAMED). A context finished without any audio pushed removes
 * its file and leaves the path as it was. A killed process leaves the ".part" file, playable.
 * apiEncoderGetPath and apiEncoderGetFilePlace say where the file is. */
TESSALINE_API int32_t apiEncoderSetOutputPath(TessalineContext* hEncoder, const char* szPath);

/* Whether the finished file may take the place of what the output path holds at
 * apiEncoderEncode: non-zero (the default) replaces it, while it is still that same file; 0
 * replaces nothing, for a path chosen as a new name: whatever holds the path at the end, the
 * file takes the next free name (TESSALINE_FILE_RENAMED). Set-up phase only; the host's thread. */
TESSALINE_API int32_t apiEncoderSetReplace(TessalineContext* hEncoder, int32_t bReplace);

/* Names the container, over what the output path's extension says, by the names of the
 * extensions without regard to case: "mp3", "m4a", "aac" (ADTS), "ogg", "opus", "flac", "wav".
 * It holds the codecs its extension holds, and without a codec named its first is used. An
 * unknown name fails with TESSALINE_E_FORMAT, a null one with TESSALINE_E_ARGUMENT. Needed when
 * the output path is "-". Set-up phase only; the host's thread. */
TESSALINE_API int32_t apiEncoderSetContainer(TessalineContext* hEncoder, const char* szContainer);

/* Standard output: the output path "-" (accepted by apiEncoderSetOutputPath without an
 * extension) writes the recording to standard output as it is encoded, with no ".part" file and
 * no rename, for a pipe ("... | player -"). apiEncoderSetContainer must name the container; an
 * m4a cannot be written this way (an MP4 seeks back to write its index) and apiEncoderEncode
 * refuses it with TESSALINE_E_FORMAT; a standard output that is a terminal is refused with
 * TESSALINE_E_IO. To a pipe the header is written once, with the sizes known at the start (a
 * WAV's sizes say "unknown length", which decoders read to the end); an empty regular file
 * ("> out.wav") gets its final sizes. A reader that goes away makes the next write fail with
 * TESSALINE_E_IO (the process gets no SIGPIPE from this library). A pipe or socket that takes
 * nothing for TESSALINE_OUTPUT_WAIT_SECONDS (or TESSALINE_OUTPUT_TIMEOUT's seconds) fails the
 * encoding with TESSALINE_E_IO, "the output has taken nothing for N s", so that a stop finishes
 * (on Windows a pipe's write still waiting then is cancelled). A TESSALINE_OUTPUT_TIMEOUT that is
 * no number of seconds from 0.1 to 3600 fails apiEncoderEncode with TESSALINE_E_ARGUMENT.
 * Standard output stays open when the context is finished. */

/* A metadata tag written into the file: szKey "title", "artist", "album", "comment" or "date"
 * (without regard to case), szValue UTF-8 text; a null or empty value removes the tag. Written as
 * ID3v2 in mp3, Vorbis comments in ogg, opus and flac, iTunes atoms in m4a and LIST INFO in wav;
 * an ADTS stream (.aac) carries none. Another call with the same key replaces its value. An
 * unknown key, or a value that is not well-formed UTF-8, fails with TESSALINE_E_ARGUMENT.
 * Set-up phase only (TESSALINE_E_STATE after apiEncoderEncode); the host's thread. */
TESSALINE_API int32_t apiEncoderSetTag(TessalineContext* hEncoder, const char* szKey,
                                       const char* szValue);

/* Opens the encoder and the output file, writes the file's header and starts the worker; on
 * success the context is in the encoding phase and accepts PCM. Fails with TESSALINE_E_FORMAT
 * without an output path, TESSALINE_E_CODEC when the container cannot hold the codec or the
 * encoder refuses its settings, TESSALINE_E_IO when the file cannot be created (missing or
 * unwritable folder), when the path names something that is not a regular file (a folder, a
 * FIFO, a device) or an existing file this process may not write. A failed Encode leaves the
 * context in the set-up phase and the path exactly as it was, with no file left behind. Blocks
 * for the file's creation. */
TESSALINE_API int32_t apiEncoderEncode(TessalineContext* hEncoder);

/* ---- Encoding ---- */

/* Copies the block into the context's queue and returns at once; the worker encodes it later.
 * The queue holds TESSALINE_QUEUE_SECONDS seconds of input; a block that does not fit fails with
 * TESSALINE_E_QUEUE_FULL (after the wait apiEncoderSetPushWait sets, if any) and nothing
 * accepted before it is lost. Fails with TESSALINE_E_ARGUMENT for a null record or data address
 * or a length that is not a whole number of frames, TESSALINE_E_STATE outside the encoding
 * phase, TESSALINE_E_IO (or the worker's code) once the worker has failed to encode or write. A
 * zero length is accepted and does nothing. One thread at a time pushes into a context.
 * Allocation-free; without a push wait capture-callback safe: it takes no lock but, while the
 * worker sleeps, the worker's wake lock for one notify. */
TESSALINE_API int32_t apiEncoderPushAudio(TessalineContext* hEncoder,
                                          const PushAudioRecord* pRecord);

/* Back-pressure for a source that is not real time (a file read as fast as it goes): a push
 * that finds the queue full waits up to nWaitMs milliseconds for the worker to make room, and
 * fails with TESSALINE_E_QUEUE_FULL only when no room appeared in that time (the worker is
 * stalled: a stuck disk or codec). 0, the default, refuses such a push at once. Negative values
 * fail with TESSALINE_E_ARGUMENT. A stop (TESSALINE_E_STATE) or a failure of the worker (its
 * code) ends a wait at once. Nothing accepted is lost or repeated: a push either queues its whole
 * block or none of it. Any phase, any thread, any time until apiEncoderClose; applies to pushes
 * that start after the call.
 * With a wait set, a push may block the pushing thread that long: set it only for sources that
 * are not real time, never for a push from a live capture callback. */
TESSALINE_API int32_t apiEncoderSetPushWait(TessalineContext* hEncoder, int32_t nWaitMs);

/* Bytes written to the output file so far (the file's size as the worker extends it); 0 before
 * apiEncoderEncode, -1 for a null context. One atomic load: capture-callback safe. */
TESSALINE_API int64_t apiEncoderGetFileSize(TessalineContext* hEncoder);

/* Extension: the size the output file will have once the PCM pushed so far is encoded and
 * written, for a size limit that must hold although seconds of PCM may wait in the queue: the
 * header and the bytes of the packets given to the muxer (some may still wait in the muxer or
 * the file's buffer) plus the samples not yet in them (queued, or held by the encoder, its
 * priming and last frame's padding included) at the bytes per sample those packets show.
 * Until half a second of output is written the codec's bit rate stands in for that rate (16-bit
 * PCM for flac, pcm_s16le and variable bit rates, which bounds them). The container's trailer is
 * not counted. 0 before apiEncoderEncode, -1 for a null context. A few atomic loads:
 * capture-callback safe. */
TESSALINE_API int64_t apiEncoderGetExpectedSize(TessalineContext* hEncoder);

/* Switches noise suppression on (bEnable non-zero) or off at once, and sets two more values:
 *   nNsLevel  0 to 3 sets the suppression level (as apiEncoderSetNsLevel); negative keeps it;
 *   nAgcDb    1 to 31 switches gain control on with that target (as apiEncoderSetAgcDb); 0
 *             switches it off; negative keeps it.
 * A value above its range fails with TESSALINE_E_ARGUMENT and changes nothing. Any phase and
 * any thread; applies to the blocks pushed after the call. Capture-callback safe. */
TESSALINE_API int32_t apiEncoderEnableNs2(TessalineContext* hEncoder, int32_t bEnable,
                                          int32_t nNsLevel, int32_t nAgcDb);

/* No more input: the worker encodes what is queued, flushes the codec, writes the trailer and
 * closes the file. Returns at once; poll apiEncodeIsDone. Fails with TESSALINE_E_STATE outside
 * the encoding phase (before Encode, or a second time). */
TESSALINE_API int32_t apiEncoderStop(TessalineContext* hEncoder);

/* Non-zero once a stopped context has finished its file, and for a context that never encoded
 * or whose worker gave up after a failure; 0 while the worker still has work. */
TESSALINE_API int32_t apiEncodeIsDone(TessalineContext* hEncoder);

/* Frees the context in any phase: an encoding context is stopped first and the call waits until
 * its file is finished. The handle must not be used again. */
TESSALINE_API int32_t apiEncoderClose(TessalineContext* hEncoder);

/* The code of the latest failure on this context (0 when none) and, when szBuffer is not null,
 * its reason as text, cut to nSize bytes with the terminator. Any thread. */
TESSALINE_API int32_t apiEncoderGetLastError(TessalineContext* hEncoder, char* szBuffer,
                                             int32_t nSize);

/* ---- Where the file is ---- */

/* Which path apiEncoderGetPath answers: WRITING the file being written, its temporary name
 * beside the output path; FINAL where the file ends, the output path while it is written and,
 * once it is finished, where the finished file is. */
#define TESSALINE_PATH_WRITING 0
#define TESSALINE_PATH_FINAL 1

/* Where a context's file is (apiEncoderGetFilePlace). Their values stay as they are.
 *   PENDING    not finished yet (or never encoded)
 *   AT_PATH    finished at the output path
 *   RENAMED    finished in the output folder under the next free name ("talk_1.mp3"), because a
 *              file that was not there at apiEncoderEncode had taken the path
 *   MOVED      finished, but the output folder was moved or replaced meanwhile: the file is in
 *              the folder the recording began in, wherever that is now
 *   TEMPORARY  could not be given its name: it stays under its temporary name
 *   EMPTY      nothing was recorded: no file is left
 *   LOST       the file is gone (its folder was removed while it was written)
 * MOVED, TEMPORARY and LOST are failures, with their reason in apiEncoderGetLastError. */
#define TESSALINE_FILE_PENDING 0
#define TESSALINE_FILE_AT_PATH 1
#define TESSALINE_FILE_RENAMED 2
#define TESSALINE_FILE_MOVED 3
#define TESSALINE_FILE_TEMPORARY 4
#define TESSALINE_FILE_EMPTY 5
#define TESSALINE_FILE_LOST 6

/* Copies the path nWhich names (TESSALINE_PATH_*) into szBuffer, cut to nSize bytes with the
 * terminator (szBuffer may be null), and answers its full length in bytes without the
 * terminator, so that a host can ask again with room enough. The length is 0 when there is no
 * such path: no temporary file before apiEncoderEncode and once the file is finished, no final
 * path before apiEncoderEncode and when the finished file is gone. Standard output answers "-"
 * for both while it is written. An unknown nWhich fails with TESSALINE_E_ARGUMENT. Any thread
 * at any time until apiEncoderClose; it takes a lock held only for copies and is safe inside a
 * capture callback. */
TESSALINE_API int32_t apiEncoderGetPath(TessalineContext* hEncoder, int32_t nWhich, char* szBuffer,
                                        int32_t nSize);

/* Where the file is: a TESSALINE_FILE_* value, final once apiEncodeIsDone answers non-zero, and
 * into *pBytes (when not null) the file's size: what apiEncoderGetFileSize answers while it is
 * written, the finished file's size once it is finished (0 when none is left). TESSALINE_E_ARGUMENT
 * for a null context. Any thread, capture-callback safe. */
TESSALINE_API int32_t apiEncoderGetFilePlace(TessalineContext* hEncoder, int64_t* pBytes);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(PushAudioRecord) == 16, "PushAudioRecord is 16 bytes");
#else
_Static_assert(sizeof(PushAudioRecord) == 16, "PushAudioRecord is 16 bytes");
#endif

#endif
