/*
 * Turns samples into 16-bit WAV input and turns a recorded file back into samples, so that a test
 * can feed the engine and measure what it wrote. Both directions share Pcm, whose samples are
 * interleaved. Writing needs nothing but stdio, while reading goes through FFmpeg: demux, decode,
 * then conversion to signed 16-bit without changing rate or channels. A file that cannot be
 * written or decoded raises no error here, so the caller has to check the outcome.
 */
#include "test_audio.h"

#include <sys/utsname.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace pelmora_test {
namespace {

// Shifts fix the order as little-endian, which WAV requires, whatever the host uses: 44100 is
// 0xAC44 and goes out as 44 AC 00 00.
void Put32(std::FILE* file, uint32_t n) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                            static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  std::fwrite(bytes, 1, 4, file);
}
void Put16(std::FILE* file, uint16_t n) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
  std::fwrite(bytes, 1, 2, file);
}

}  // namespace

void WriteWav(const std::string& path, const Pcm& pcm) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  const auto nData = static_cast<uint32_t>(pcm.samples.size() * 2);
  const auto nChannels = static_cast<uint16_t>(pcm.nChannels);
  std::fwrite("RIFF", 1, 4, file);
  // The RIFF size counts what follows this field: 4 bytes for WAVE, 24 for the format chunk and 8
  // for the data header make 36, plus the samples.
  Put32(file, 36 + nData);
  std::fwrite("WAVEfmt ", 1, 8, file);
  Put32(file, 16);
  Put16(file, 1);  // PCM
  Put16(file, nChannels);
  Put32(file, static_cast<uint32_t>(pcm.nRate));
  Put32(file, static_cast<uint32_t>(pcm.nRate) * nChannels * 2);
  Put16(file, static_cast<uint16_t>(nChannels * 2));
  Put16(file, 16);
  std::fwrite("data", 1, 4, file);
  Put32(file, nData);
  for (const int16_t sample : pcm.samples) Put16(file, static_cast<uint16_t>(sample));
  std::fclose(file);
}

Pcm DecodeFile(const std::string& path) {
  Pcm pcm;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return pcm;
  const AVCodec* codec = nullptr;
  AVCodecContext* decoder = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int stream = -1;
  // Each step needs the one before it, and the first failure skips the rest, leaving the later
  // pointers null.
  bool ok = avformat_find_stream_info(format, nullptr) >= 0 &&
            (stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0)) >= 0 &&
            (decoder = avcodec_alloc_context3(codec)) != nullptr &&
            avcodec_parameters_to_context(decoder, format->streams[stream]->codecpar) >= 0 &&
            avcodec_open2(decoder, codec, nullptr) >= 0;
  auto convert = [&](const AVFrame* in) {
    // The converter is built from the first decoded frame, where the real sample format is known,
    // and then kept for the whole file.
    if (swr == nullptr) {
      AVChannelLayout layout{};
      if (in->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_default(&layout, in->ch_layout.nb_channels);
      } else {
        av_channel_layout_copy(&layout, &in->ch_layout);
      }
      pcm.nRate = in->sample_rate;
      pcm.nChannels = layout.nb_channels;
      swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_S16, in->sample_rate, &layout,
                          static_cast<AVSampleFormat>(in->format), in->sample_rate, 0, nullptr);
      av_channel_layout_uninit(&layout);
      if (swr == nullptr || swr_init(swr) < 0) return false;
    }
    // This is an upper bound; the vector grows to it and is cut back below to the frames really
    // converted.
    const int room = swr_get_out_samples(swr, in->nb_samples);
    const size_t at = pcm.samples.size();
    pcm.samples.resize(at + static_cast<size_t>(room) * pcm.nChannels);
    auto* out = reinterpret_cast<uint8_t*>(pcm.samples.data() + at);
    const int got = swr_convert(swr, &out, room, const_cast<const uint8_t**>(in->extended_data),
                                in->nb_samples);
    if (got < 0) return false;
    pcm.samples.resize(at + static_cast<size_t>(got) * pcm.nChannels);
    return true;
  };
  auto drain = [&] {
    while (avcodec_receive_frame(decoder, frame) == 0) {
      const bool converted = convert(frame);
      av_frame_unref(frame);
      if (!converted) return false;
    }
    return true;
  };
  while (ok && av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == stream && avcodec_send_packet(decoder, packet) >= 0) ok = drain();
    av_packet_unref(packet);
  }
  // A null packet makes the decoder give up the frames it still holds; without it the end of the
  // audio would be lost.
  if (ok && avcodec_send_packet(decoder, nullptr) >= 0) ok = drain();
  if (!ok) pcm = Pcm{};
  // These calls accept null pointers, so one exit serves a half-finished setup too.
  swr_free(&swr);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  return pcm;
}

int EngineSampleRate() {
  // atoi stops at the first dot, so a release of 6.8.0 gives 6.
  utsname name{};
  if (uname(&name) != 0) return 44100;
  return std::atoi(name.release) >= 6 ? 48000 : 44100;
}

std::string MakeTempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/pelmora-test.XXXXXX";
  // mkdtemp overwrites the X characters in place and needs a writable, terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return {};
  return buffer.data();
}

}  // namespace pelmora_test
