// Opening a background file: the input, its first audio stream and a decoder for it.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "mixaudio/mixaudio.h"
#include "system/source_rates.h"

namespace {

constexpr int64_t kProbeSize = 5000000;
constexpr size_t kFifoInitialBytes = 1024;
// More channels than this are entered as stereo at open; the first decoded frame then shows the
// true count as a change of source.
constexpr int kMaxOpenChannels = 6;

// Why a call that waited on the input failed: its time-out, its end, or FFmpeg's reason.
std::string WaitFailure(const corvexa::platform::InputDeadline& wait, int nError) {
  char szWhy[AV_ERROR_MAX_STRING_SIZE + 64];
  if (wait.nEnd == corvexa::platform::kInputTimedOut) {
    std::snprintf(szWhy, sizeof(szWhy), "no answer within %g s",
                  static_cast<double>(wait.nTimeoutUs) / 1e6);
  } else if (wait.nEnd == corvexa::platform::kInputAborted) {
    std::snprintf(szWhy, sizeof(szWhy), "the wait for it was ended");
  } else {
    av_strerror(nError, szWhy, sizeof(szWhy));
  }
  return szWhy;
}

// Releases what a failed open holds; each pointer may be null.
MixAudioDecoder* FailOpen(AVFormatContext* pFormat, MixAudioDecoder* pDecoder) {
  if (pFormat != nullptr) avformat_close_input(&pFormat);
  if (pDecoder != nullptr) {
    avcodec_free_context(&pDecoder->codec_ctx);
    av_channel_layout_uninit(&pDecoder->audio_src_layout);
    av_free(pDecoder);
  }
  av_log(nullptr, AV_LOG_VERBOSE, "AudioLoad2 failed!\n");
  return nullptr;
}

// Takes the source format of an audio stream and opens its decoder. 1 on success, 0 when the
// stream's codec cannot be decoded.
int OpenAudioStream(MixAudioDecoder* pDecoder, const AVStream* pStream) {
  const AVCodecParameters* par = pStream->codecpar;
  pDecoder->audio_src_ch =
      par->ch_layout.nb_channels > kMaxOpenChannels ? 2 : par->ch_layout.nb_channels;
  pDecoder->audio_src_freq = par->sample_rate;
  pDecoder->audio_src_fmt = static_cast<AVSampleFormat>(par->format);
  AudioSourceLayout(par->ch_layout, &pDecoder->audio_src_layout);

  if (par->sample_rate > 0 && !corvexa::platform::IsSourceRate(par->sample_rate)) {
    av_log(nullptr, AV_LOG_VERBOSE, "AudioLoad2 sample_rate out of range:%d\n", par->sample_rate);
    return 0;
  }
  if (par->sample_rate > 0) {
    pDecoder->frame_gop_time = AudioFrameDuration(par->codec_id, par->sample_rate, par->frame_size);
    av_log(nullptr, AV_LOG_VERBOSE,
           "AudioLoad2 frame_gop_time:%" PRId64 " sample_rate:%d frame_size:%d\n",
           pDecoder->frame_gop_time, par->sample_rate, par->frame_size);
  }

  const AVCodec* pCodec = avcodec_find_decoder(par->codec_id);
  if (pCodec == nullptr) return 0;
  pDecoder->codec_ctx = avcodec_alloc_context3(pCodec);
  if (pDecoder->codec_ctx == nullptr) return 0;
  if (avcodec_parameters_to_context(pDecoder->codec_ctx, par) < 0) return 0;
  pDecoder->codec_ctx->pkt_timebase = pStream->time_base;
  if (avcodec_open2(pDecoder->codec_ctx, pCodec, nullptr) < 0) return 0;
  pDecoder->audio_stream = pStream->index;
  return 1;
}

}  // namespace

void AudioSourceLayout(const AVChannelLayout& reported, AVChannelLayout* layout) {
  av_channel_layout_uninit(layout);
  if (reported.order != AV_CHANNEL_ORDER_UNSPEC && av_channel_layout_check(&reported) != 0 &&
      av_channel_layout_copy(layout, &reported) >= 0) {
    return;
  }
  av_channel_layout_default(layout, reported.nb_channels);
}

int64_t AudioFrameDuration(AVCodecID codec_id, int sample_rate, int frame_size) {
  if (sample_rate <= 0) return 0;
  int64_t nFrameSize = frame_size;
  if (nFrameSize <= 0) {
    if (codec_id == AV_CODEC_ID_AAC) nFrameSize = 1024;
    if (codec_id == AV_CODEC_ID_MP3) nFrameSize = 1152;
  }
  return nFrameSize * 1000000 / sample_rate;
}

