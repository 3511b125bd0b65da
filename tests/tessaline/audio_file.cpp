/*
 * Decodes an audio file into interleaved 16-bit samples and measures tones and levels in such
 * samples. DecodeFile runs a one-shot Decoder, which sends the chosen stream's packets to the
 * codec and keeps the decoded frames aside, because the end of the stream is known only after the
 * last packet. The frames are then cut at that end and joined. The measuring functions index
 * samples as frame times channel count plus channel and leave range checks to the caller.
 */
#include "audio_file.h"

#include <algorithm>
#include <cmath>
#include <numbers>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace tessaline_test {
namespace {

std::string ErrorText(int nError) {
  char szText[128];
  av_strerror(nError, szText, sizeof(szText));
  return szText;
}

// What one decoded frame gave, before the end of the stream is known.
struct DecodedFrame {
  int64_t nPts;  // in samples, AV_NOPTS_VALUE when unknown
  std::vector<int16_t> samples;
};

class Decoder {
 public:
  // These calls accept pointers that are still null, so a Run that stopped half-way is released
  // too. m_pStream belongs to m_pFormat.
  ~Decoder() {
    swr_free(&m_pResampler);
    av_frame_free(&m_pFrame);
    av_packet_free(&m_pPacket);
    avcodec_free_context(&m_pCodec);
    avformat_close_input(&m_pFormat);
  }

