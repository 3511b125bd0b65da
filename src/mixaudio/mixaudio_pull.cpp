// Pulling converted background audio, rewinding and closing.
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "mixaudio/mixaudio.h"

namespace {

// The most planes the resampler takes (its channel limit).
constexpr int kMixAudioMaxPlanes = 64;

// The code lines that the rewind lines carry, which tell its two outcomes apart.
constexpr int kSeekFailedLine = 1245;
constexpr int kSeekDoneLine = 1254;

bool IsDecodeFailure(int nResult) {
  return nResult < 0 && nResult != AVERROR(EAGAIN) && nResult != AVERROR_EOF;
}

void CountDecodeFailure(MixAudioDecoder* decoder, int nResult) {
  ++decoder->nDecodedFailedNum;
  av_log(nullptr, AV_LOG_VERBOSE, "AudioGetData ret:%d got_output:%d nDecodedFailedNum:%d!\r\n",
         nResult, 0, decoder->nDecodedFailedNum);
}

int FifoBytes(const MixAudioDecoder* decoder) {
  return static_cast<int>(av_fifo_can_read(decoder->fifo));
}

// Hands out the request when the FIFO covers it.
bool TakeFromFifo(MixAudioDecoder* decoder, uint8_t* buffer, int32_t nRequest) {
  if (av_fifo_can_read(decoder->fifo) < static_cast<size_t>(nRequest)) return false;
  av_fifo_read(decoder->fifo, buffer, static_cast<size_t>(nRequest));
  return true;
}

// A frame whose format differs from the recorded source: the source takes the frame's format and
// the conversion is rebuilt toward the same target.
int FollowSourceChange(MixAudioDecoder* decoder, const AVFrame* frame) {
  const int nChannels = frame->ch_layout.nb_channels;
  if (nChannels == decoder->audio_src_ch && frame->sample_rate == decoder->audio_src_freq &&
      frame->format == decoder->audio_src_fmt) {
    return 1;
  }
  av_log(nullptr, AV_LOG_VERBOSE,
         "AudioGetData attr change! channels:%d sample_rate:%d sample_fmt:%d\n", nChannels,
         frame->sample_rate, frame->format);
  decoder->audio_src_ch = nChannels;
  decoder->audio_src_freq = frame->sample_rate;
  decoder->audio_src_fmt = static_cast<AVSampleFormat>(frame->format);
  AudioSourceLayout(frame->ch_layout, &decoder->audio_src_layout);
  return AudioSetOutFormat(decoder, decoder->audio_tag_ch, decoder->audio_tag_freq);
}

bool IsPassThrough(const MixAudioDecoder* decoder) {
  return decoder->audio_src_ch == decoder->audio_tag_ch &&
         decoder->audio_src_freq == decoder->audio_tag_freq &&
         decoder->audio_src_fmt == AV_SAMPLE_FMT_S16 && decoder->audio_tag_fmt == AV_SAMPLE_FMT_S16;
}

// Appends nBytes to the FIFO, growing it when they do not fit.
int AppendBytes(MixAudioDecoder* decoder, const uint8_t* pData, int nBytes) {
  if (nBytes <= 0) return 0;
  const size_t nNeeded = static_cast<size_t>(nBytes);
  const size_t nRoom = av_fifo_can_write(decoder->fifo);
  if (nRoom < nNeeded) {
    const int nGrow = av_fifo_grow2(decoder->fifo, nNeeded - nRoom);
    if (nGrow < 0) return nGrow;
  }
  return av_fifo_write(decoder->fifo, pData, nNeeded);
}

// Converts a frame's samples through the resampler into the FIFO. A call that fills the buffer
// may hold more back, so the resampler is asked again, with no new input, until it writes less
// than a buffer. (A null input would flush it, which would break the sound at every packet.)
int AppendConverted(MixAudioDecoder* decoder, const AVFrame* frame) {
  const int nFrameBytes = decoder->audio_tag_ch * av_get_bytes_per_sample(decoder->audio_tag_fmt);
  const uint8_t* noInput[kMixAudioMaxPlanes] = {};  // the resampler reads one per plane
  const auto** ppIn = const_cast<const uint8_t**>(frame->extended_data);
  int nIn = frame->nb_samples;
  for (;;) {
    const int nConverted =
        swr_convert(decoder->swr_ctx, decoder->audio_buf, decoder->audio_buf_samples, ppIn, nIn);
    if (nConverted < 0) return nConverted;
    const int nAppended = AppendBytes(decoder, decoder->audio_buf[0], nConverted * nFrameBytes);
    if (nAppended < 0) return nAppended;
    if (nConverted < decoder->audio_buf_samples) return 0;
    ppIn = noInput;
    nIn = 0;
  }
}

// Converts one decoded frame and appends it to the FIFO. Negative when the fill must fail.
int AppendFrame(MixAudioDecoder* decoder, const AVFrame* frame) {
  const int nChange = FollowSourceChange(decoder, frame);
  if (nChange < 0) return nChange;

  if (decoder->swr_ctx != nullptr) {
    if (frame->nb_samples <= 0) return 0;
    if (frame->extended_data == nullptr) {
      av_log(nullptr, AV_LOG_VERBOSE, "AudioGetData swr_ctx extended_data null\n");
      return 0;
    }
    if (decoder->audio_buf == nullptr) return AVERROR(EINVAL);
    return AppendConverted(decoder, frame);
  }
  if (IsPassThrough(decoder)) {
    // A frame without samples adds nothing: its line size would count padding as audio.
    return AppendBytes(decoder, frame->data[0],
                       av_get_bytes_per_sample(decoder->audio_src_fmt) * frame->nb_samples *
                           decoder->audio_src_ch);
  }
  // The last set-up failed to build a resampler.
  return AVERROR(EINVAL);
}

// Takes every frame the decoder holds into the FIFO. Negative when the fill must fail; a decode
// failure is counted and ends the packet.
int ReceiveFrames(MixAudioDecoder* decoder) {
  for (;;) {
    const int nReceived = avcodec_receive_frame(decoder->codec_ctx, decoder->frame);
    if (nReceived == AVERROR(EAGAIN) || nReceived == AVERROR_EOF) return 0;
    if (nReceived < 0) {
      CountDecodeFailure(decoder, nReceived);
      return 0;
    }
    decoder->nDecodedFailedNum = 0;
    const int nAppended = AppendFrame(decoder, decoder->frame);
    av_frame_unref(decoder->frame);
    if (nAppended < 0) return nAppended;
  }
}

// Decodes the packet read into decoder->packet and releases it. Every frame it yields goes into
// the FIFO before the FIFO is compared with the request.
int DecodePacket(MixAudioDecoder* decoder) {
  AVPacket* packet = decoder->packet;
  int nSent = avcodec_send_packet(decoder->codec_ctx, packet);
  if (nSent == AVERROR(EAGAIN)) {
    // Frames that a failed fill left in the decoder come first.
    const int nEarlier = ReceiveFrames(decoder);
    if (nEarlier < 0) {
      av_packet_unref(packet);
      return nEarlier;
    }
    nSent = avcodec_send_packet(decoder->codec_ctx, packet);
  }
  av_packet_unref(packet);
  if (IsDecodeFailure(nSent)) {
    CountDecodeFailure(decoder, nSent);
    return 0;
  }
  return ReceiveFrames(decoder);
}

}  // namespace

