// Background files made for the tests at run time, the decoder's log lines, and measures of the
// PCM it hands out.
#ifndef CORVEXA_TESTS_MIXAUDIO_FIXTURES_H
#define CORVEXA_TESTS_MIXAUDIO_FIXTURES_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mixaudio/mixaudio.h"

namespace mixtest {

// The folder of this process's fixtures, made on first use and removed at exit.
std::string FixtureDir();
// Path of a fixture file in that folder.
std::string FixturePath(const std::string& name);

// Runs the ffmpeg command with these arguments (after "-nostdin -v error -y"); true on success.
bool RunFfmpeg(const std::vector<std::string>& args);
// Makes `name` with the ffmpeg command once per process and returns its path; the test fails
// when the command does.
std::string FfmpegFixture(const std::string& name, const std::vector<std::string>& args);

// A WAV file of 16-bit samples, interleaved, written with libavformat. A layout mask of 0 leaves
// the channels without a layout.
void WriteWav(const std::string& path, const std::vector<int16_t>& samples, int nChannels,
              int nRate, uint64_t nLayoutMask);

// A file of one stream whose packets are the given bytes, written with libavformat without
// looking at them.
struct RawStream {
  AVCodecID codec_id;
  int nRate;
  int nChannels;
  std::vector<std::vector<uint8_t>> packets;
  uint32_t nCodecTag;  // 0: the container's own tag for the codec
};
void WriteRawStreams(const std::string& path, const char* szFormat,
                     const std::vector<RawStream>& streams);

// The bytes of a WAV file `name` of nFrames of the stereo ramp at 44100 Hz, as a server sends
// them.
std::string WavBytes(const std::string& name, int nFrames);

// Interleaved stereo ramp: frame i holds i % 30000 on the left and its negative on the right, so
// every frame tells where in the file it came from.
std::vector<int16_t> StereoRamp(int nFrames);
int16_t RampLeft(int nFrame);

// Records the lines the decoder logs (null context, AV_LOG_VERBOSE) while it exists.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> Lines() const;
  // Lines that begin with the prefix.
  std::vector<std::string> Lines(const std::string& prefix) const;
  void Clear();
};

// A FIFO in the fixture folder. Should anything open it for reading and wait for a writer, a
// writer comes after a few seconds and goes again, so that such a wait fails its test instead of
// holding it for good.
class LateWriterFifo {
 public:
  explicit LateWriterFifo(const std::string& name);
  ~LateWriterFifo();
  LateWriterFifo(const LateWriterFifo&) = delete;
  LateWriterFifo& operator=(const LateWriterFifo&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
  std::atomic<bool> m_bDone{false};
  std::thread m_writer;
};

struct DecoderCloser {
  void operator()(MixAudioDecoder* decoder) const { AudioClose(decoder); }
};
using DecoderPtr = std::unique_ptr<MixAudioDecoder, DecoderCloser>;

DecoderPtr Load(const std::string& path);

// Pulls blocks of nBytes until a fill comes back short or fails, at most nMaxBytes in all.
std::vector<int16_t> PullAll(MixAudioDecoder* decoder, int32_t nBytes, size_t nMaxBytes);

// The frequency of one channel of interleaved PCM, from its zero crossings.
double Frequency(const int16_t* samples, size_t nFrames, int nChannels, int nChannel, int nRate);
double Rms(const int16_t* samples, size_t nFrames, int nChannels, int nChannel);

}  // namespace mixtest

#endif