MixAudioDecoder* AudioLoad2(const char* path, const MixAudioWait& wait, std::string* pWhy) {
  std::string why;
  std::string* const pReason = pWhy != nullptr ? pWhy : &why;
  if (path == nullptr) return nullptr;
  avformat_network_init();
  if (std::strlen(path) <= 3) {
    av_log(nullptr, AV_LOG_VERBOSE, "AudioLoad2 err! Path:%s \n", path);
    *pReason = "a path of 3 characters or fewer";
    return nullptr;
  }
  // Opening a FIFO waits for a writer, beyond the reach of any time-out.
  if (const char* szKind = AudioInputKind(path)) {
    av_log(nullptr, AV_LOG_VERBOSE, "AudioLoad2 refused! %s is %s\n", path, szKind);
    *pReason = std::string("it is ") + szKind + ", not a file or a URL";
    return nullptr;
  }

  // The record comes first: its deadline must be in place before the input is opened.
  auto* pDecoder = static_cast<MixAudioDecoder*>(av_mallocz(sizeof(MixAudioDecoder)));
  if (pDecoder == nullptr) return FailOpen(nullptr, nullptr);
  pDecoder->audio_stream = -1;
  corvexa::platform::InputDeadline& input = pDecoder->input_wait;
  input.nTimeoutUs = wait.nTimeoutUs;
  input.pfnAborted = wait.pfnAborted;
  input.pAbortContext = wait.pAbortContext;

  AVFormatContext* pFormat = avformat_alloc_context();
  if (pFormat == nullptr) {
    av_free(pDecoder);
    return nullptr;
  }
  pFormat->interrupt_callback = corvexa::platform::InputInterruptCallback(&input);
  corvexa::platform::ArmInputDeadline(&input);
  // A failed open frees the context and clears the pointer.
  if (const int nOpen = avformat_open_input(&pFormat, path, nullptr, nullptr); nOpen < 0) {
    *pReason = WaitFailure(input, nOpen);
    return FailOpen(pFormat, pDecoder);
  }

  pFormat->probesize = kProbeSize;
  av_log(nullptr, AV_LOG_VERBOSE,
         "AudioLoad2  avformat_find_stream_info start probesize:%" PRId64 "\n", pFormat->probesize);
  corvexa::platform::ArmInputDeadline(&input);
  const int nInfo = avformat_find_stream_info(pFormat, nullptr);
  av_log(nullptr, AV_LOG_VERBOSE, "AudioLoad2  avformat_find_stream_info end ret:%d\n", nInfo);
  // A probe cut short by its time-out keeps what it found; one that was ended is no open.
  if (nInfo < 0 || input.nEnd == corvexa::platform::kInputAborted) {
    *pReason = WaitFailure(input, nInfo);
    return FailOpen(pFormat, pDecoder);
  }

  // Only the first audio stream is tried: a later one is not a fallback.
  for (unsigned i = 0; i < pFormat->nb_streams; ++i) {
    const AVStream* pStream = pFormat->streams[i];
    if (pStream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (OpenAudioStream(pDecoder, pStream) == 0) {
      *pReason = "its first audio stream cannot be decoded";
      return FailOpen(pFormat, pDecoder);
    }
    break;
  }
  if (pDecoder->audio_stream < 0) {
    *pReason = "it holds no audio stream";
    avformat_close_input(&pFormat);
    av_channel_layout_uninit(&pDecoder->audio_src_layout);
    av_free(pDecoder);
    return nullptr;
  }

  av_log(nullptr, AV_LOG_VERBOSE, "AudioLoad2 audio_src_fmt:%d\n", pDecoder->audio_src_fmt);
  pDecoder->fifo = av_fifo_alloc2(kFifoInitialBytes, 1, 0);
  pDecoder->packet = av_packet_alloc();
  if (pDecoder->fifo == nullptr || pDecoder->packet == nullptr) {
    av_fifo_freep2(&pDecoder->fifo);
    av_packet_free(&pDecoder->packet);
    *pReason = "out of memory";
    return FailOpen(pFormat, pDecoder);
  }
  pDecoder->fmt_ctx = pFormat;
  av_log(nullptr, AV_LOG_VERBOSE, "AudioLoad2 suc! %s handle:%p\n", path,
         static_cast<void*>(pDecoder));
  return pDecoder;
}