int32_t AudioGetData(MixAudioDecoder* decoder, uint8_t* buffer, int32_t* length) {
  if (buffer == nullptr || length == nullptr) return 1;
  const int32_t nRequest = *length;
  if (nRequest < 0) return AVERROR(EINVAL);
  if (TakeFromFifo(decoder, buffer, nRequest)) return 1;

  AVPacket* packet = decoder->packet;
  for (;;) {
    if (decoder->nDecodedFailedNum >= kMixAudioMaxDecodeFailures || decoder->bInputLost != 0) {
      std::memset(buffer, 0, static_cast<size_t>(nRequest));
      return 1;
    }
    corvexa::platform::ArmInputDeadline(&decoder->input_wait);
    if (const int nRead = av_read_frame(decoder->fmt_ctx, packet); nRead < 0) {
      // An input that stopped answering would hold every later fill for the whole time-out.
      if (decoder->input_wait.nEnd != corvexa::platform::kInputWaiting) {
        decoder->bInputLost = 1;
        av_log(nullptr, AV_LOG_VERBOSE, "AudioGetData input lost ret:%d, silence from now on\n",
               nRead);
      }
      // End of input, or a read error: what is left, up to the request.
      const int32_t nLeft = std::min(FifoBytes(decoder), nRequest);
      *length = nLeft;
      if (nLeft > 0) av_fifo_read(decoder->fifo, buffer, static_cast<size_t>(nLeft));
      return 1;
    }
    if (packet->stream_index != decoder->audio_stream) {
      av_packet_unref(packet);
      continue;
    }
    if (decoder->frame == nullptr) decoder->frame = av_frame_alloc();
    if (decoder->frame == nullptr) {
      av_packet_unref(packet);
      return AVERROR(ENOMEM);
    }

    const int nDecoded = DecodePacket(decoder);
    if (nDecoded < 0) return nDecoded;
    if (TakeFromFifo(decoder, buffer, nRequest)) return 1;
  }
}

