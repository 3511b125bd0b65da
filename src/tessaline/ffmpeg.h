// FFmpeg's headers for C++, and the few places where its interface differs between the versions
// this library builds with (5.1 to 7.x).
#ifndef TESSALINE_FFMPEG_H
#define TESSALINE_FFMPEG_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cstddef>
#include <cstdio>

namespace tessaline::ffmpeg {

// The buffer type of an AVIOContext's write callback (const from libavformat 61 on).
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WriteBuffer = const uint8_t*;
#else
using WriteBuffer = uint8_t*;
#endif

// The sample formats and sample rates an encoder lists, or null when it takes any (-1 and 0
// end the lists, as in FFmpeg).
inline const AVSampleFormat* SampleFormats(const AVCodec* pCodec) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
  const void* pList = nullptr;
  int nCount = 0;
  avcodec_get_supported_config(nullptr, pCodec, AV_CODEC_CONFIG_SAMPLE_FORMAT, 0, &pList, &nCount);
  return static_cast<const AVSampleFormat*>(pList);
#else
  return pCodec->sample_fmts;
#endif
}

inline const int* SampleRates(const AVCodec* pCodec) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
  const void* pList = nullptr;
  int nCount = 0;
  avcodec_get_supported_config(nullptr, pCodec, AV_CODEC_CONFIG_SAMPLE_RATE, 0, &pList, &nCount);
  return static_cast<const int*>(pList);
#else
  return pCodec->supported_samplerates;
#endif
}

// FFmpeg's text for an error code.
inline const char* ErrorText(int nError, char* szBuffer, size_t nSize) {
  if (av_strerror(nError, szBuffer, nSize) < 0) std::snprintf(szBuffer, nSize, "error %d", nError);
  return szBuffer;
}

}  // namespace tessaline::ffmpeg

#endif
