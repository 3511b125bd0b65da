#include "media_probe.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "system/input_deadline.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace corvexa_rec {
namespace {

// The source rates the engine takes for an input or a background, Hz (the engine's own range,
// which this program, a host of the exported interface only, does not include).
constexpr int kMinRate = 1000;
constexpr int kMaxRate = 768000;

// Whether the container's header says enough: the stream, its codec, its rate and its length.
// It does for WAV, M4A and Ogg; the stream search, which reads and decodes packets at as much
// cost as the file source's own opening (for WAV the most), is left for those where it does not
// (MP3, FLAC and ADTS, whose rate comes from their first frames; Matroska, which has no stream
// length).
bool HeaderTellsEnough(AVFormatContext* format) {
  const int nStream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (nStream < 0) return false;
  const AVStream* stream = format->streams[nStream];
  return stream->codecpar->codec_id != AV_CODEC_ID_NONE && stream->codecpar->sample_rate > 0 &&
         stream->duration > 0;
}

}  // namespace

int64_t InputTimeoutUs(bool bFileSource) {
  const char* szSeconds = bFileSource ? std::getenv("PELMORA_TIMEOUT") : nullptr;
  char* pEnd = nullptr;
  const double fSeconds = szSeconds != nullptr ? std::strtod(szSeconds, &pEnd) : 0;
  if (szSeconds == nullptr || pEnd == szSeconds || *pEnd != '\0' || !(fSeconds >= 0.1) ||
      fSeconds > 3600) {
    return corvexa::platform::kInputTimeoutUs;
  }
  return std::llround(fSeconds * 1e6);
}

MediaProbe ProbeAudioFile(const std::string& path, int64_t nTimeoutUs) {
  using namespace corvexa::platform;
  MediaProbe probe;
  // Every open, read and seek of the probe ends within the time-out, as the file source's do.
  InputDeadline deadline{nTimeoutUs, 0, nullptr, nullptr, kInputWaiting};
  AVFormatContext* format = avformat_alloc_context();
  if (format == nullptr) {
    probe.error = "out of memory";
    return probe;
  }
  format->interrupt_callback = InputInterruptCallback(&deadline);
  ArmInputDeadline(&deadline);
  int nResult = avformat_open_input(&format, path.c_str(), nullptr, nullptr);
  if (nResult >= 0 && !HeaderTellsEnough(format)) {
    ArmInputDeadline(&deadline);
    nResult = avformat_find_stream_info(format, nullptr);
  }
  if (nResult < 0 && deadline.nEnd == kInputTimedOut) {
    char text[64];
    std::snprintf(text, sizeof(text), "no answer within %g s",
                  static_cast<double>(nTimeoutUs) / 1e6);
    probe.bNoAnswer = true;
    probe.error = text;
  } else if (nResult < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(nResult, text, sizeof(text));
    probe.error = text;
  } else {
    const AVCodec* codec = nullptr;
    const int nStream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (nStream < 0 || codec == nullptr) {
      probe.error =
          nStream == AVERROR_DECODER_NOT_FOUND ? "no decoder for its audio" : "no audio stream";
    } else if (const int nRate = format->streams[nStream]->codecpar->sample_rate;
               nRate > 0 && (nRate < kMinRate || nRate > kMaxRate)) {
      probe.error.append("a sample rate of ").append(std::to_string(nRate)).append(" Hz, outside ");
      probe.error.append(std::to_string(kMinRate)).append(" to ").append(std::to_string(kMaxRate));
      probe.error.append(" Hz");
    } else {
      probe.bDecodable = true;
      const AVStream* stream = format->streams[nStream];
      if (stream->duration > 0) {
        probe.nDurationMs = av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1000});
      } else if (format->duration > 0) {
        probe.nDurationMs = format->duration / (AV_TIME_BASE / 1000);
      }
    }
  }
  avformat_close_input(&format);
  return probe;
}

int EncodedRate(const std::string& codec, int nRate) {
  const std::pair<const char*, const char*> kEncoders[] = {
      {"mp3", "libmp3lame"}, {"opus", "libopus"}, {"vorbis", "libvorbis"}};
  std::string name = codec;
  for (const auto& [szCodec, szEncoder] : kEncoders) {
    if (codec == szCodec) name = szEncoder;
  }
  const AVCodec* pEncoder = avcodec_find_encoder_by_name(name.c_str());
  if (pEncoder == nullptr || pEncoder->supported_samplerates == nullptr) return nRate;
  int nHigher = 0, nHighest = 0;
  for (const int* pRate = pEncoder->supported_samplerates; *pRate != 0; ++pRate) {
    if (*pRate == nRate) return nRate;
    if (*pRate > nRate && (nHigher == 0 || *pRate < nHigher)) nHigher = *pRate;
    nHighest = std::max(nHighest, *pRate);
  }
  return nHigher != 0 ? nHigher : nHighest;
}

}  // namespace corvexa_rec