int32_t AudioSeek(MixAudioDecoder* decoder) {
  if (decoder == nullptr || decoder->fmt_ctx == nullptr) return AVERROR(EINVAL);
  av_fifo_reset2(decoder->fifo);
  decoder->nDecodedFailedNum = 0;
  if (decoder->bInputLost != 0) return 1;

  // AV_NOPTS_VALUE is negative, so a file without a start time rewinds to 0.
  const int64_t nStart = decoder->fmt_ctx->start_time > 0 ? decoder->fmt_ctx->start_time : 0;
  corvexa::platform::ArmInputDeadline(&decoder->input_wait);
  int nSeek = av_seek_frame(decoder->fmt_ctx, -1, nStart, AVSEEK_FLAG_BACKWARD);
  if (nSeek < 0) {
    av_log(nullptr, AV_LOG_VERBOSE, "AudioSeek failed  ret:%d\n", nSeek);
    if (decoder->input_wait.nEnd != corvexa::platform::kInputWaiting) {
      // The input stopped answering: a second try would wait as long again.
      decoder->bInputLost = 1;
      return 1;
    }
    const AVStream* pStream = decoder->fmt_ctx->streams[decoder->audio_stream];
    const int64_t nStreamStart =
        av_rescale_q(nStart, AVRational{1, AV_TIME_BASE}, pStream->time_base);
    corvexa::platform::ArmInputDeadline(&decoder->input_wait);
    nSeek =
        av_seek_frame(decoder->fmt_ctx, decoder->audio_stream, nStreamStart, AVSEEK_FLAG_BACKWARD);
    if (nSeek < 0) {
      av_log(nullptr, AV_LOG_VERBOSE,
             "AudioSeek failed ret:%d time_start:%" PRId64 " time_stamp:%" PRId64
             " size_fifo:%d line:%d!\n",
             nSeek, int64_t{0}, nStart, FifoBytes(decoder), kSeekFailedLine);
      return 1;
    }
  }
  avcodec_flush_buffers(decoder->codec_ctx);
  av_log(nullptr, AV_LOG_VERBOSE,
         "AudioSeek time_start:%" PRId64 " time_stamp:%" PRId64 " size_fifo:%d line:%d!\n",
         int64_t{0}, nStart, FifoBytes(decoder), kSeekDoneLine);
  return 1;
}

int32_t AudioClose(MixAudioDecoder* decoder) {
  avcodec_free_context(&decoder->codec_ctx);
  avformat_close_input(&decoder->fmt_ctx);
  av_fifo_freep2(&decoder->fifo);
  swr_free(&decoder->swr_ctx);
  av_frame_free(&decoder->frame);
  av_packet_free(&decoder->packet);
  if (decoder->audio_buf != nullptr) av_freep(&decoder->audio_buf[0]);
  av_freep(&decoder->audio_buf);
  av_channel_layout_uninit(&decoder->audio_src_layout);
  av_channel_layout_uninit(&decoder->audio_tag_layout);
  av_free(decoder);
  return 1;
}
