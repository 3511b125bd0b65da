#include "encoder_pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "failure.h"
#include "ffmpeg_log.h"
#include "tessaline.h"

namespace tessaline {
namespace {

// The resampler takes the input in pieces of at most this many frames, so its output buffer
// has a fixed size.
constexpr int kMaxPieceFrames = 4096;
// Frames per packet for codecs that take any length (pcm).
constexpr int kVariableFrameSize = 1024;
// Ogg pages are written at least this often (microseconds), so a killed process loses little.
constexpr const char* kOggPageDuration = "250000";
// What the output buffer holds reaches the file about every 250 ms, and at each Ogg page; a WAV's
// header sizes are brought up to date, and an MP4 fragment is closed, about every second. Each
// is done by the first checkpoint that finds it waiting the shorter time, and the worker sleeps
// no longer than the longer one: pushes of up to 150 ms apart carry every flush and sync, and
// the worker wakes for one only while no pushes come.
struct Interval {
  std::chrono::milliseconds earliest;
  std::chrono::milliseconds latest;
};
constexpr Interval kFlushInterval{std::chrono::milliseconds(200), std::chrono::milliseconds(350)};
constexpr Interval kSyncInterval{std::chrono::milliseconds(900), std::chrono::milliseconds(1200)};
constexpr int kFragmentMicroseconds = 1000000;
// Where the 28-byte placeholder for RF64's sizes sits in the header of a WAV.
constexpr int64_t kWavJunkOffset = 12;
// The places to end a file at that are kept while the disk has not taken them yet: far more
// than the packets written between two flushes (at most 350 ms, or a full output buffer of
// 32 KiB: 80 packets of mp3 at 128 kbit/s).
constexpr size_t kUnitsNoted = 1024;

// The encoder's sample format closest to the input's signed 16-bit samples.
AVSampleFormat ChooseSampleFormat(const AVCodec* pCodec) {
  const AVSampleFormat* pFormats = ffmpeg::SampleFormats(pCodec);
  if (pFormats == nullptr) return AV_SAMPLE_FMT_S16;
  for (AVSampleFormat preferred : {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16P}) {
    for (const AVSampleFormat* p = pFormats; *p != AV_SAMPLE_FMT_NONE; ++p) {
      if (*p == preferred) return preferred;
    }
  }
  return pFormats[0];
}

// nRate when the encoder takes it, else the nearest higher rate it takes, else its highest.
int ChooseSampleRate(const AVCodec* pCodec, int nRate) {
  const int* pRates = ffmpeg::SampleRates(pCodec);
  if (pRates == nullptr) return nRate;
  int nHigher = 0;
  int nHighest = 0;
  for (const int* p = pRates; *p != 0; ++p) {
    if (*p == nRate) return nRate;
    if (*p > nRate && (nHigher == 0 || *p < nHigher)) nHigher = *p;
    nHighest = std::max(nHighest, *p);
  }
  return nHigher != 0 ? nHigher : nHighest;
}

bool IsLossless(const CodecEntry& codec) {
  return std::strcmp(codec.szName, "flac") == 0 || std::strcmp(codec.szName, "pcm_s16le") == 0;
}

}  // namespace

EncoderPipeline::~EncoderPipeline() {
  Release();
}

void EncoderPipeline::Release() {
  if (m_ppConverted != nullptr) av_freep(&m_ppConverted[0]);
  av_freep(&m_ppConverted);
  m_nConvertedCapacity = 0;
  av_packet_free(&m_pPacket);
  av_frame_free(&m_pFrame);
  if (m_pFifo != nullptr) av_audio_fifo_free(m_pFifo);
  m_pFifo = nullptr;
  // Released after they are freed: a codec logs its summary as it closes.
  const void* adopted[] = {m_pResampler, m_pCodec, m_pFormat};
  swr_free(&m_pResampler);
  avcodec_free_context(&m_pCodec);
  avformat_free_context(m_pFormat);
  m_pFormat = nullptr;
  m_pStream = nullptr;
  for (const void* pObject : adopted) ReleaseLogContext(pObject);
}

int EncoderPipeline::FailPiece(int32_t nCode, const char* szWhat, int nError) {
  Fail(nCode, szWhat, nError);
  return -1;
}

bool EncoderPipeline::Fail(int32_t nCode, const char* szWhat, int nError) {
  char szError[128];
  if (nError == AVERROR(ETIMEDOUT) && m_file.Stalled()) {
    std::snprintf(szError, sizeof(szError), "the output has taken nothing for %.1f s",
                  static_cast<double>(m_file.StreamWait()) / 1000);
  } else {
    ffmpeg::ErrorText(nError, szError, sizeof(szError));
  }
  tessaline::Fail(m_pFailures, "encoding", nCode, "%s \"%s\": %s", szWhat, m_path.c_str(), szError);
  if (m_nFailure == 0) m_nFailure = nCode;
  return false;
}

int32_t EncoderPipeline::Open(const EncoderSettings& settings, const VoiceSettings& voice,
                              FailureRecord* pFailures, FileReport* pReport) {
  static constexpr const char* kFunction = "apiEncoderEncode";
  m_pFailures = pFailures;
  m_pReport = pReport;
  m_path = settings.ToStandardOutput() ? "standard output" : settings.path;
  m_nSrcChannels = settings.nSrcChannels;
  const ContainerEntry& container = *settings.Container();
  if (settings.ToStandardOutput() && !ContainerStreams(container)) {
    return tessaline::Fail(pFailures, kFunction, TESSALINE_E_FORMAT,
                           "a .%s file cannot go to standard output: it must seek back to write "
                           "its index (mp3, aac, ogg, opus, flac and wav can)",
                           container.szExtension);
  }
  if (settings.ToStandardOutput()) {
    int32_t nStreamWaitMs = 0;
    char szWhy[256];
    if (!StreamWaitFromEnvironment(&nStreamWaitMs, szWhy, sizeof(szWhy))) {
      return tessaline::Fail(pFailures, kFunction, TESSALINE_E_ARGUMENT, "%s", szWhy);
    }
    m_file.SetStreamWait(nStreamWaitMs);
  }
  const CodecEntry& codec =
      settings.pCodec != nullptr ? *settings.pCodec : *FindCodec(container.szDefaultCodec);
  if (!ContainerHolds(container, codec)) {
    return tessaline::Fail(pFailures, kFunction, TESSALINE_E_CODEC,
                           "a .%s file cannot hold %s (it holds: %s)", container.szExtension,
                           codec.szName, container.szCodecs);
  }
  const AVCodec* pEncoder = avcodec_find_encoder_by_name(codec.szEncoder);
  if (pEncoder == nullptr) {
    return tessaline::Fail(pFailures, kFunction, TESSALINE_E_CODEC, "this FFmpeg has no encoder %s",
                           codec.szEncoder);
  }
  const AVOutputFormat* pMuxer = av_guess_format(container.szMuxer, nullptr, nullptr);
  if (pMuxer == nullptr) {
    return tessaline::Fail(pFailures, kFunction, TESSALINE_E_FORMAT, "this FFmpeg has no muxer %s",
                           container.szMuxer);
  }

  const int nChannels = settings.nChannels > 0 ? settings.nChannels : settings.nSrcChannels;
  const int nAskedRate = settings.nRate > 0 ? settings.nRate : settings.nSrcRate;
  const int nRate = ChooseSampleRate(pEncoder, nAskedRate);
  if (nRate != nAskedRate) {
    Note(kFunction, "%s does not encode %d Hz: using %d Hz", codec.szName, nAskedRate, nRate);
  }
  char szError[128];
  auto failWith = [&](int32_t nCode, const char* szWhat, int nError) {
    tessaline::Fail(pFailures, kFunction, nCode, "%s: %s", szWhat,
                    ffmpeg::ErrorText(nError, szError, sizeof(szError)));
    Release();
    return nCode;
  };

  m_pCodec = avcodec_alloc_context3(pEncoder);
  if (m_pCodec == nullptr) return failWith(TESSALINE_E_MEMORY, "codec context", AVERROR(ENOMEM));
  AdoptLogContext(m_pCodec);
  m_pCodec->sample_fmt = ChooseSampleFormat(pEncoder);
  m_pCodec->sample_rate = nRate;
  av_channel_layout_default(&m_pCodec->ch_layout, nChannels);
  m_pCodec->time_base = AVRational{1, nRate};
  if (settings.nBitrate > 0 && !IsLossless(codec)) m_pCodec->bit_rate = settings.nBitrate;
  if (settings.nVbrQuality >= 0) {
    if (std::strcmp(codec.szName, "mp3") == 0) {
      m_pCodec->flags |= AV_CODEC_FLAG_QSCALE;
      m_pCodec->global_quality = settings.nVbrQuality * FF_QP2LAMBDA;
    } else if (std::strcmp(codec.szName, "vorbis") == 0) {
      m_pCodec->flags |= AV_CODEC_FLAG_QSCALE;
      m_pCodec->global_quality = (10 - settings.nVbrQuality) * FF_QP2LAMBDA;
    }
  }
  if ((pMuxer->flags & AVFMT_GLOBALHEADER) != 0) m_pCodec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (const int nError = avcodec_open2(m_pCodec, pEncoder, nullptr); nError < 0) {
    return failWith(TESSALINE_E_CODEC, codec.szEncoder, nError);
  }
  m_nSrcRate = settings.nSrcRate;
  m_nRate = nRate;
  // 16-bit PCM bounds what a lossless or variable-rate codec makes of a sample.
  m_fNominalSampleBytes = 2.0 * nChannels;
  if (!IsLossless(codec) && settings.nVbrQuality < 0 && m_pCodec->bit_rate > 0) {
    m_fNominalSampleBytes = static_cast<double>(m_pCodec->bit_rate) / 8 / nRate;
  }
  const bool bVariable = (pEncoder->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0;
  m_nFrameSize = bVariable || m_pCodec->frame_size <= 0 ? kVariableFrameSize : m_pCodec->frame_size;
  // The output holds the encoder's priming before the input and up to a frame of padding after.
  m_nExtraSamples = m_pCodec->initial_padding + (bVariable ? 0 : m_pCodec->frame_size);

  AVChannelLayout inputLayout;
  av_channel_layout_default(&inputLayout, settings.nSrcChannels);
  SwrContext* const pResampler = m_pResampler = swr_alloc();
  AdoptLogContext(pResampler);
  int nError = m_pResampler != nullptr ? 0 : AVERROR(ENOMEM);
  if (nError >= 0) {
    nError = swr_alloc_set_opts2(&m_pResampler, &m_pCodec->ch_layout, m_pCodec->sample_fmt, nRate,
                                 &inputLayout, AV_SAMPLE_FMT_S16, settings.nSrcRate, 0, nullptr);
  }
  // A refused option frees the context.
  if (m_pResampler == nullptr) ReleaseLogContext(pResampler);
  if (nError >= 0) nError = swr_init(m_pResampler);
  if (nError < 0) return failWith(TESSALINE_E_PROCESSING, "resampler", nError);

  m_pFifo =
      av_audio_fifo_alloc(m_pCodec->sample_fmt, nChannels, 2 * m_nFrameSize + kMaxPieceFrames);
  m_pFrame = av_frame_alloc();
  m_pPacket = av_packet_alloc();
  if (m_pFifo == nullptr || m_pFrame == nullptr || m_pPacket == nullptr) {
    return failWith(TESSALINE_E_MEMORY, "buffers", AVERROR(ENOMEM));
  }
  m_pFrame->format = m_pCodec->sample_fmt;
  m_pFrame->sample_rate = nRate;
  m_pFrame->nb_samples = m_nFrameSize;
  nError = av_channel_layout_copy(&m_pFrame->ch_layout, &m_pCodec->ch_layout);
  if (nError >= 0) nError = av_frame_get_buffer(m_pFrame, 0);
  if (nError < 0) return failWith(TESSALINE_E_MEMORY, "frame", nError);

  nError = avformat_alloc_output_context2(&m_pFormat, pMuxer, nullptr, settings.path.c_str());
  if (nError < 0) return failWith(TESSALINE_E_FORMAT, container.szMuxer, nError);
  AdoptLogContext(m_pFormat);
  for (int nTag = 0; nTag < kTagCount && nError >= 0; ++nTag) {
    if (!settings.tags[nTag].empty()) {
      nError = av_dict_set(&m_pFormat->metadata, kTagKeys[nTag], settings.tags[nTag].c_str(), 0);
    }
  }
  if (nError < 0) return failWith(TESSALINE_E_MEMORY, "tags", nError);
  m_pStream = avformat_new_stream(m_pFormat, nullptr);
  if (m_pStream == nullptr) return failWith(TESSALINE_E_MEMORY, "stream", AVERROR(ENOMEM));
  nError = avcodec_parameters_from_context(m_pStream->codecpar, m_pCodec);
  if (nError < 0) return failWith(TESSALINE_E_CODEC, "stream parameters", nError);
  m_pStream->time_base = m_pCodec->time_base;
  m_bTotalPadding = std::strcmp(container.szMuxer, "mp3") == 0;
  m_bFragmented = std::strcmp(container.szMuxer, "ipod") == 0;
  m_bWav = std::strcmp(container.szMuxer, "wav") == 0;
  m_bFlac = std::strcmp(container.szMuxer, "flac") == 0;
  // The output is flushed on a time basis (Checkpoint), not after every packet.
  m_pFormat->flush_packets = 0;

  char szWhy[kReasonSize];
  const int nOpened =
      settings.ToStandardOutput()
          ? m_file.OpenStandardOutput(szWhy, sizeof(szWhy))
          : m_file.Open(settings.path.c_str(), settings.bReplace, szWhy, sizeof(szWhy));
  if (nOpened < 0) {
    tessaline::Fail(pFailures, kFunction, TESSALINE_E_IO, "%s", szWhy);
    Release();
    return TESSALINE_E_IO;
  }
  m_pFormat->pb = m_file.Avio();
  AVDictionary* pOptions = nullptr;
  if (std::strcmp(container.szMuxer, "ipod") == 0) {
    // An edit list in samples, not in milliseconds: the delay and the padding come out exact.
    av_dict_set_int(&pOptions, "movie_timescale", nRate, 0);
    // Fragments of a second, each complete on disk: a killed recording stays playable. Finish
    // turns the file into an ordinary one with an exact edit list (RewriteMp4).
    av_dict_set(&pOptions, "movflags", "+empty_moov+delay_moov", 0);
    av_dict_set_int(&pOptions, "frag_duration", kFragmentMicroseconds, 0);
  } else if (std::strcmp(container.szMuxer, "ogg") == 0 ||
             std::strcmp(container.szMuxer, "opus") == 0) {
    av_dict_set(&pOptions, "page_duration", kOggPageDuration, 0);
  } else if (std::strcmp(container.szMuxer, "wav") == 0) {
    // Past 4 GiB the header turns into RF64 instead of wrapping around.
    av_dict_set(&pOptions, "rf64", "auto", 0);
  }
  nError = avformat_write_header(m_pFormat, &pOptions);
  av_dict_free(&pOptions);
  if (nError >= 0) {
    avio_flush(m_pFormat->pb);
    if (m_pFormat->pb->error < 0) nError = m_pFormat->pb->error;
  }
  if (nError < 0) {
    const int32_t nCode = m_pFormat->pb->error < 0 ? TESSALINE_E_IO : TESSALINE_E_CODEC;
    m_pFormat->pb = nullptr;
    m_file.Discard();
    const std::string what = "writing the header of \"" + m_path + "\"";
    return failWith(nCode, what.c_str(), nError);
  }
  m_nHeaderBytes = m_file.Size();
  if (m_bWav) FindWavLayout();
  m_units.reserve(kUnitsNoted);
  m_units.push_back(WholeUnit{m_nHeaderBytes, 0, 0});
  m_lastFlush = m_lastSync = std::chrono::steady_clock::now();
  m_voice.Configure(settings.nSrcRate, settings.nSrcChannels, pFailures);
  m_voice.Apply(voice);
  if (m_file.IsStream()) {
    pReport->Begin(settings.path, settings.path);
  } else {
    pReport->Begin(m_file.TemporaryPath(), m_file.FinalPath());
  }
  return 1;
}

bool EncoderPipeline::Feed(const int16_t* pPcm, size_t nFrames) {
  if (m_nFailure != 0) return false;
  m_nFramesFed += nFrames;
  const size_t nChannels = static_cast<size_t>(m_nSrcChannels);
  while (nFrames > 0) {
    if (!m_voice.Active()) {
      // Frames gathered before processing was switched off go first, as they are.
      if (m_voice.PendingFrames() > 0) {
        size_t nPending = 0;
        const int16_t* pPending = m_voice.TakeUnprocessed(&nPending);
        if (!Convert(pPending, nPending)) return false;
      }
      return Convert(pPcm, nFrames);
    }
    const size_t nTaken = m_voice.Fill(pPcm, nFrames);
    pPcm += nTaken * nChannels;
    nFrames -= nTaken;
    if (m_voice.Full()) {
      size_t nBlock = 0;
      const int16_t* pBlock = m_voice.Process(false, &nBlock);
      if (!Convert(pBlock, nBlock)) return false;
    }
  }
  return true;
}

bool EncoderPipeline::Convert(const int16_t* pPcm, size_t nFrames) {
  const size_t nChannels = static_cast<size_t>(m_nSrcChannels);
  while (nFrames > 0) {
    const int nPiece = static_cast<int>(std::min(nFrames, static_cast<size_t>(kMaxPieceFrames)));
    if (ConvertPiece(reinterpret_cast<const uint8_t*>(pPcm), nPiece) < 0) return false;
    pPcm += static_cast<size_t>(nPiece) * nChannels;
    nFrames -= static_cast<size_t>(nPiece);
  }
  return true;
}

// Runs one piece (or, with a null input, the resampler's flush) into the fifo and encodes every
// full frame. The number of frames converted, or -1 after a failure.
int EncoderPipeline::ConvertPiece(const uint8_t* pInput, int nFrames) {
  const int nNeeded = swr_get_out_samples(m_pResampler, nFrames);
  if (nNeeded < 0) return FailPiece(TESSALINE_E_PROCESSING, "resampling", nNeeded);
  if (nNeeded > m_nConvertedCapacity) {
    if (m_ppConverted != nullptr) av_freep(&m_ppConverted[0]);
    av_freep(&m_ppConverted);
    const int nCapacity = std::max(nNeeded, kMaxPieceFrames);
    const int nError =
        av_samples_alloc_array_and_samples(&m_ppConverted, nullptr, m_pCodec->ch_layout.nb_channels,
                                           nCapacity, m_pCodec->sample_fmt, 0);
    m_nConvertedCapacity = nError < 0 ? 0 : nCapacity;
    if (nError < 0) return FailPiece(TESSALINE_E_MEMORY, "resampling", nError);
  }
  const uint8_t* inputs[1] = {pInput};
  const int nConverted = swr_convert(m_pResampler, m_ppConverted, m_nConvertedCapacity,
                                     pInput != nullptr ? inputs : nullptr, nFrames);
  if (nConverted < 0) return FailPiece(TESSALINE_E_PROCESSING, "resampling", nConverted);
  if (nConverted > 0 && av_audio_fifo_write(m_pFifo, reinterpret_cast<void**>(m_ppConverted),
                                            nConverted) < nConverted) {
    return FailPiece(TESSALINE_E_MEMORY, "buffering", AVERROR(ENOMEM));
  }
  return EncodeFullFrames() ? nConverted : -1;
}

bool EncoderPipeline::EncodeFullFrames() {
  while (av_audio_fifo_size(m_pFifo) >= m_nFrameSize) {
    if (!SendFrame(m_nFrameSize)) return false;
  }
  return true;
}

bool EncoderPipeline::SendFrame(int nFrames) {
  // The encoder may still hold the previous frame's buffer: then this gives the frame a new one.
  m_pFrame->nb_samples = m_nFrameSize;
  int nError = av_frame_make_writable(m_pFrame);
  if (nError < 0) return Fail(TESSALINE_E_MEMORY, "encoding", nError);
  m_pFrame->nb_samples = nFrames;
  if (av_audio_fifo_read(m_pFifo, reinterpret_cast<void**>(m_pFrame->data), nFrames) < nFrames) {
    return Fail(TESSALINE_E_PROCESSING, "buffering", AVERROR_BUG);
  }
  m_pFrame->pts = m_nNextPts;
  m_nNextPts += nFrames;
  nError = avcodec_send_frame(m_pCodec, m_pFrame);
  if (nError < 0) return Fail(TESSALINE_E_CODEC, "encoding", nError);
  return WritePackets();
}

bool EncoderPipeline::WritePackets() {
  for (;;) {
    int nError = avcodec_receive_packet(m_pCodec, m_pPacket);
    if (nError == AVERROR(EAGAIN) || nError == AVERROR_EOF) return true;
    if (nError < 0) return Fail(TESSALINE_E_CODEC, "encoding", nError);
    if (m_bTotalPadding) CarryTotalPadding();
    if (m_nFirstPts == AV_NOPTS_VALUE) m_nFirstPts = m_pPacket->pts;
    m_nEndPts = std::max(m_nEndPts, m_pPacket->pts + m_pPacket->duration);
    ++m_nUnsyncedPackets;
    av_packet_rescale_ts(m_pPacket, m_pCodec->time_base, m_pStream->time_base);
    m_pPacket->stream_index = m_pStream->index;
    m_nPacketBytes += m_pPacket->size;
    nError = av_write_frame(m_pFormat, m_pPacket);
    av_packet_unref(m_pPacket);
    if (nError >= 0 && m_pFormat->pb->error < 0) nError = m_pFormat->pb->error;
    if (nError < 0) return Fail(TESSALINE_E_IO, "writing", nError);
    // The samples the packets so far hold, the priming included (the first packet's time stamp
    // is before the input's first frame by that much), and their bytes, counted as they go to
    // the muxer: a muxer may hold them a while (an MP4 fragment, an Ogg page).
    m_nMuxedSamples.store(m_nEndPts - std::min<int64_t>(m_nFirstPts, 0), std::memory_order_relaxed);
    m_nMuxedBytes.store(m_nPacketBytes, std::memory_order_relaxed);
    ++m_nPacketsWritten;
    NoteWholeUnit();
  }
}

int64_t EncoderPipeline::ExpectedSize(int64_t nFramesPushed) const {
  // In samples of the encoded stream: what the file will hold once the input pushed is out.
  const int64_t nPacketBytes = m_nMuxedBytes.load(std::memory_order_relaxed);
  const int64_t nMuxedSamples = m_nMuxedSamples.load(std::memory_order_relaxed);
  const int64_t nTotal = av_rescale(nFramesPushed, m_nRate, m_nSrcRate) + m_nExtraSamples;
  double fSampleBytes = m_fNominalSampleBytes;
  if (nMuxedSamples >= m_nRate / 2 && nPacketBytes > 0) {
    fSampleBytes = static_cast<double>(nPacketBytes) / static_cast<double>(nMuxedSamples);
  }
  const int64_t nWaiting = std::max<int64_t>(0, nTotal - nMuxedSamples);
  return std::max(FileSize(), m_nHeaderBytes + nPacketBytes) +
         std::llround(static_cast<double>(nWaiting) * fSampleBytes);
}

void EncoderPipeline::NoteWholeUnit() {
  const WholeUnit unit{avio_tell(m_pFormat->pb), m_nEndPts, m_nPacketsWritten};
  if (unit.nBytes <= m_units.back().nBytes) return;
  // Units the disk holds are of no use but the latest of them.
  const int64_t nOnDisk = m_file.Size();
  while (m_nFirstUnit + 1 < m_units.size() && m_units[m_nFirstUnit + 1].nBytes <= nOnDisk) {
    ++m_nFirstUnit;
  }
  if (m_units.size() == m_units.capacity()) {
    // Shifted down in halves, without growing; when every unit is still buffered the oldest
    // goes, and a failure would cut the file a little shorter.
    if (m_nFirstUnit == 0) m_nFirstUnit = 1;
    m_units.erase(m_units.begin(), m_units.begin() + static_cast<ptrdiff_t>(m_nFirstUnit));
    m_nFirstUnit = 0;
  }
  m_units.push_back(unit);
}

void EncoderPipeline::KeepWholePackets() {
  const int64_t nOnDisk = m_file.Size();
  if (m_bWav) {
    // Whole frames, and sizes that match them (overwriting needs no space).
    if (m_nWavDataStart == 0) return;
    const int64_t nData =
        std::max<int64_t>(0, nOnDisk - m_nWavDataStart) / m_nWavFrameBytes * m_nWavFrameBytes;
    m_file.Truncate(m_nWavDataStart + nData);
    WriteWavSizes(m_nWavDataStart + nData);
    return;
  }
  // The last unit the disk took whole: a decoder meets no partial packet, page or fragment.
  WholeUnit kept = m_units[m_nFirstUnit];
  for (size_t i = m_nFirstUnit; i < m_units.size() && m_units[i].nBytes <= nOnDisk; ++i) {
    kept = m_units[i];
  }
  if (kept.nBytes < nOnDisk) m_file.Truncate(kept.nBytes);
  if (m_bFlac && m_nFirstPts != AV_NOPTS_VALUE) WriteFlacLength(kept.nEndPts - m_nFirstPts);
  if (m_bTotalPadding) WriteMp3Length(kept.nPackets, kept.nBytes);
}

// The frame count, byte count and table of contents of an mp3's Xing frame, which the trailer
// would have written: without them a decoder takes the frame for junk and guesses the length.
int EncoderPipeline::WriteMp3Length(int64_t nFrames, int64_t nEnd) {
  constexpr int64_t kLongestHead = 4096;
  uint8_t head[kLongestHead];
  const int64_t nHead = std::min(m_nHeaderBytes, kLongestHead);
  if (const int nError = m_file.Read(0, head, static_cast<size_t>(nHead)); nError < 0) {
    return nError;
  }
  // "Xing" (or "Info" for a constant bit rate) follows the frame's header and side information.
  for (int64_t nTag = 0; nTag + 120 <= nHead; ++nTag) {
    if (std::memcmp(head + nTag, "Xing", 4) != 0 && std::memcmp(head + nTag, "Info", 4) != 0) {
      continue;
    }
    int64_t nFrame = nTag - 4;
    while (nFrame >= 0 && nTag - nFrame <= 40 &&
           !(head[nFrame] == 0xFF && (head[nFrame + 1] & 0xE0) == 0xE0)) {
      --nFrame;
    }
    if (nFrame < 0 || nTag - nFrame > 40) return AVERROR_INVALIDDATA;
    const uint32_t nFlags = AV_RB32(head + nTag + 4);
    if ((nFlags & 3) != 3) return AVERROR_INVALIDDATA;
    uint8_t fields[8 + 100];
    AV_WB32(fields, static_cast<uint32_t>(nFrames));
    AV_WB32(fields + 4, static_cast<uint32_t>(nEnd - nFrame));
    // A straight line: exact for a constant bit rate, close for a variable one.
    for (int i = 0; i < 100; ++i) fields[8 + i] = static_cast<uint8_t>(i * 256 / 100);
    const size_t nFields = (nFlags & 4) != 0 ? sizeof(fields) : 8;
    return m_file.Rewrite(nTag + 8, fields, nFields);
  }
  return AVERROR_INVALIDDATA;
}

// The total of samples in a FLAC's STREAMINFO, which the trailer would have written: 36 bits
// from bit 108 of the block, which follows "fLaC" and the block's header.
int EncoderPipeline::WriteFlacLength(int64_t nSamples) {
  constexpr int64_t kStreamInfo = 8;
  uint8_t head[kStreamInfo + 18];
  if (const int nError = m_file.Read(0, head, sizeof(head)); nError < 0) return nError;
  if (std::memcmp(head, "fLaC", 4) != 0 || (head[4] & 0x7F) != 0) return AVERROR_INVALIDDATA;
  uint8_t* pTotal = head + kStreamInfo + 13;
  const auto nTotal = static_cast<uint64_t>(std::max<int64_t>(0, nSamples)) & 0xFFFFFFFFFull;
  pTotal[0] = static_cast<uint8_t>((pTotal[0] & 0xF0) | (nTotal >> 32));
  AV_WB32(pTotal + 1, static_cast<uint32_t>(nTotal));
  return m_file.Rewrite(kStreamInfo + 13, pTotal, 5);
}

// The mp3 muxer writes the padding of the last packet into the LAME tag, but the encoder may
// spread the padding over the last two packets (the tail of the input, then a frame of nothing
// but delay). Each packet that carries padding therefore carries the total so far, and the tag
// gets all of it.
void EncoderPipeline::CarryTotalPadding() {
  size_t nSize = 0;
  uint8_t* pSkip = av_packet_get_side_data(m_pPacket, AV_PKT_DATA_SKIP_SAMPLES, &nSize);
  if (pSkip == nullptr || nSize < 10) return;
  const uint32_t nPadding = AV_RL32(pSkip + 4);
  if (nPadding == 0) return;
  m_nTotalPadding += nPadding;
  AV_WL32(pSkip + 4, m_nTotalPadding);
}

std::chrono::steady_clock::time_point EncoderPipeline::Checkpoint(
    std::chrono::steady_clock::time_point now) {
  using TimePoint = std::chrono::steady_clock::time_point;
  if (m_nFailure != 0 || m_pFormat == nullptr) return TimePoint::max();
  TimePoint next = TimePoint::max();
  const bool bSyncDue = m_nUnsyncedPackets > 0 && now - m_lastSync >= kSyncInterval.earliest;
  if (bSyncDue && m_bFragmented) {
    // Closes the fragment: what it holds becomes playable on disk.
    if (const int nError = av_write_frame(m_pFormat, nullptr); nError < 0) {
      Fail(TESSALINE_E_IO, "writing", nError);
      return TimePoint::max();
    }
    NoteWholeUnit();
  }
  if (m_file.Buffered() && (bSyncDue || now - m_lastFlush >= kFlushInterval.earliest)) {
    if (const int nError = m_file.Flush(); nError < 0) {
      Fail(TESSALINE_E_IO, "writing", nError);
      return TimePoint::max();
    }
    m_lastFlush = now;
  }
  if (bSyncDue) {
    if (m_bWav) {
      if (const int nError = WriteWavSizes(m_file.Size()); nError < 0) {
        Fail(TESSALINE_E_IO, "writing the header", nError);
        return TimePoint::max();
      }
    }
    m_nUnsyncedPackets = 0;
    m_lastSync = now;
  }
  if (m_file.Buffered()) next = std::min(next, m_lastFlush + kFlushInterval.latest);
  if (m_nUnsyncedPackets > 0) next = std::min(next, m_lastSync + kSyncInterval.latest);
  return next;
}

void EncoderPipeline::FindWavLayout() {
  // RIFF, its size, WAVE, the RF64 placeholder ("JUNK", 28 bytes), ..., "data" and its size.
  uint8_t head[kWavJunkOffset + 8];
  uint8_t data[8];
  m_nWavDataStart = 0;
  m_nWavFrameBytes = static_cast<int64_t>(m_pCodec->ch_layout.nb_channels) * 2;
  if (m_nHeaderBytes < 44 || m_file.Read(0, head, sizeof(head)) < 0 ||
      m_file.Read(m_nHeaderBytes - 8, data, sizeof(data)) < 0) {
    return;
  }
  if (std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0 &&
      std::memcmp(data, "data", 4) == 0) {
    m_nWavDataStart = m_nHeaderBytes;
    m_bWavJunk = std::memcmp(head + kWavJunkOffset, "JUNK", 4) == 0 &&
                 AV_RL32(head + kWavJunkOffset + 4) == 28;
  }
}

int EncoderPipeline::WriteWavSizes(int64_t nFileSize) {
  if (m_nWavDataStart == 0) return 0;
  const int64_t nFrameBytes = m_nWavFrameBytes;
  const int64_t nData =
      std::max<int64_t>(0, nFileSize - m_nWavDataStart) / nFrameBytes * nFrameBytes;
  const int64_t nRiff = m_nWavDataStart + nData - 8;
  uint8_t size[4];
  if (nRiff <= UINT32_MAX) {
    AV_WL32(size, static_cast<uint32_t>(nRiff));
    int nError = m_file.Rewrite(4, size, 4);
    AV_WL32(size, static_cast<uint32_t>(nData));
    if (nError >= 0) nError = m_file.Rewrite(m_nWavDataStart - 4, size, 4);
    return nError;
  }
  if (!m_bWavJunk) return 0;
  // Past 4 GiB: RF64, its sizes in the 64-bit "ds64" chunk in place of the placeholder.
  uint8_t ds64[36];
  std::memcpy(ds64, "ds64", 4);
  AV_WL32(ds64 + 4, 28);
  AV_WL64(ds64 + 8, static_cast<uint64_t>(nRiff));
  AV_WL64(ds64 + 16, static_cast<uint64_t>(nData));
  AV_WL64(ds64 + 24, static_cast<uint64_t>(nData / nFrameBytes));
  AV_WL32(ds64 + 32, 0);
  uint8_t riff[8];
  std::memcpy(riff, "RF64", 4);
  AV_WL32(riff + 4, UINT32_MAX);
  AV_WL32(size, UINT32_MAX);
  int nError = m_file.Rewrite(kWavJunkOffset, ds64, sizeof(ds64));
  if (nError >= 0) nError = m_file.Rewrite(0, riff, sizeof(riff));
  if (nError >= 0) nError = m_file.Rewrite(m_nWavDataStart - 4, size, 4);
  return nError;
}

bool EncoderPipeline::Finish() {
  if (m_nFailure != 0 || m_pFormat == nullptr) return false;
  if (m_nFramesFed == 0) {
    // Nothing was recorded: the final name keeps what it held, and no empty file is left.
    Abandon(true);
    ReportEnd(TESSALINE_FILE_EMPTY, "");
    return true;
  }
  // The last partial block of the voice processing is completed with silence and cut back.
  if (m_voice.PendingFrames() > 0) {
    size_t nFrames = 0;
    const int16_t* pBlock =
        m_voice.Active() ? m_voice.Process(true, &nFrames) : m_voice.TakeUnprocessed(&nFrames);
    if (!Convert(pBlock, nFrames)) return false;
  }
  // What the resampler still holds, then the last partial frame, then what the codec holds.
  for (int nFlushed = 1; nFlushed > 0;) {
    nFlushed = ConvertPiece(nullptr, 0);
    if (nFlushed < 0) return false;
  }
  while (const int nLeft = av_audio_fifo_size(m_pFifo)) {
    if (!SendFrame(std::min(nLeft, m_nFrameSize))) return false;
  }
  int nError = avcodec_send_frame(m_pCodec, nullptr);
  if (nError < 0) return Fail(TESSALINE_E_CODEC, "flushing the encoder", nError);
  if (!WritePackets()) return false;
  nError = av_write_trailer(m_pFormat);
  if (nError < 0) return Fail(TESSALINE_E_IO, "writing the trailer", nError);
  m_pFormat->pb = nullptr;
  nError = m_file.Flush();
  if (nError < 0) return Fail(TESSALINE_E_IO, "writing", nError);
  // A rewritten MP4 takes the place of the fragmented one, which is removed.
  if (m_bFragmented && RewriteMp4()) {
    Release();
    return true;
  }
  nError = m_file.Close();
  if (nError < 0) return Fail(TESSALINE_E_IO, "closing", nError);
  Release();
  return Publish(&m_file);
}

// The fragmented MP4 becomes an ordinary one: the same packets, with the encoder's delay and
// the last packet's length in an edit list, so that a decoder gets back exactly the pushed
// samples. It is read back through the open file. When this fails (a full disk) the fragmented
// file stays the recording: false, and the fragmented file is as it was.
bool EncoderPipeline::RewriteMp4() {
  AVFormatContext* pInput = nullptr;
  AVFormatContext* pOutput = nullptr;
  AVIOContext* pReader = m_file.OpenReader();
  AVPacket* pHeld = av_packet_alloc();
  OutputFile rewritten;
  char szWhy[kReasonSize] = "";
  char szError[128];
  int nError = pHeld != nullptr && pReader != nullptr ? 0 : AVERROR(ENOMEM);
  // Allocated first, so that the lines the demuxer logs as it opens are ours.
  if (nError >= 0) pInput = avformat_alloc_context();
  const void* const pAdoptedInput = pInput;
  AdoptLogContext(pAdoptedInput);
  if (nError >= 0 && pInput == nullptr) nError = AVERROR(ENOMEM);
  if (nError >= 0) {
    pInput->pb = pReader;
    nError = avformat_open_input(&pInput, nullptr, av_find_input_format("mp4"), nullptr);
  }
  if (nError >= 0) nError = avformat_find_stream_info(pInput, nullptr);
  if (nError >= 0 && pInput->nb_streams != 1) nError = AVERROR_INVALIDDATA;
  if (nError >= 0) nError = rewritten.OpenSibling(m_file, szWhy, sizeof(szWhy));
  if (nError >= 0) {
    nError = avformat_alloc_output_context2(&pOutput, m_pFormat->oformat, nullptr, m_path.c_str());
    AdoptLogContext(pOutput);
  }
  // The tags go into the ordinary file as they went into the fragments.
  if (nError >= 0) nError = av_dict_copy(&pOutput->metadata, m_pFormat->metadata, 0);
  AVStream* pStream = nError >= 0 ? avformat_new_stream(pOutput, nullptr) : nullptr;
  if (nError >= 0 && pStream == nullptr) nError = AVERROR(ENOMEM);
  if (nError >= 0) nError = avcodec_parameters_copy(pStream->codecpar, m_pStream->codecpar);
  if (nError >= 0) {
    pStream->time_base = m_pCodec->time_base;
    pOutput->pb = rewritten.Avio();
    AVDictionary* pOptions = nullptr;
    av_dict_set_int(&pOptions, "movie_timescale", m_pCodec->sample_rate, 0);
    nError = avformat_write_header(pOutput, &pOptions);
    av_dict_free(&pOptions);
  }
  // Each packet is written once the next one is read, so the last one gets its true length.
  const AVRational inputBase = nError >= 0 ? pInput->streams[0]->time_base : AVRational{1, 1};
  int64_t nShift = AV_NOPTS_VALUE;
  bool bHeld = false;
  AVPacket* pRead = nError >= 0 ? av_packet_alloc() : nullptr;
  if (nError >= 0 && pRead == nullptr) nError = AVERROR(ENOMEM);
  while (nError >= 0) {
    const int nRead = av_read_frame(pInput, pRead);
    if (nRead == AVERROR_EOF) break;
    if (nRead < 0) {
      nError = nRead;
      break;
    }
    av_packet_rescale_ts(pRead, inputBase, m_pCodec->time_base);
    // The packets' times as the encoder gave them, whatever the fragments' edit list said.
    if (nShift == AV_NOPTS_VALUE) nShift = m_nFirstPts - pRead->pts;
    pRead->pts += nShift;
    pRead->dts = pRead->pts;
    pRead->pos = -1;
    if (bHeld) nError = av_write_frame(pOutput, pHeld);
    av_packet_unref(pHeld);
    av_packet_move_ref(pHeld, pRead);
    pHeld->stream_index = 0;
    bHeld = true;
  }
  if (nError >= 0 && bHeld) {
    pHeld->duration = std::max<int64_t>(1, m_nEndPts - pHeld->pts);
    nError = av_write_frame(pOutput, pHeld);
  }
  if (nError >= 0 && bHeld) nError = av_write_trailer(pOutput);
  if (nError >= 0 && !bHeld) nError = AVERROR_INVALIDDATA;
  if (pOutput != nullptr) pOutput->pb = nullptr;
  // Nothing reads the fragmented file any more: it may be removed (Windows removes no open file).
  av_packet_free(&pRead);
  av_packet_free(&pHeld);
  const void* const pAdoptedOutput = pOutput;
  avformat_free_context(pOutput);
  avformat_close_input(&pInput);
  OutputFile::CloseReader(&pReader);
  ReleaseLogContext(pAdoptedOutput);
  ReleaseLogContext(pAdoptedInput);
  if (nError >= 0) nError = rewritten.Close();
  if (nError < 0) {
    rewritten.Discard();
    Note("encoding", "\"%s\" stays a fragmented MP4 (%s)", m_path.c_str(),
         szWhy[0] != '\0' ? szWhy : ffmpeg::ErrorText(nError, szError, sizeof(szError)));
    return false;
  }
  // The rewritten file is published; the fragmented one has done its part either way, as the
  // rewritten one holds the same audio wherever it ends (its temporary name, when the rename
  // fails: the reason says so).
  Publish(&rewritten);
  m_file.Discard();
  m_file.ReportSize(rewritten.Size());
  return true;
}

bool EncoderPipeline::Publish(OutputFile* pFile) {
  m_bPublished = true;
  const std::string temporary = pFile->TemporaryPath();
  const int nError = pFile->Commit(OutputFile::CommitMode::kFinished);
  const std::string& where = pFile->Where();
  ReportEnd(pFile->Place(), where);
  char szError[128];
  switch (pFile->Place()) {
    case TESSALINE_FILE_AT_PATH:
      return true;
    case TESSALINE_FILE_RENAMED:
      Note("encoding", "\"%s\" was taken meanwhile by another file: the recording is in \"%s\"",
           m_path.c_str(), where.c_str());
      return true;
    case TESSALINE_FILE_MOVED:
      tessaline::Fail(m_pFailures, "encoding", TESSALINE_E_IO,
                      "the folder of \"%s\" was moved or replaced during the recording; the "
                      "recording is in \"%s\"",
                      m_path.c_str(), where.c_str());
      break;
    case TESSALINE_FILE_LOST:
      tessaline::Fail(m_pFailures, "encoding", TESSALINE_E_IO,
                      "the folder of \"%s\" was removed during the recording; the recording is "
                      "lost",
                      m_path.c_str());
      break;
    default:
      tessaline::Fail(m_pFailures, "encoding", TESSALINE_E_IO,
                      "cannot rename \"%s\" to \"%s\": %s; the recording is in \"%s\"",
                      temporary.c_str(), m_path.c_str(),
                      ffmpeg::ErrorText(nError, szError, sizeof(szError)), where.c_str());
      break;
  }
  if (m_nFailure == 0) m_nFailure = TESSALINE_E_IO;
  return false;
}

void EncoderPipeline::ReportEnd(int32_t nPlace, const std::string& where) {
  if (m_pReport != nullptr) m_pReport->End(nPlace, where);
}

void EncoderPipeline::FinishAfterFailure() {
  // Published already: the finished file could not be given its name, and the reason says
  // where it is.
  if (m_bPublished) {
    Release();
    return;
  }
  if (m_pFormat != nullptr) m_pFormat->pb = nullptr;
  if (m_file.IsOpen()) {
    m_file.Flush();
    KeepWholePackets();
  }
  m_file.Close();
  const std::string temporary = m_file.TemporaryPath();
  char szReason[kReasonSize];
  const int32_t nCode = m_pFailures != nullptr ? m_pFailures->Load(szReason, sizeof(szReason)) : 0;
  char szWhere[kReasonSize] = "";
  if (m_file.IsStream()) {
    m_file.Discard();
    std::snprintf(szWhere, sizeof(szWhere), "what was recorded went to standard output");
    ReportEnd(TESSALINE_FILE_AT_PATH, "-");
  } else if (m_file.Size() <= m_nHeaderBytes) {
    m_file.Discard();
    std::snprintf(szWhere, sizeof(szWhere), "nothing was recorded");
    ReportEnd(TESSALINE_FILE_EMPTY, "");
  } else {
    // The path holds an earlier file, or one that came meanwhile: a failed recording never
    // takes its place.
    m_file.Commit(OutputFile::CommitMode::kAfterFailure);
    ReportEnd(m_file.Place(), m_file.Where());
    if (m_file.Place() == TESSALINE_FILE_LOST) {
      std::snprintf(szWhere, sizeof(szWhere),
                    "the folder was removed during the recording and what was recorded is lost");
    } else {
      std::snprintf(szWhere, sizeof(szWhere), "what was recorded is in \"%s\"",
                    m_file.Where().c_str());
    }
  }
  if (m_pFailures != nullptr && nCode != 0) {
    char szLine[2 * kReasonSize];
    std::snprintf(szLine, sizeof(szLine), "%s; %s", szReason, szWhere);
    m_pFailures->Store(nCode, szLine);
  }
  Note("encoding", "%s", szWhere);
  Release();
}

void EncoderPipeline::Abandon(bool bDelete) {
  if (m_pFormat != nullptr) m_pFormat->pb = nullptr;
  if (bDelete) {
    m_file.Discard();
  } else {
    m_file.Close();
  }
  Release();
}

}  // namespace tessaline
