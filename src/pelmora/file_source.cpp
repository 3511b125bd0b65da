// The built-in file source: any input FFmpeg decodes, converted to the capture format and
// delivered in buffer-sized pieces, the last one padded with silence.
#include <algorithm>
#include <atomic>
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
#include "report.h"
#include "system/input_deadline.h"
#include "system/source_rates.h"

namespace pelmora {
namespace {

// The most planes the converter takes (its channel limit).
constexpr int kMaxPlanes = 64;

// 1 while a buffer is with the callback (pmcIsWaitingForCallback). One capture runs at a time.
std::atomic<int32_t> g_nWaitingForCallback{0};
// pmcEndRecord calls from outside the callback: one that comes while the input opens ends the
// wait, although the capture it would end does not exist yet.
std::atomic<uint64_t> g_nEndRequests{0};

std::string AvError(int nError) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(nError, text, sizeof(text));
  return text;
}

class FileSource final : public Source {
 public:
  FileSource(std::string path, double fPace, double fTimeout, const Deliverer& deliverer)
      : m_path(std::move(path)),
        m_fPace(fPace),
        m_pDeliverer(&deliverer),
        m_nEndRequestsAtOpen(g_nEndRequests.load(std::memory_order_acquire)) {
    m_deadline.nTimeoutUs = static_cast<int64_t>(fTimeout * 1e6);
    m_deadline.pfnAborted = &FileSource::Aborted;
    m_deadline.pAbortContext = this;
  }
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
    std::string why = AvError(nError);
    if (m_deadline.nEnd == corvexa::platform::kInputTimedOut) {
      char szWhy[64];
      std::snprintf(szWhy, sizeof(szWhy), "no answer within %g s (the timeout setting)",
                    static_cast<double>(m_deadline.nTimeoutUs) / 1e6);
      why = szWhy;
    } else if (m_deadline.nEnd == corvexa::platform::kInputAborted) {
      why = "the capture was ended while it waited";
    }
    Report("%s %s: %s", szWhat, m_path.c_str(), why.c_str());
    return false;
  }
  // The wait on the input ends when the capture is ended: pmcEndRecord, or a stop of deliveries.
  static bool Aborted(const void* pContext) {
    const auto* pSource = static_cast<const FileSource*>(pContext);
    return pSource->m_pDeliverer->StopRequested() ||
           g_nEndRequests.load(std::memory_order_acquire) != pSource->m_nEndRequestsAtOpen;
  }
  bool FailRate(int nRate) {
    Report("%s: a sample rate of %d Hz, outside %d to %d Hz", m_path.c_str(), nRate,
           corvexa::platform::kMinSourceRate, corvexa::platform::kMaxSourceRate);
    return false;
  }
  // True when a frame is already in the capture format and can be copied as it is.
  bool IsCaptureFormat(const AVFrame* pFrame) const;
  bool MakeConverter(const AVFrame* pFrame);
  // Puts a decoded frame (null: the converter's remainder) into the deliverer's buffer,
  // delivering each buffer it fills; false when deliveries must stop or conversion failed.
  bool Take(Deliverer& deliverer, const AVFrame* pFrame);
  bool DeliverOne(Deliverer& deliverer);
  // Sends the decoder's output on; false when deliveries must stop or decoding failed.
  bool Drain(Deliverer& deliverer);

  const std::string m_path;
  const double m_fPace;  // times real time; 0: no waiting
  const Deliverer* const m_pDeliverer;
  const uint64_t m_nEndRequestsAtOpen;
  // Armed before every call that may wait on the input; the format context asks it.
  corvexa::platform::InputDeadline m_deadline{};
  int32_t m_nSampleRate = 0;
  AVFormatContext* m_pFormat = nullptr;
  AVCodecContext* m_pDecoder = nullptr;
  SwrContext* m_pSwr = nullptr;
  AVPacket* m_pPacket = nullptr;
  AVFrame* m_pFrame = nullptr;
  int m_nStream = -1;
  size_t m_nFill = 0;  // frames of the deliverer's buffer written and not yet delivered
  Clock::time_point m_start;
  uint64_t m_nDelivered = 0;
};

