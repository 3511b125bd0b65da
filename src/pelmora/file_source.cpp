// The built-in file source: any input FFmpeg decodes, converted to the capture format and
// delivered in buffer-sized pieces, the last one padded with silence.
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include "capture.h"

namespace pelmora {
namespace {

std::string AvError(int nError) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(nError, text, sizeof(text));
  return text;
}

class FileSource final : public Source {
 public:
  FileSource(std::string path, double fPace) : m_path(std::move(path)), m_fPace(fPace) {}
  ~FileSource() override {
    swr_free(&m_pSwr);
    av_frame_free(&m_pFrame);
    av_packet_free(&m_pPacket);
    avcodec_free_context(&m_pDecoder);
    avformat_close_input(&m_pFormat);
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  bool Open(int32_t nSampleRate);
  void Run(Deliverer& deliverer) override;

 private:
  bool Fail(const char* szWhat, int nError) {
    std::fprintf(stderr, "pelmora: %s %s: %s\n", szWhat, m_path.c_str(), AvError(nError).c_str());
    return false;
  }
  // Converts a decoded frame (null: the converter's remainder) onto the pending samples.
  bool Convert(const AVFrame* pFrame);
  // Delivers every whole buffer of the pending samples; false when deliveries must stop.
  bool DeliverPending(Deliverer& deliverer, bool bFinal);
  bool DeliverOne(Deliverer& deliverer);
  // Sends the decoder's output on; false when deliveries must stop or decoding failed.
  bool Drain(Deliverer& deliverer);

  const std::string m_path;
  const double m_fPace;  // times real time; 0: no waiting
  int32_t m_nSampleRate = 0;
  AVFormatContext* m_pFormat = nullptr;
  AVCodecContext* m_pDecoder = nullptr;
  SwrContext* m_pSwr = nullptr;
  AVPacket* m_pPacket = nullptr;
  AVFrame* m_pFrame = nullptr;
  int m_nStream = -1;
  std::vector<int16_t> m_pending;  // converted frames not yet delivered
  size_t m_nPendingHead = 0;       // frames of m_pending already delivered
  size_t m_nPendingFill = 0;       // frames of m_pending written
  Clock::time_point m_start;
  uint64_t m_nDelivered = 0;
};

bool FileSource::Open(int32_t nSampleRate) {
  m_nSampleRate = nSampleRate;
  int nError = avformat_open_input(&m_pFormat, m_path.c_str(), nullptr, nullptr);
  if (nError < 0) return Fail("cannot open the input file", nError);
  nError = avformat_find_stream_info(m_pFormat, nullptr);
  if (nError < 0) return Fail("cannot read the streams of", nError);
  const AVCodec* pCodec = nullptr;
  m_nStream = av_find_best_stream(m_pFormat, AVMEDIA_TYPE_AUDIO, -1, -1, &pCodec, 0);
  if (m_nStream < 0) return Fail("no audio stream to decode in", m_nStream);
  m_pDecoder = avcodec_alloc_context3(pCodec);
  if (m_pDecoder == nullptr) return Fail("no memory for the decoder of", AVERROR(ENOMEM));
  nError = avcodec_parameters_to_context(m_pDecoder, m_pFormat->streams[m_nStream]->codecpar);
  if (nError < 0) return Fail("cannot set up the decoder of", nError);
  nError = avcodec_open2(m_pDecoder, pCodec, nullptr);
  if (nError < 0) return Fail("cannot open the decoder of", nError);
  m_pPacket = av_packet_alloc();
  m_pFrame = av_frame_alloc();
  if (m_pPacket == nullptr || m_pFrame == nullptr) return Fail("no memory for", AVERROR(ENOMEM));
  return true;
}

bool FileSource::Convert(const AVFrame* pFrame) {
  if (m_pSwr == nullptr) {
    if (pFrame == nullptr) return true;
    // The converter follows the first decoded frame, which knows the layout for certain.
    AVChannelLayout in{};
    if (pFrame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&in, pFrame->ch_layout.nb_channels);
    } else if (av_channel_layout_copy(&in, &pFrame->ch_layout) < 0) {
      return Fail("cannot read the channel layout of", AVERROR(ENOMEM));
    }
    AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
    int nError = swr_alloc_set_opts2(&m_pSwr, &out, AV_SAMPLE_FMT_S16, m_nSampleRate, &in,
                                     static_cast<AVSampleFormat>(pFrame->format),
                                     pFrame->sample_rate, 0, nullptr);
    // A mono file plays the same sample on both channels, not 3 dB lower.
    if (nError >= 0 && in.nb_channels == 1) {
      const double unity[2] = {1.0, 1.0};  // left and right, each from the one channel
      nError = swr_set_matrix(m_pSwr, unity, 1);
    }
    av_channel_layout_uninit(&in);
    if (nError >= 0) nError = swr_init(m_pSwr);
    if (nError < 0) return Fail("cannot convert the audio of", nError);
  }
  const int nIn = pFrame != nullptr ? pFrame->nb_samples : 0;
  const int nRoom = swr_get_out_samples(m_pSwr, nIn);
  if (nRoom < 0) return Fail("cannot convert the audio of", nRoom);
  // Move the undelivered rest to the front, then make room at its end.
  if (m_nPendingHead > 0) {
    std::memmove(m_pending.data(), m_pending.data() + m_nPendingHead * kChannels,
                 (m_nPendingFill - m_nPendingHead) * kChannels * sizeof(int16_t));
    m_nPendingFill -= m_nPendingHead;
    m_nPendingHead = 0;
  }
  const size_t nNeeded = (m_nPendingFill + static_cast<size_t>(nRoom)) * kChannels;
  if (m_pending.size() < nNeeded) m_pending.resize(nNeeded);
  auto* pOut = reinterpret_cast<uint8_t*>(m_pending.data() + m_nPendingFill * kChannels);
  const uint8_t** pIn =
      pFrame != nullptr ? const_cast<const uint8_t**>(pFrame->extended_data) : nullptr;
  const int nGot = swr_convert(m_pSwr, &pOut, nRoom, pIn, nIn);
  if (nGot < 0) return Fail("cannot convert the audio of", nGot);
  m_nPendingFill += static_cast<size_t>(nGot);
  return true;
}

bool FileSource::DeliverOne(Deliverer& deliverer) {
  if (m_fPace > 0) {
    // A buffer is ready when its last frame would have been captured at this pace.
    const auto due =
        m_start + std::chrono::duration_cast<Clock::duration>(
                      deliverer.Period() * static_cast<double>(m_nDelivered + 1) / m_fPace);
    deliverer.WaitUntil(due, [] { return false; });
  }
  ++m_nDelivered;
  return deliverer.Deliver();
}

bool FileSource::DeliverPending(Deliverer& deliverer, bool bFinal) {
  const size_t nFrames = deliverer.Frames();
  while (m_nPendingFill - m_nPendingHead >= nFrames ||
         (bFinal && m_nPendingFill > m_nPendingHead)) {
    const size_t nTake = std::min(nFrames, m_nPendingFill - m_nPendingHead);
    int16_t* pBuffer = deliverer.Buffer();
    std::memcpy(pBuffer, m_pending.data() + m_nPendingHead * kChannels,
                nTake * kChannels * sizeof(int16_t));
    std::memset(pBuffer + nTake * kChannels, 0, (nFrames - nTake) * kChannels * sizeof(int16_t));
    m_nPendingHead += nTake;
    if (!DeliverOne(deliverer)) return false;
  }
  return true;
}

bool FileSource::Drain(Deliverer& deliverer) {
  for (;;) {
    const int nError = avcodec_receive_frame(m_pDecoder, m_pFrame);
    if (nError == AVERROR(EAGAIN) || nError == AVERROR_EOF) return true;
    if (nError < 0) return Fail("cannot decode", nError);
    const bool bConverted = Convert(m_pFrame);
    av_frame_unref(m_pFrame);
    if (!bConverted || !DeliverPending(deliverer, false)) return false;
  }
}

void FileSource::Run(Deliverer& deliverer) {
  m_start = Clock::now();
  bool bGoOn = true;
  while (bGoOn && !deliverer.StopRequested()) {
    const int nRead = av_read_frame(m_pFormat, m_pPacket);
    if (nRead == AVERROR_EOF) break;
    if (nRead < 0) {
      // A read error ends the file like its end: what was decoded is delivered.
      Fail("cannot read on in", nRead);
      break;
    }
    if (m_pPacket->stream_index == m_nStream) {
      const int nSent = avcodec_send_packet(m_pDecoder, m_pPacket);
      // A damaged packet is left out; decoding goes on with the next one.
      if (nSent < 0 && nSent != AVERROR_INVALIDDATA) {
        Fail("cannot decode", nSent);
        bGoOn = false;
      }
      if (bGoOn) bGoOn = Drain(deliverer);
    }
    av_packet_unref(m_pPacket);
  }
  if (deliverer.StopRequested()) return;
  // The end: the decoder's and the converter's last frames, then the padded last piece.
  if (avcodec_send_packet(m_pDecoder, nullptr) >= 0 && !Drain(deliverer)) {
    if (deliverer.StopRequested()) return;
  }
  if (!Convert(nullptr) && deliverer.StopRequested()) return;
  // Finished once the last frame was handed over, also when that callback ended the capture.
  if (DeliverPending(deliverer, true) || m_nPendingHead == m_nPendingFill) {
    deliverer.MarkFinished();
  }
}

}  // namespace

std::unique_ptr<Source> OpenFileSource(const Settings& settings, Deliverer& deliverer) {
  if (settings.file.empty()) {
    std::fprintf(stderr,
                 "pelmora: the file backend has no input file (key file in [capture], or "
                 "PELMORA_FILE)\n");
    return nullptr;
  }
  auto source = std::make_unique<FileSource>(settings.file, settings.fPace);
  if (!source->Open(deliverer.SampleRate())) return nullptr;
  return source;
}

}  // namespace pelmora
