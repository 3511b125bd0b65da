/*
 * Writes small media files into one temporary folder, opens and drains decoders, captures log
 * lines and measures the PCM that comes out. WriteWav and WriteRawStreams build codec parameters
 * and packet lists and hand them to one muxing routine, while FfmpegFixture leaves the encoding to
 * the ffmpeg command. Log capture goes through process-wide state behind a mutex, because libav
 * has a single log callback, so only one capture may exist at a time. A negative result from a
 * muxing call becomes a test failure plus an exception.
 */
#include "fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace mixtest {
namespace {

// Guards g_lines and g_bCapturing, since libav may call the log callback from threads of its own.
std::mutex g_logMutex;
std::vector<std::string> g_lines;
bool g_bCapturing = false;

// Keeps a line only if it has no context and exactly the verbose level; everything else is
// dropped, not passed on to the default callback.
void CaptureLine(void* pContext, int nLevel, const char* szFormat, va_list args) {
  if (pContext != nullptr || nLevel != AV_LOG_VERBOSE) return;
  std::string line(2048, '\0');
  const int nLength = std::vsnprintf(line.data(), line.size(), szFormat, args);
  // vsnprintf returns the length the full text would have had, or a negative value on error. A
  // text of 3000 characters is therefore cut to the 2047 that fit before the terminator, and an
  // error gives an empty line.
  line.resize(static_cast<size_t>(std::clamp(nLength, 0, 2047)));
  const std::lock_guard<std::mutex> lock(g_logMutex);
  // The flag is read under the lock, so a call still running while a capture ends cannot add a
  // line to the cleared list.
  if (g_bCapturing) g_lines.push_back(std::move(line));
}

struct TempFolder {
  std::string path;
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mixaudio-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the pattern is a writable string
    // that is copied to path only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Only negative results count as failure, because avformat_write_header may also report success
// with a positive value. The exception ends the test body, so the steps after a failed call do not
// run.
void Check(int nResult, const char* szWhat) {
  if (nResult < 0) {
    ADD_FAILURE() << szWhat << " failed: " << nResult;
    throw std::runtime_error(szWhat);
  }
}

// Writes streams of ready packets; each packet stands for nPacketSamples samples of its stream.
void WritePackets(const std::string& path, const char* szFormat,
                  const std::vector<AVCodecParameters*>& params,
                  const std::vector<std::vector<std::vector<uint8_t>>>& packets,
                  const std::vector<int>& packetSamples) {
  AVFormatContext* pOutput = nullptr;
  Check(avformat_alloc_output_context2(&pOutput, nullptr, szFormat, path.c_str()), "output");
  for (AVCodecParameters* par : params) {
    AVStream* pStream = avformat_new_stream(pOutput, nullptr);
    Check(avcodec_parameters_copy(pStream->codecpar, par), "stream");
    // This is only a wish: avformat_write_header may put another time base in its place, so the
    // packet times below are rescaled to whatever the stream then holds.
    pStream->time_base = AVRational{1, par->sample_rate};
  }
  Check(avio_open(&pOutput->pb, path.c_str(), AVIO_FLAG_WRITE), "avio_open");
  Check(avformat_write_header(pOutput, nullptr), "header");
  AVPacket* pPacket = av_packet_alloc();
  size_t nMost = 0;
  for (const auto& list : packets) nMost = std::max(nMost, list.size());
  // Takes the n-th packet of each stream in turn, which keeps the streams close in time; a stream
  // that has run out is skipped.
  for (size_t n = 0; n < nMost; ++n) {
    for (size_t s = 0; s < packets.size(); ++s) {
      if (n >= packets[s].size()) continue;
      const std::vector<uint8_t>& bytes = packets[s][n];
      Check(av_new_packet(pPacket, static_cast<int>(bytes.size())), "packet");
      std::copy(bytes.begin(), bytes.end(), pPacket->data);
      pPacket->stream_index = static_cast<int>(s);
      // Times follow from the packet's index alone. Packet 3 of 1024 samples starts at sample
      // 3072, whatever its size in bytes.
      const int64_t nPts = static_cast<int64_t>(n) * packetSamples[s];
      pPacket->pts = pPacket->dts =
          av_rescale_q(nPts, AVRational{1, params[s]->sample_rate}, pOutput->streams[s]->time_base);
      pPacket->duration = av_rescale_q(packetSamples[s], AVRational{1, params[s]->sample_rate},
                                       pOutput->streams[s]->time_base);
      // The muxer takes over the packet's reference and leaves pPacket blank, so the same packet
      // can be filled again in the next round.
      Check(av_interleaved_write_frame(pOutput, pPacket), "write");
    }
  }
  av_packet_free(&pPacket);
  // The trailer needs the file still open, as a muxer may go back and complete its header here;
  // closing comes after it.
  Check(av_write_trailer(pOutput), "trailer");
  avio_closep(&pOutput->pb);
  avformat_free_context(pOutput);
}

// The caller owns the result and frees it. With a mask, the channel count comes from the mask's
// bits and nChannels is not used.
AVCodecParameters* AudioParams(AVCodecID codec_id, int nRate, int nChannels, uint64_t nMask) {
  AVCodecParameters* par = avcodec_parameters_alloc();
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = codec_id;
  par->sample_rate = nRate;
  if (nMask != 0) {
    av_channel_layout_from_mask(&par->ch_layout, nMask);
  } else {
    par->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    par->ch_layout.nb_channels = nChannels;
  }
  return par;
}

}  // namespace

std::string FixtureDir() {
  // The static is built on the first call and destroyed at process exit, which is when the folder
  // goes.
  static TempFolder folder;
  return folder.path;
}

std::string FixturePath(const std::string& name) {
  return FixtureDir() + "/" + name;
}

bool RunFfmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, so that vector must not change between here and the
  // spawn. No shell is involved, and arguments need no quoting.
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int nStatus = 0;
  if (waitpid(pid, &nStatus, 0) != pid) return false;
  // A process ended by a signal counts as failed, just like a non-zero exit code.
  return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

// The name alone decides whether the command runs; a second call with the same name and other
// arguments gets the first file. The output path is added as the last argument.
std::string FfmpegFixture(const std::string& name, const std::vector<std::string>& args) {
  static std::set<std::string> made;
  const std::string path = FixturePath(name);
  if (made.count(name) == 0) {
    std::vector<std::string> all = args;
    all.push_back(path);
    EXPECT_TRUE(RunFfmpeg(all)) << "ffmpeg could not make " << name;
    made.insert(name);
  }
  return path;
}

void WriteWav(const std::string& path, const std::vector<int16_t>& samples, int nChannels,
              int nRate, uint64_t nLayoutMask) {
  AVCodecParameters* par = AudioParams(AV_CODEC_ID_PCM_S16LE, nRate, nChannels, nLayoutMask);
  par->format = AV_SAMPLE_FMT_S16;
  par->bits_per_coded_sample = 16;
  par->block_align = 2 * nChannels;
  // Computed in 64 bits: one channel at 200000000 Hz gives 3200000000, more than an int holds.
  par->bit_rate = int64_t{16} * nChannels * nRate;
  constexpr int kPacketFrames = 1024;
  const size_t nFrameBytes = 2 * static_cast<size_t>(nChannels);
  const auto* pBytes = reinterpret_cast<const uint8_t*>(samples.data());
  const size_t nTotal = samples.size() * 2;
  std::vector<std::vector<uint8_t>> packets;
  // Cuts at whole frames only. Stereo packets are 4096 bytes, so 4410 frames, 17640 bytes, become
  // four full packets and one of 1256.
  for (size_t nAt = 0; nAt < nTotal; nAt += kPacketFrames * nFrameBytes) {
    const size_t nEnd = std::min(nTotal, nAt + kPacketFrames * nFrameBytes);
    packets.emplace_back(pBytes + nAt, pBytes + nEnd);
  }
  WritePackets(path, "wav", {par}, {packets}, {kPacketFrames});
  avcodec_parameters_free(&par);
}

void WriteRawStreams(const std::string& path, const char* szFormat,
                     const std::vector<RawStream>& streams) {
  std::vector<AVCodecParameters*> params;
  std::vector<std::vector<std::vector<uint8_t>>> packets;
  std::vector<int> packetSamples;
  for (const RawStream& stream : streams) {
    params.push_back(AudioParams(stream.codec_id, stream.nRate, stream.nChannels,
                                 stream.nChannels == 1 ? AV_CH_LAYOUT_MONO : AV_CH_LAYOUT_STEREO));
    params.back()->codec_tag = stream.nCodecTag;
    packets.push_back(stream.packets);
    // Sets the spacing of the timestamps only; the packet bytes are not checked against it.
    packetSamples.push_back(1152);
  }
  WritePackets(path, szFormat, params, packets, packetSamples);
  for (AVCodecParameters*& par : params) avcodec_parameters_free(&par);
}

int16_t RampLeft(int nFrame) {
  // The modulo keeps the value within 0 to 29999, so both it and its negative fit 16 bits. The
  // ramp repeats after 30000 frames.
  return static_cast<int16_t>(nFrame % 30000);
}

std::vector<int16_t> StereoRamp(int nFrames) {
  std::vector<int16_t> samples;
  samples.reserve(2 * static_cast<size_t>(nFrames));
  for (int i = 0; i < nFrames; ++i) {
    samples.push_back(RampLeft(i));
    samples.push_back(static_cast<int16_t>(-RampLeft(i)));
  }
  return samples;
}

LogCapture::LogCapture() {
  {
    const std::lock_guard<std::mutex> lock(g_logMutex);
    g_lines.clear();
    g_bCapturing = true;
  }
  // Installed last, so that the first line to arrive finds an empty list and the flag set.
  av_log_set_callback(&CaptureLine);
}

LogCapture::~LogCapture() {
  av_log_set_callback(&av_log_default_callback);
  const std::lock_guard<std::mutex> lock(g_logMutex);
  g_bCapturing = false;
  g_lines.clear();
}

std::vector<std::string> LogCapture::Lines() const {
  const std::lock_guard<std::mutex> lock(g_logMutex);
  return g_lines;
}

// Filters a copy taken under the lock. An empty prefix matches every line.
std::vector<std::string> LogCapture::Lines(const std::string& prefix) const {
  std::vector<std::string> matching;
  for (const std::string& line : Lines()) {
    if (line.rfind(prefix, 0) == 0) matching.push_back(line);
  }
  return matching;
}

void LogCapture::Clear() {
  const std::lock_guard<std::mutex> lock(g_logMutex);
  g_lines.clear();
}

std::string WavBytes(const std::string& name, int nFrames) {
  const std::string path = FixturePath(name);
  WriteWav(path, StereoRamp(nFrames), 2, 44100, AV_CH_LAYOUT_STEREO);
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

LateWriterFifo::LateWriterFifo(const std::string& name) : m_path(FixturePath(name)) {
  // mkfifo fails if the name is already taken.
  std::filesystem::remove(m_path);
  EXPECT_EQ(mkfifo(m_path.c_str(), 0600), 0) << m_path;
  m_writer = std::thread([this] {
    const auto late = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!m_bDone.load()) {
      // The short sleep also bounds how long the destructor waits for the thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (std::chrono::steady_clock::now() < late) continue;
      // Succeeds only while a reader waits; that reader then sees the end at once.
      const int nFd = open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (nFd >= 0) close(nFd);
    }
  });
}

LateWriterFifo::~LateWriterFifo() {
  m_bDone.store(true);
  // The thread reads m_path and m_bDone, so it has to end before they do; destroying a joinable
  // std::thread would also terminate the process.
  m_writer.join();
  std::filesystem::remove(m_path);
}

DecoderPtr Load(const std::string& path) {
  // A failed load gives an empty pointer, for which the closer is not called.
  return DecoderPtr(AudioLoad2(path.c_str()));
}

std::vector<int16_t> PullAll(MixAudioDecoder* decoder, int32_t nBytes, size_t nMaxBytes) {
  std::vector<int16_t> all;
  std::vector<int16_t> block(static_cast<size_t>(nBytes) / 2);
  // Checked before a pull, not after it: with blocks of 19200 and a bound of 40000, a third block
  // is still fetched and up to 57600 bytes come back.
  while (all.size() * 2 < nMaxBytes) {
    int32_t nLength = nBytes;
    if (AudioGetData(decoder, reinterpret_cast<uint8_t*>(block.data()), &nLength) < 0) break;
    all.insert(all.end(), block.begin(), block.begin() + nLength / 2);
    // The short block has been appended already, so the tail of the file is part of the result.
    if (nLength < nBytes) break;
  }
  return all;
}

double Frequency(const int16_t* samples, size_t nFrames, int nChannels, int nChannel, int nRate) {
  size_t nRises = 0;
  for (size_t i = 1; i < nFrames; ++i) {
    const int16_t nBefore = samples[(i - 1) * nChannels + nChannel];
    const int16_t nNow = samples[i * nChannels + nChannel];
    // Counts one rise per cycle, so 440 rises in 44100 frames at 44100 Hz give 440. One rise more
    // or less shifts the result by nRate / nFrames, and nFrames must be above zero.
    if (nBefore < 0 && nNow >= 0) ++nRises;
  }
  return static_cast<double>(nRises) * nRate / static_cast<double>(nFrames);
}

double Rms(const int16_t* samples, size_t nFrames, int nChannels, int nChannel) {
  double dbSum = 0;
  for (size_t i = 0; i < nFrames; ++i) {
    const double dbSample = samples[i * nChannels + nChannel];
    dbSum += dbSample * dbSample;
  }
  return nFrames == 0 ? 0.0 : std::sqrt(dbSum / static_cast<double>(nFrames));
}

}  // namespace mixtest