bool FileSource::Open(int32_t nSampleRate) {
  m_nSampleRate = nSampleRate;
  m_pFormat = avformat_alloc_context();
  if (m_pFormat == nullptr) return Fail("no memory to open", AVERROR(ENOMEM));
  m_pFormat->interrupt_callback = corvexa::platform::InputInterruptCallback(&m_deadline);
  corvexa::platform::ArmInputDeadline(&m_deadline);
  // A failed open frees the context and clears the pointer.
  int nError = avformat_open_input(&m_pFormat, m_path.c_str(), nullptr, nullptr);
  if (nError < 0) return Fail("cannot open the input file", nError);
  corvexa::platform::ArmInputDeadline(&m_deadline);
  nError = avformat_find_stream_info(m_pFormat, nullptr);
  // A probe cut short by its time-out keeps what it found; one that was ended is no open.
  if (nError < 0 || m_deadline.nEnd == corvexa::platform::kInputAborted) {
    return Fail("cannot read the streams of", nError);
  }
  const AVCodec* pCodec = nullptr;
  m_nStream = av_find_best_stream(m_pFormat, AVMEDIA_TYPE_AUDIO, -1, -1, &pCodec, 0);
  if (m_nStream < 0) return Fail("no audio stream to decode in", m_nStream);
  if (const int nRate = m_pFormat->streams[m_nStream]->codecpar->sample_rate;
      nRate > 0 && !corvexa::platform::IsSourceRate(nRate)) {
    return FailRate(nRate);
  }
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

bool FileSource::IsCaptureFormat(const AVFrame* pFrame) const {
  if (pFrame->format != AV_SAMPLE_FMT_S16 || pFrame->sample_rate != m_nSampleRate) return false;
  if (pFrame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) return pFrame->ch_layout.nb_channels == 2;
  const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  return av_channel_layout_compare(&pFrame->ch_layout, &stereo) == 0;
}

bool FileSource::MakeConverter(const AVFrame* pFrame) {
  if (!corvexa::platform::IsSourceRate(pFrame->sample_rate)) return FailRate(pFrame->sample_rate);
  AVChannelLayout in{};
  if (pFrame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&in, pFrame->ch_layout.nb_channels);
  } else if (av_channel_layout_copy(&in, &pFrame->ch_layout) < 0) {
    return Fail("cannot read the channel layout of", AVERROR(ENOMEM));
  }
  AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
  int nError = swr_alloc_set_opts2(&m_pSwr, &out, AV_SAMPLE_FMT_S16, m_nSampleRate, &in,
                                   static_cast<AVSampleFormat>(pFrame->format), pFrame->sample_rate,
                                   0, nullptr);
  // A mono file plays the same sample on both channels, not 3 dB lower.
  if (nError >= 0 && in.nb_channels == 1) {
    const double unity[2] = {1.0, 1.0};  // left and right, each from the one channel
    nError = swr_set_matrix(m_pSwr, unity, 1);
  }
  av_channel_layout_uninit(&in);
  if (nError >= 0) nError = swr_init(m_pSwr);
  if (nError < 0) return Fail("cannot convert the audio of", nError);
  return true;
}

