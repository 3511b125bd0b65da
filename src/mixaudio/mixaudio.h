// The background audio decoder: opens a file with FFmpeg, converts its first audio stream to the
// capture format and hands it out in pieces of any size, rewinding on request so that it loops.
//
// The operations are plain functions on a MixAudioDecoder and return 1, or a negative value on
// failure. AudioLoad2, AudioSetOutFormat and AudioClose run on the host's thread while no capture
// runs; AudioGetData and AudioSeek run on the capture thread, one captured buffer at a time. A
// decoder is never used by two threads at once, and nothing here takes a lock. Every line goes
// through av_log with a null context at AV_LOG_VERBOSE.
#ifndef CORVEXA_MIXAUDIO_MIXAUDIO_H
#define CORVEXA_MIXAUDIO_MIXAUDIO_H

#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "system/input_deadline.h"

// Capacity of the conversion buffer, in samples per channel: one call of the resampler writes at
// most this much, and the fill calls it again for what it held back.
inline constexpr int32_t kMixAudioBufSamples = 44100;
// Consecutive decode failures after which the decoder hands out silence for good.
inline constexpr int32_t kMixAudioMaxDecodeFailures = 30;

// The state of one opened background file. Made by AudioLoad2 with av_mallocz (every field
// starts at zero), released by AudioClose.
struct MixAudioDecoder {
  AVSampleFormat audio_src_fmt;      // source sample format, as the decoder delivers it
  AVSampleFormat audio_tag_fmt;      // target sample format: AV_SAMPLE_FMT_S16 once a target is set
  int32_t audio_src_ch;              // source channels; a stream of more than 6 opens as 2
  int32_t audio_tag_ch;              // target channels
  AVChannelLayout audio_src_layout;  // source layout, worked out from the true channel count
  AVChannelLayout audio_tag_layout;  // target layout: mono or stereo
  int32_t audio_src_freq;            // source sample rate, Hz
  int32_t audio_tag_freq;            // target sample rate, Hz
  SwrContext* swr_ctx;               // owned; null while the source is already the target
  uint8_t** audio_buf;               // owned conversion buffer (plane array and its storage)
  int32_t audio_buf_samples;         // audio_buf's capacity per channel: 0, then 44100
  int32_t audio_stream;              // index of the chosen stream in fmt_ctx; -1 while none
  AVFormatContext* fmt_ctx;          // owned: the opened input
  AVFrame* frame;                    // owned, made by the first fill that decodes
  AVFifo* fifo;                      // owned: converted bytes waiting to be handed out
  int64_t frame_gop_time;            // one coded frame of the source, in microseconds
  int32_t nDecodedFailedNum;         // consecutive decode failures
  AVCodecContext* codec_ctx;         // owned: the open decoder of audio_stream
  AVPacket* packet;                  // owned: the packet each read fills
  // Armed before every open, read and seek; fmt_ctx's interrupt callback asks it.
  corvexa::platform::InputDeadline input_wait;
  int32_t bInputLost;  // a read outwaited its time-out or was ended: silence from then on
};

// How long each wait on a background's input may last (its open, its probe, every read and
// rewind), and what ends a wait at once: pfnAborted(pAbortContext) answering true, asked from
// the waiting thread while it waits.
struct MixAudioWait {
  int64_t nTimeoutUs = corvexa::platform::kInputTimeoutUs;
  bool (*pfnAborted)(const void* pContext) = nullptr;
  const void* pAbortContext = nullptr;
};

// Opens path (anything FFmpeg's demuxers and protocols accept) on its first audio stream and
// opens a decoder for it. Null on any failure, with nothing left open, and why in *pWhy when
// given; a path of 3 characters or fewer is refused, and so is a path that names a FIFO, a
// device or a folder (AudioInputKind), an open or probe that outwaits wait.nTimeoutUs or is
// ended by wait.pfnAborted, and a stream whose rate is known and not a source rate
// (system/source_rates.h). The wait holds for the decoder's reads and rewinds too.
MixAudioDecoder* AudioLoad2(const char* path, const MixAudioWait& wait = MixAudioWait{},
                            std::string* pWhy = nullptr);

// What path names when it is no input to loop, though it exists: "a FIFO", "a device", "a
// folder"... For FFmpeg's pipe protocol, what its descriptor is. Null for a regular file, and for
// a name that is no local path (a URL) or names nothing, which the open itself answers. One file
// per platform.
const char* AudioInputKind(const char* path);

// Sets the target to 16-bit interleaved samples of nChannels at nRate and builds the resampler
// when the source differs from it. Negative when the conversion cannot be set up (also for a
// source rate outside the range of system/source_rates.h); the target is
// recorded all the same, and every fill that needs a conversion fails until a later call works.
// Once a conversion buffer exists, later calls pass the same channel count.
int32_t AudioSetOutFormat(MixAudioDecoder* decoder, int32_t nChannels, int32_t nRate);

// Fills buffer with *length bytes of converted audio. On return *length holds the bytes written,
// fewer than asked only when the input ended during the fill. Negative when the fill failed:
// buffer is then not written and *length unchanged. After 30 consecutive decode failures, and
// after a read that outwaited the time-out or was ended, every fill that the bytes already
// converted cannot cover is silence of the full length.
int32_t AudioGetData(MixAudioDecoder* decoder, uint8_t* buffer, int32_t* length);

// Rewinds to the start of the input (its start time when that is positive), dropping the
// converted bytes not yet handed out; an input lost to its time-out is not asked again. 1 for a
// decoder with an open input, even when the seek failed; negative for a null decoder or one
// without input.
int32_t AudioSeek(MixAudioDecoder* decoder);

// Releases the decoder and everything it owns. decoder must not be null.
int32_t AudioClose(MixAudioDecoder* decoder);

// The source layout of a stream that reports `reported`: that layout when it is set and
// consistent with its own channel count, otherwise the default layout of that count.
void AudioSourceLayout(const AVChannelLayout& reported, AVChannelLayout* layout);

// Duration in microseconds of one coded frame of frame_size samples at sample_rate; a frame size
// of 0 or less means 1024 for AAC and 1152 for MP3.
int64_t AudioFrameDuration(AVCodecID codec_id, int sample_rate, int frame_size);

#endif
