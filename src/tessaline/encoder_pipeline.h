// What the worker does with the pushed PCM: noise suppression and gain control, conversion to
// the encoded stream's layout, rate and sample format, frames of exactly the codec's size,
// encoding, muxing and writing.
#ifndef TESSALINE_ENCODER_PIPELINE_H
#define TESSALINE_ENCODER_PIPELINE_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ffmpeg.h"
#include "formats.h"
#include "output_file.h"
#include "voice_processor.h"

namespace tessaline {

class FailureRecord;

// What the host configured before Encode.
struct EncoderSettings {
  int32_t nSrcChannels = 2;
  int32_t nSrcRate = 44100;
  int32_t nBitrate = 0;                             // 0: the codec's default
  int32_t nChannels = 0;                            // 0: as the input
  int32_t nRate = 0;                                // 0: as the input
  int32_t nVbrQuality = -1;                         // -1: constant bit rate
  const CodecEntry* pCodec = nullptr;               // null: the container's default
  const ContainerEntry* pContainer = nullptr;       // from the output path
  const ContainerEntry* pNamedContainer = nullptr;  // named by the host, over the extension's
  std::string path;                                 // kStandardOutput: standard output
  bool bReplace = true;                             // may replace what the path holds
  std::string tags[kTagCount];                      // by kTagKeys; empty: not set

  const ContainerEntry* Container() const {
    return pNamedContainer != nullptr ? pNamedContainer : pContainer;
  }
  bool ToStandardOutput() const { return path == kStandardOutput; }
  static constexpr const char* kStandardOutput = "-";
};

class EncoderPipeline {
 public:
  EncoderPipeline() = default;
  EncoderPipeline(const EncoderPipeline&) = delete;
  EncoderPipeline& operator=(const EncoderPipeline&) = delete;
  ~EncoderPipeline();

  // Opens the encoder, the resampler and the file and writes the file's header. 1, or a
  // negative TESSALINE_E_* code with the reason in pFailures; a failure leaves no file behind
  // and the final path as it was.
  // pReport learns where the file is written and, once finished, where it is.
  int32_t Open(const EncoderSettings& settings, const VoiceSettings& voice,
               FailureRecord* pFailures, FileReport* pReport);
  // The output file's size so far; any thread.
  int64_t FileSize() const { return m_file.Size(); }
  // The file's size once nFramesPushed input frames are written, at the bytes per frame the
  // output shows so far (the nominal rate until half a second of it is out); any thread.
  int64_t ExpectedSize(int64_t nFramesPushed) const;

  // The worker's side, after Open.
  void ApplyVoice(const VoiceSettings& voice) { m_voice.Apply(voice); }
  // Encodes and writes interleaved input frames; false after a failure (recorded).
  bool Feed(const int16_t* pPcm, size_t nFrames);
  // Does what is due at time now (the output reaches the file about every 250 ms, no later than
  // 350 ms); the latest time the next thing falls due, or time_point::max() when nothing waits.
  // A failure is recorded.
  std::chrono::steady_clock::time_point Checkpoint(std::chrono::steady_clock::time_point now);
  // The end of the input: flushes every stage, writes the trailer, closes the file and renames
  // it to the final name. Without any input the temporary file is removed instead.
  bool Finish();
  // Closes the file as it is: what was written stays, unless bDelete.
  void Abandon(bool bDelete);
  // After a failed write: keeps what the disk took up to the end of its last whole packet (the
  // sizes in a WAV's or a FLAC's header set to it), renames it to the final path when that is
  // free, else leaves it under its temporary name, and says where in the failure's reason. A
  // file without audio is removed.
  void FinishAfterFailure();

  // The code of the failure that stopped the pipeline, 0 while it works.
  int32_t FailureCode() const { return m_nFailure; }