bool FileSource::Take(Deliverer& deliverer, const AVFrame* pFrame) {
  const size_t nFrames = deliverer.Frames();
  // Frames already in the capture format are copied, unless a converter is in use: it may hold
  // earlier frames, which must come first.
  if (m_pSwr == nullptr && pFrame != nullptr && IsCaptureFormat(pFrame)) {
    const auto* pIn = reinterpret_cast<const int16_t*>(pFrame->extended_data[0]);
    size_t nLeft = static_cast<size_t>(pFrame->nb_samples);
    while (nLeft > 0) {
      const size_t nTake = std::min(nLeft, nFrames - m_nFill);
      std::memcpy(deliverer.Buffer() + m_nFill * kChannels, pIn,
                  nTake * kChannels * sizeof(int16_t));
      pIn += nTake * kChannels;
      nLeft -= nTake;
      m_nFill += nTake;
      if (m_nFill == nFrames) {
        m_nFill = 0;
        if (!DeliverOne(deliverer)) return false;
      }
    }
    return true;
  }
  if (m_pSwr == nullptr) {
    if (pFrame == nullptr) return true;
    // The converter follows the first frame that needs it, which knows the layout for certain.
    if (!MakeConverter(pFrame)) return false;
  }
  // The converter keeps what does not fit and hands it out on a call with no new input; a null
  // input instead would flush it, which only the end may do.
  const uint8_t* const noInput[kMaxPlanes] = {};  // the converter reads one per plane
  const uint8_t** pIn =
      pFrame != nullptr ? const_cast<const uint8_t**>(pFrame->extended_data) : nullptr;
  int nIn = pFrame != nullptr ? pFrame->nb_samples : 0;
  for (;;) {
    auto* pOut = reinterpret_cast<uint8_t*>(deliverer.Buffer() + m_nFill * kChannels);
    const int nRoom = static_cast<int>(nFrames - m_nFill);
    const int nGot = swr_convert(m_pSwr, &pOut, nRoom, pIn, nIn);
    if (nGot < 0) return Fail("cannot convert the audio of", nGot);
    m_nFill += static_cast<size_t>(nGot);
    if (nGot < nRoom) return true;  // the converter holds nothing more for now
    m_nFill = 0;
    if (!DeliverOne(deliverer)) return false;
    if (pIn != nullptr) pIn = const_cast<const uint8_t**>(noInput);
    nIn = 0;
  }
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
  g_nWaitingForCallback.store(1, std::memory_order_release);
  const bool bGoOn = deliverer.Deliver();
  g_nWaitingForCallback.store(0, std::memory_order_release);
  return bGoOn;
}

bool FileSource::Drain(Deliverer& deliverer) {
  for (;;) {
    const int nError = avcodec_receive_frame(m_pDecoder, m_pFrame);
    if (nError == AVERROR(EAGAIN) || nError == AVERROR_EOF) return true;
    if (nError < 0) return Fail("cannot decode", nError);
    const bool bTaken = Take(deliverer, m_pFrame);
    av_frame_unref(m_pFrame);
    if (!bTaken) return false;
  }
}

void FileSource::Run(Deliverer& deliverer) {
  m_start = Clock::now();
  bool bGoOn = true;
  bool bInputLost = false;
  while (bGoOn && !deliverer.StopRequested()) {
    corvexa::platform::ArmInputDeadline(&m_deadline);
    const int nRead = av_read_frame(m_pFormat, m_pPacket);
    if (nRead == AVERROR_EOF) break;
    if (nRead < 0) {
      // Ended on purpose, also when pmcEndRecord cut the read short before the deliveries were
      // told to stop: no failure to say.
      if (deliverer.StopRequested() || m_deadline.nEnd == corvexa::platform::kInputAborted) return;
      // A read error ends the file like its end: what was decoded is delivered. An input that
      // stopped answering was not read whole, though, so the capture does not finish.
      Fail("cannot read on in", nRead);
      bInputLost = m_deadline.nEnd != corvexa::platform::kInputWaiting;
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
  if (!Take(deliverer, nullptr) && deliverer.StopRequested()) return;
  // The padded last piece. Finished once the last frame was handed over, also when that
  // callback ended the capture.
  if (m_nFill > 0) {
    std::memset(deliverer.Buffer() + m_nFill * kChannels, 0,
                (deliverer.Frames() - m_nFill) * kChannels * sizeof(int16_t));
    m_nFill = 0;
    DeliverOne(deliverer);
  }
  if (!bInputLost) deliverer.MarkFinished();
}

}  // namespace

std::unique_ptr<Source> OpenFileSource(const Settings& settings, Deliverer& deliverer) {
  if (settings.file.empty()) {
    Report(
        "the file backend has no input file (key file in [capture], or "
        "PELMORA_FILE)");
    return nullptr;
  }
  auto source =
      std::make_unique<FileSource>(settings.file, settings.fPace, settings.fTimeout, deliverer);
  if (!source->Open(deliverer.SampleRate())) return nullptr;
  return source;
}

void NoteEndRequest() {
  g_nEndRequests.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace pelmora

extern "C" PELMORA_API int32_t pmcIsWaitingForCallback(void) {
  return pelmora::g_nWaitingForCallback.load(std::memory_order_acquire);
}