  bool Run(const std::string& path, DecodedAudio* pAudio, std::string* pError) {
    int nError = avformat_open_input(&m_pFormat, path.c_str(), nullptr, nullptr);
    if (nError >= 0) nError = avformat_find_stream_info(m_pFormat, nullptr);
    if (nError < 0) return Fail(pError, "open", nError);
    const int nStream = av_find_best_stream(m_pFormat, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (nStream < 0) return Fail(pError, "no audio stream", nStream);
    m_pStream = m_pFormat->streams[nStream];
    const AVCodec* pDecoder = avcodec_find_decoder(m_pStream->codecpar->codec_id);
    if (pDecoder == nullptr) return Fail(pError, "no decoder", AVERROR_DECODER_NOT_FOUND);
    m_pCodec = avcodec_alloc_context3(pDecoder);
    nError = avcodec_parameters_to_context(m_pCodec, m_pStream->codecpar);
    // The codec needs the packets' time base to move a frame's timestamp when it drops skipped
    // samples, and the trimming below relies on those timestamps.
    m_pCodec->pkt_timebase = m_pStream->time_base;
    if (nError >= 0) nError = avcodec_open2(m_pCodec, pDecoder, nullptr);
    if (nError < 0) return Fail(pError, "decoder", nError);
    pAudio->codec = avcodec_get_name(m_pStream->codecpar->codec_id);
    pAudio->nChannels = m_pCodec->ch_layout.nb_channels;
    pAudio->nSampleRate = m_pCodec->sample_rate;
    // Layout and rate are the same on both sides, so a frame gives as many samples as it had and
    // nothing needs flushing.
    nError = swr_alloc_set_opts2(&m_pResampler, &m_pCodec->ch_layout, AV_SAMPLE_FMT_S16,
                                 m_pCodec->sample_rate, &m_pCodec->ch_layout, m_pCodec->sample_fmt,
                                 m_pCodec->sample_rate, 0, nullptr);
    if (nError >= 0) nError = swr_init(m_pResampler);
    if (nError < 0) return Fail(pError, "converter", nError);
    m_pPacket = av_packet_alloc();
    m_pFrame = av_frame_alloc();
    if (m_pFormat->duration != AV_NOPTS_VALUE &&
        m_pFormat->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
      pAudio->fDeclaredSeconds = static_cast<double>(m_pFormat->duration) / AV_TIME_BASE;
    }

    int64_t nEnd = AV_NOPTS_VALUE;  // end of the stream in its time base
    while ((nError = av_read_frame(m_pFormat, m_pPacket)) >= 0) {
      if (m_pPacket->stream_index == nStream) {
        if (m_pPacket->pts != AV_NOPTS_VALUE && m_pPacket->duration > 0) {
          // Keeps the latest end, not the last one read, so a packet that comes out of order
          // cannot shorten the stream.
          nEnd = std::max(nEnd == AV_NOPTS_VALUE ? INT64_MIN : nEnd,
                          m_pPacket->pts + m_pPacket->duration);
        }
        if ((m_pPacket->flags & AV_PKT_FLAG_CORRUPT) != 0) ++pAudio->nBadPackets;
        nError = avcodec_send_packet(m_pCodec, m_pPacket);
        if (nError == AVERROR_INVALIDDATA) ++pAudio->nBadPackets;
        if (nError < 0 && nError != AVERROR_INVALIDDATA) return Fail(pError, "send", nError);
        // Emptying the codec after each packet leaves it ready to take the next one.
        if (!Receive(pError)) return false;
      }
      av_packet_unref(m_pPacket);
    }
    if (nError != AVERROR_EOF) return Fail(pError, "read", nError);
    avcodec_send_packet(m_pCodec, nullptr);
    if (!Receive(pError)) return false;

    // An end of 1500 in a time base of 1/1000 becomes sample 66150 at 44100 Hz.
    const int64_t nEndSample =
        nEnd == AV_NOPTS_VALUE
            ? INT64_MAX
            : av_rescale_q(nEnd, m_pStream->time_base, AVRational{1, pAudio->nSampleRate});
    const auto nChannels = static_cast<size_t>(pAudio->nChannels);
    for (const DecodedFrame& frame : m_frames) {
      size_t nKeep = frame.samples.size() / nChannels;
      if (frame.nPts != AV_NOPTS_VALUE) {
        // With the end at sample 54157, a 1024-sample frame at 53248 keeps 909 and one at 54272
        // keeps none. Only the tail is cut here, not the front.
        nKeep = static_cast<size_t>(
            std::clamp<int64_t>(nEndSample - frame.nPts, 0, static_cast<int64_t>(nKeep)));
      }
      pAudio->samples.insert(pAudio->samples.end(), frame.samples.begin(),
                             frame.samples.begin() + static_cast<ptrdiff_t>(nKeep * nChannels));
    }
    return true;
  }

 private:
  static bool Fail(std::string* pError, const char* szWhat, int nError) {
    *pError = std::string(szWhat) + ": " + ErrorText(nError);
    return false;
  }

  // Collects frames until the codec wants more input (EAGAIN) or, after the null packet, has none
  // left (EOF). Both mean success.
  bool Receive(std::string* pError) {
    for (;;) {
      const int nError = avcodec_receive_frame(m_pCodec, m_pFrame);
      if (nError == AVERROR(EAGAIN) || nError == AVERROR_EOF) return true;
      if (nError < 0) return Fail(pError, "receive", nError);
      DecodedFrame frame;
      frame.nPts = m_pFrame->pts == AV_NOPTS_VALUE
                       ? AV_NOPTS_VALUE
                       : av_rescale_q(m_pFrame->pts, m_pStream->time_base,
                                      AVRational{1, m_pCodec->sample_rate});
      frame.samples.resize(static_cast<size_t>(m_pFrame->nb_samples) *
                           static_cast<size_t>(m_pCodec->ch_layout.nb_channels));
      uint8_t* pOut = reinterpret_cast<uint8_t*>(frame.samples.data());
      const int nConverted =
          swr_convert(m_pResampler, &pOut, m_pFrame->nb_samples,
                      const_cast<const uint8_t**>(m_pFrame->extended_data), m_pFrame->nb_samples);
      av_frame_unref(m_pFrame);
      if (nConverted < 0) return Fail(pError, "convert", nConverted);
      m_frames.push_back(std::move(frame));
    }
  }

  AVFormatContext* m_pFormat = nullptr;
  AVStream* m_pStream = nullptr;
  AVCodecContext* m_pCodec = nullptr;
  SwrContext* m_pResampler = nullptr;
  AVPacket* m_pPacket = nullptr;
  AVFrame* m_pFrame = nullptr;
  std::vector<DecodedFrame> m_frames;
};

// Hann window: for n = 5 the weights are 0, 0.5, 1, 0.5, 0. n must be at least 2, because n - 1 is
// the divisor.
double Window(size_t i, size_t n) {
  return 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                              static_cast<double>(n - 1));
}

}  // namespace

