// The target format of a background decoder and the resampler that reaches it.
#include <cinttypes>

#include "mixaudio/mixaudio.h"
#include "system/source_rates.h"

namespace {

// A layout as the bit mask of its channels, the form the lines print.
long long LayoutMask(const AVChannelLayout& layout) {
  return static_cast<long long>(av_channel_layout_subset(&layout, UINT64_MAX));
}

}  // namespace

int32_t AudioSetOutFormat(MixAudioDecoder* decoder, int32_t nChannels, int32_t nRate) {
  // A failed set-up never leaves an older resampler working behind it.
  swr_free(&decoder->swr_ctx);

  decoder->audio_tag_ch = nChannels;
  decoder->audio_tag_freq = nRate;
  decoder->audio_tag_fmt = AV_SAMPLE_FMT_S16;
  av_channel_layout_uninit(&decoder->audio_tag_layout);
  if (nChannels == 1) {
    av_channel_layout_from_mask(&decoder->audio_tag_layout, AV_CH_LAYOUT_MONO);
  } else if (nChannels == 2) {
    av_channel_layout_from_mask(&decoder->audio_tag_layout, AV_CH_LAYOUT_STEREO);
  } else {
    av_channel_layout_default(&decoder->audio_tag_layout, nChannels);
  }

  // The layouts are not compared: 16-bit stereo at the target rate passes through as it is.
  if (nChannels == decoder->audio_src_ch && nRate == decoder->audio_src_freq &&
      decoder->audio_src_fmt == AV_SAMPLE_FMT_S16) {
    return 1;
  }

  av_log(nullptr, AV_LOG_VERBOSE, "AudioSetOutFormat src ch:%d freq:%d fmt:%d layout:%lld \n",
         decoder->audio_src_ch, decoder->audio_src_freq, decoder->audio_src_fmt,
         LayoutMask(decoder->audio_src_layout));
  av_log(nullptr, AV_LOG_VERBOSE, "AudioSetOutFormat tag ch:%d freq:%d fmt:%d layout:%lld \n",
         decoder->audio_tag_ch, decoder->audio_tag_freq, decoder->audio_tag_fmt,
         LayoutMask(decoder->audio_tag_layout));

  if (!corvexa::platform::IsSourceRate(decoder->audio_src_freq)) {
    av_log(nullptr, AV_LOG_VERBOSE, "AudioSetOutFormat sample_rate out of range:%d\n",
           decoder->audio_src_freq);
    return AVERROR(EINVAL);
  }
  const int nAlloc =
      swr_alloc_set_opts2(&decoder->swr_ctx, &decoder->audio_tag_layout, decoder->audio_tag_fmt,
                          decoder->audio_tag_freq, &decoder->audio_src_layout,
                          decoder->audio_src_fmt, decoder->audio_src_freq, 0, nullptr);
  if (nAlloc < 0) return nAlloc;
  // A context that did not initialise stays until the next set-up or the close; converting
  // through it fails, which the fill reports.
  const int nInit = swr_init(decoder->swr_ctx);
  if (nInit < 0) return nInit;

  if (decoder->audio_buf_samples == 0) {
    int nLineSize = 0;
    const int nBuffer =
        av_samples_alloc_array_and_samples(&decoder->audio_buf, &nLineSize, decoder->audio_tag_ch,
                                           kMixAudioBufSamples, decoder->audio_tag_fmt, 0);
    if (nBuffer < 0) {
      decoder->audio_buf = nullptr;
      return nBuffer;
    }
    decoder->audio_buf_samples = kMixAudioBufSamples;
  }
  return 1;
}