 private:
  bool Fail(int32_t nCode, const char* szWhat, int nError);
  int FailPiece(int32_t nCode, const char* szWhat, int nError);
  // Gives a finished file its name and reports where it is; false (recorded) when it cannot be
  // given its name, or its folder was moved.
  bool Publish(OutputFile* pFile);
  // Notes where the muxer stands after a whole unit (a packet, a page, a fragment): a place at
  // which the file may end.
  void NoteWholeUnit();
  // Cuts what the disk took back to the last whole unit, and sets the header's sizes to it.
  void KeepWholePackets();
  int WriteFlacLength(int64_t nSamples);
  int WriteMp3Length(int64_t nFrames, int64_t nEnd);
  void Release();
  bool Convert(const int16_t* pPcm, size_t nFrames);
  int ConvertPiece(const uint8_t* pInput, int nFrames);
  bool EncodeFullFrames();
  bool SendFrame(int nFrames);
  bool WritePackets();
  void CarryTotalPadding();
  void FindWavLayout();
  // Sets a WAV's RIFF and data sizes for a file of nFileSize bytes; 0 or a negative AVERROR.
  int WriteWavSizes(int64_t nFileSize);
  bool RewriteMp4();

  // The file is finished: nPlace (TESSALINE_FILE_*) at where.
  void ReportEnd(int32_t nPlace, const std::string& where);

  FailureRecord* m_pFailures = nullptr;
  FileReport* m_pReport = nullptr;
  std::string m_path;
  int m_nSrcChannels = 0;
  AVCodecContext* m_pCodec = nullptr;
  AVFormatContext* m_pFormat = nullptr;
  AVStream* m_pStream = nullptr;
  SwrContext* m_pResampler = nullptr;
  AVAudioFifo* m_pFifo = nullptr;
  AVFrame* m_pFrame = nullptr;
  AVPacket* m_pPacket = nullptr;
  uint8_t** m_ppConverted = nullptr;  // the resampler's output, one plane per channel if planar
  int m_nConvertedCapacity = 0;       // frames
  int m_nFrameSize = 0;               // frames per codec frame
  int64_t m_nNextPts = 0;             // in samples of the encoded stream
  size_t m_nFramesFed = 0;            // input frames taken, before any processing
  int32_t m_nFailure = 0;
  bool m_bTotalPadding = false;  // the muxer wants the whole padding on the last packet
  bool m_bFragmented = false;    // MP4 in fragments, rewritten at Finish
  bool m_bWav = false;
  bool m_bWavJunk = false;      // the WAV header has the RF64 placeholder
  bool m_bPublished = false;    // the finished file was given its name, or tried to
  int64_t m_nHeaderBytes = 0;   // the file's size after its header
  int64_t m_nWavDataStart = 0;  // where a WAV's samples begin; 0: its layout is unknown
  int64_t m_nWavFrameBytes = 4;
  int64_t m_nFirstPts = AV_NOPTS_VALUE;  // of the encoder's packets, in its time base
  int64_t m_nEndPts = INT64_MIN;         // the end of the encoder's last packet
  int m_nUnsyncedPackets = 0;            // packets since the last sync (sizes, fragment)
  int64_t m_nPacketsWritten = 0;
  std::chrono::steady_clock::time_point m_lastFlush;
  std::chrono::steady_clock::time_point m_lastSync;
  uint32_t m_nTotalPadding = 0;
  // Where the file may end: a unit's end in bytes and the end of the samples written by then.
  struct WholeUnit {
    int64_t nBytes;
    int64_t nEndPts;
    int64_t nPackets;  // packets written by then
  };
  // The latest unit the disk holds whole first, then those past what it held when noted.
  std::vector<WholeUnit> m_units;
  size_t m_nFirstUnit = 0;
  bool m_bFlac = false;
  OutputFile m_file;
  // For ExpectedSize, published by the worker as it writes: the packets' bytes given to the
  // muxer and the encoded samples they hold; set at Open: a sample's bytes before any are
  // measured, the samples the output holds beyond the input, and the two rates.
  int64_t m_nPacketBytes = 0;  // the worker's own
  std::atomic<int64_t> m_nMuxedBytes{0};
  std::atomic<int64_t> m_nMuxedSamples{0};
  double m_fNominalSampleBytes = 4.0;
  int64_t m_nExtraSamples = 0;
  int m_nSrcRate = 1;
  int m_nRate = 1;
  VoiceProcessor m_voice;
};

}  // namespace tessaline

#endif
