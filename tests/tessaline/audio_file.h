// Test helpers: decoding an output file back with libavformat and libavcodec, and measuring
// signals.
#ifndef CORVEXA_TESTS_TESSALINE_AUDIO_FILE_H
#define CORVEXA_TESTS_TESSALINE_AUDIO_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaline_test {

struct DecodedAudio {
  std::string codec;  // FFmpeg's codec name ("mp3", "aac", ...)
  int nChannels = 0;
  int nSampleRate = 0;
  std::vector<int16_t> samples;  // interleaved
  int nBadPackets = 0;           // packets the decoder refused as damaged, or the demuxer flagged
  double fDeclaredSeconds = -1;  // the length the file's header or index says; -1: none (or one
                                 // estimated from the bit rate)
  size_t Frames() const {
    return nChannels > 0 ? samples.size() / static_cast<size_t>(nChannels) : 0;
  }
};

// Decodes the first audio stream of the file. The decoder honours the format's own delay and
// padding: the skip-samples information libavformat attaches to packets (mp3's LAME tag, Opus's
// pre-skip, Ogg's end trimming), and the end of the stream its packets' timestamps and
// durations describe (MP4's edit list). False, with the reason, when the file does not decode.
bool DecodeFile(const std::string& path, DecodedAudio* pAudio, std::string* pError);

// A stereo signal: a sine of fLeft in the left channel and one of fRight in the right, at the
// given amplitude (1.0 is full scale), starting at frame nFirst of the same endless signal.
std::vector<int16_t> StereoTone(size_t nFrames, int nRate, double fLeft, double fRight,
                                double fAmplitude, size_t nFirst = 0);

// Level in dB below full scale of the component at fFrequency in one channel, over nCount
// frames from nStart (a windowed single-bin DFT).
double ToneLevelDb(const std::vector<int16_t>& samples, int nChannels, int nChannel, int nRate,
                   double fFrequency, size_t nStart, size_t nCount);
// The frequency with the most energy between 50 Hz and 8 kHz, to within 10 Hz.
double DominantFrequency(const std::vector<int16_t>& samples, int nChannels, int nChannel,
                         int nRate, size_t nStart, size_t nCount);
// RMS level in dB below full scale of one channel over nCount frames from nStart.
double RmsDb(const std::vector<int16_t>& samples, int nChannels, int nChannel, size_t nStart,
             size_t nCount);

}  // namespace tessaline_test

#endif