bool DecodeFile(const std::string& path, DecodedAudio* pAudio, std::string* pError) {
  *pAudio = DecodedAudio();
  Decoder decoder;
  return decoder.Run(path, pAudio, pError);
}

// The phase comes from the absolute frame nFirst + i, so blocks made one after another join
// without a jump. Amplitudes above 1.0 do not fit int16_t.
std::vector<int16_t> StereoTone(size_t nFrames, int nRate, double fLeft, double fRight,
                                double fAmplitude, size_t nFirst) {
  std::vector<int16_t> samples(nFrames * 2);
  for (size_t i = 0; i < nFrames; ++i) {
    const double t = static_cast<double>(nFirst + i) / nRate;
    samples[2 * i] = static_cast<int16_t>(
        std::lround(32767.0 * fAmplitude * std::sin(2.0 * std::numbers::pi * fLeft * t)));
    samples[2 * i + 1] = static_cast<int16_t>(
        std::lround(32767.0 * fAmplitude * std::sin(2.0 * std::numbers::pi * fRight * t)));
  }
  return samples;
}

// Correlates the windowed channel with a cosine and a sine, so the tone's phase does not matter.
// Dividing by the window's sum undoes its weighting; the factor 2 restores the half of a real sine
// that lies at the negative frequency. Amplitude 0.5 measures about -6 dB, silence -180 dB. nCount
// must be at least 3, since the window is zero at both ends.
double ToneLevelDb(const std::vector<int16_t>& samples, int nChannels, int nChannel, int nRate,
                   double fFrequency, size_t nStart, size_t nCount) {
  double fRe = 0.0;
  double fIm = 0.0;
  double fWindowSum = 0.0;
  const double fStep = 2.0 * std::numbers::pi * fFrequency / nRate;
  for (size_t i = 0; i < nCount; ++i) {
    const double x =
        samples[(nStart + i) * static_cast<size_t>(nChannels) + static_cast<size_t>(nChannel)] /
        32768.0;
    const double w = Window(i, nCount);
    fRe += w * x * std::cos(fStep * static_cast<double>(i));
    fIm += w * x * std::sin(fStep * static_cast<double>(i));
    fWindowSum += w;
  }
  const double fAmplitude = 2.0 * std::hypot(fRe, fIm) / fWindowSum;
  return 20.0 * std::log10(std::max(fAmplitude, 1e-9));
}

// Tries 796 frequencies, each with a full pass over nCount frames. The first of equal levels wins,
// so pure silence reports 50 Hz.
double DominantFrequency(const std::vector<int16_t>& samples, int nChannels, int nChannel,
                         int nRate, size_t nStart, size_t nCount) {
  double fBest = 0.0;
  double fBestLevel = -1e9;
  for (double f = 50.0; f <= 8000.0; f += 10.0) {
    const double fLevel = ToneLevelDb(samples, nChannels, nChannel, nRate, f, nStart, nCount);
    if (fLevel > fBestLevel) {
      fBestLevel = fLevel;
      fBest = f;
    }
  }
  return fBest;
}

// The factor is 10 because the mean is of squares. A full-scale sine gives about -3 dB, and the
// floor matches ToneLevelDb's -180 dB. nCount must not be 0.
double RmsDb(const std::vector<int16_t>& samples, int nChannels, int nChannel, size_t nStart,
             size_t nCount) {
  double fSum = 0.0;
  for (size_t i = 0; i < nCount; ++i) {
    const double x =
        samples[(nStart + i) * static_cast<size_t>(nChannels) + static_cast<size_t>(nChannel)] /
        32768.0;
    fSum += x * x;
  }
  return 10.0 * std::log10(std::max(fSum / static_cast<double>(nCount), 1e-18));
}

}  // namespace tessaline_test
