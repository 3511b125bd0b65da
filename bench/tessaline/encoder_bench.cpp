// Encoding a WAV file to mp3 at 128 kbit/s through the library, as a host would push it in
// 100 ms blocks, beside the ffmpeg command encoding the same file. Both report the CPU seconds
// they spent per run in the counter "cpu_s" (the library: the whole process, worker included;
// the command: its own process), so tools/bench-encoder.sh can print the ratio.
//
// TESSALINE_BENCH_WAV names the WAV (16-bit stereo); without it a 10-minute tone is written to a
// temporary folder first.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "tessaline.h"

extern char** environ;

namespace {

// The caller sets the path and ReadWavHeader fills in the rest. An offset of 0 means that no data
// chunk was found, since samples can't start before the RIFF header.
struct WavFile {
  std::string path;
  int nRate = 0;
  int nChannels = 0;
  long nDataOffset = 0;
  uint32_t nDataSize = 0;
};

std::filesystem::path Scratch() {
  // Made on the first call and shared by every benchmark; main removes it at the end. mkdtemp
  // writes the final name over the X's, so it needs the string's own writable buffer.
  static const std::filesystem::path folder = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tessaline-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return folder;
}

uint32_t Le32(const unsigned char* p) {
  // The top byte is widened to unsigned before its shift, since 128 or more would reach the sign
  // bit of an int. The bytes 44 AC 00 00 (hex) give 68 + 44032 = 44100.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The "fmt " and "data" chunks of a 16-bit PCM WAV; false when it is not one.
bool ReadWavHeader(WavFile* pWav) {
  std::FILE* pFile = std::fopen(pWav->path.c_str(), "rb");
  if (pFile == nullptr) return false;
  unsigned char header[12];
  bool bOk = std::fread(header, 1, 12, pFile) == 12 && std::memcmp(header, "RIFF", 4) == 0;
  while (bOk) {
    unsigned char chunk[8];
    // The end of the file leaves bOk true; the checks at the return then refuse a file without a
    // data chunk.
    if (std::fread(chunk, 1, 8, pFile) != 8) break;
    const uint32_t nSize = Le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      unsigned char fmt[16];
      // Format tag 1 is PCM and bytes 14 and 15 hold the bits per sample; the low byte of each
      // field is compared.
      bOk = nSize >= 16 && std::fread(fmt, 1, 16, pFile) == 16 && fmt[0] == 1 && fmt[14] == 16;
      pWav->nChannels = fmt[2];
      pWav->nRate = static_cast<int>(Le32(fmt + 4));
      // Skips what is left of a longer fmt chunk, plus the pad byte that follows an odd size: 16
      // skips nothing, 18 skips 2.
      std::fseek(pFile, static_cast<long>(nSize - 16 + (nSize & 1)), SEEK_CUR);
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // The chunk's header has just been read, so this is the position of the first sample. The
      // walk stops here, so a fmt chunk is seen only if it comes before the data; otherwise the
      // channel count stays 0 and the file is refused.
      pWav->nDataOffset = std::ftell(pFile);
      pWav->nDataSize = nSize;
      break;
    } else {
      std::fseek(pFile, static_cast<long>(nSize + (nSize & 1)), SEEK_CUR);
    }
  }
  std::fclose(pFile);
  return bOk && pWav->nDataOffset > 0 && pWav->nChannels > 0 && pWav->nRate > 0;
}

// Ten minutes of two tones at 44100 Hz, written once.
std::string WriteToneWav() {
  const std::string path = (Scratch() / "tone.wav").string();
  const uint32_t nRate = 44100;
  const uint32_t nFrames = nRate * 600;
  std::ofstream out(path, std::ios::binary);
  auto le32 = [&](uint32_t n) {
    const char bytes[4] = {static_cast<char>(n), static_cast<char>(n >> 8),
                           static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
    out.write(bytes, 4);
  };
  auto le16 = [&](uint16_t n) {
    const char bytes[2] = {static_cast<char>(n), static_cast<char>(n >> 8)};
    out.write(bytes, 2);
  };
  out.write("RIFF", 4);
  // The RIFF size counts all that follows it: 4 bytes for WAVE, 24 for the fmt chunk, 8 for the
  // data header, then 4 bytes a frame. For 26460000 frames that is 105840036, well within 32 bits.
  le32(36 + nFrames * 4);
  out.write("WAVEfmt ", 8);
  le32(16);
  le16(1);
  le16(2);
  le32(nRate);
  le32(nRate * 4);
  le16(4);
  le16(16);
  out.write("data", 4);
  le32(nFrames * 4);
  std::vector<int16_t> block(nRate * 2);
  // One second of interleaved stereo per block. The time is taken from nFirst + i, so the tones
  // run on without a jump between blocks.
  for (uint32_t nFirst = 0; nFirst < nFrames; nFirst += nRate) {
    for (uint32_t i = 0; i < nRate; ++i) {
      const double t = static_cast<double>(nFirst + i) / nRate;
      block[2 * i] = static_cast<int16_t>(12000 * std::sin(2 * std::numbers::pi * 440 * t));
      block[2 * i + 1] = static_cast<int16_t>(12000 * std::sin(2 * std::numbers::pi * 1250 * t));
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * 2));
  }
  return path;
}

const WavFile& Input() {
  // Resolved once, so both encoders get the same file and the tone is written at most once. A file
  // that can't be used ends the process, as no row could be compared without it.
  static const WavFile wav = [] {
    WavFile file;
    const char* szPath = std::getenv("TESSALINE_BENCH_WAV");
    file.path = szPath != nullptr ? szPath : WriteToneWav();
    if (!ReadWavHeader(&file)) {
      std::fprintf(stderr, "not a 16-bit PCM WAV: %s\n", file.path.c_str());
      std::exit(2);
    }
    return file;
  }();
  return wav;
}

// User plus system time. RUSAGE_SELF covers every thread of this process; RUSAGE_CHILDREN covers
// only children that have ended and been waited for.
double CpuSeconds(int nWho) {
  struct rusage usage;
  getrusage(nWho, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Reads the WAV in 100 ms blocks and pushes each; a push waits for room in a full queue.
bool EncodeWithLibrary(const WavFile& wav, const std::string& output) {
  TessalineContext* hEncoder = apiEncoderCreate();
  // The setters and the start return a positive value on success, and the chain stops at the first
  // refusal. Encoding is started last, once all settings are in.
  bool bOk = apiEncoderSetAudioSrcContext2(hEncoder, wav.nChannels, wav.nRate, 1) > 0 &&
             apiEncoderSetAudioBitrate(hEncoder, 128000) > 0 &&
             apiEncoderSetAudioEncodeContext(hEncoder, 0, 0) > 0 &&
             apiEncoderSetAudioCodec(hEncoder, "mp3") > 0 &&
             apiEncoderSetOutputPath(hEncoder, output.c_str()) > 0 &&
             apiEncoderSetPushWait(hEncoder, 60000) > 0 && apiEncoderEncode(hEncoder) > 0;
  std::FILE* pFile = std::fopen(wav.path.c_str(), "rb");
  bOk = bOk && pFile != nullptr && std::fseek(pFile, wav.nDataOffset, SEEK_SET) == 0;
  // Bytes in 100 ms: 44100 Hz stereo gives 4410 * 2 * 2 = 17640.
  std::vector<unsigned char> block(static_cast<size_t>(wav.nRate / 10 * wav.nChannels * 2));
  for (uint32_t nLeft = wav.nDataSize; bOk && nLeft > 0;) {
    // Bounded by what is left of the data chunk, so that chunks after it aren't encoded as sound.
    // A file shorter than its header says ends the loop at the empty read.
    const size_t nRead = std::fread(block.data(), 1, std::min<size_t>(block.size(), nLeft), pFile);
    if (nRead == 0) break;
    nLeft -= static_cast<uint32_t>(nRead);
    const PushAudioRecord record{block.data(), static_cast<uint32_t>(nRead), 0};
    int32_t nStatus;
    // Only a full queue is tried again, with the same block, so no audio is dropped. Any other
    // status that isn't positive ends the outer loop through bOk.
    while ((nStatus = apiEncoderPushAudio(hEncoder, &record)) == TESSALINE_E_QUEUE_FULL) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bOk = nStatus > 0;
  }
  if (pFile != nullptr) std::fclose(pFile);
  // Reached after a failure too. The order matters: stop, wait until the encoder reports it is
  // done, ask for the size, and only then close the handle.
  apiEncoderStop(hEncoder);
  while (apiEncodeIsDone(hEncoder) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A refused push records its reason too; what counts is that the file is whole.
  bOk = bOk && apiEncoderGetFileSize(hEncoder) > 0;
  apiEncoderClose(hEncoder);
  return bOk;
}

void BM_LibraryMp3(benchmark::State& state) {
  const WavFile& wav = Input();
  const std::string output = (Scratch() / "library.mp3").string();
  double fCpu = 0.0;
  for (auto _ : state) {
    const double fBefore = CpuSeconds(RUSAGE_SELF);
    if (!EncodeWithLibrary(wav, output)) state.SkipWithError("encoding failed");
    // EncodeWithLibrary returns only after the encoder is done, so the worker's CPU time falls
    // between the two readings.
    fCpu += CpuSeconds(RUSAGE_SELF) - fBefore;
  }
  state.counters["cpu_s"] = benchmark::Counter(fCpu, benchmark::Counter::kAvgIterations);
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(output));
}

void BM_FfmpegCommandMp3(benchmark::State& state) {
  const WavFile& wav = Input();
  const std::string output = (Scratch() / "ffmpeg.mp3").string();
  // The bit rate matches the library's 128000. With -nostdin the command can't ask about
  // overwriting, so -y lets a repeated run replace its earlier output.
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                                   "-y",     "-i",           wav.path,    "-c:a",  "libmp3lame",
                                   "-b:a",   "128k",         output};
  // These pointers lead into the strings of args, which must stay alive and unchanged while argv
  // is in use. The null entry marks the end of the list.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  double fCpu = 0.0;
  for (auto _ : state) {
    const double fBefore = CpuSeconds(RUSAGE_CHILDREN);
    pid_t pid = 0;
    int nStatus = 0;
    // waitpid does more than fetch the exit status: the command's CPU time enters RUSAGE_CHILDREN
    // only once it has been waited for, so the second reading must come after it.
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &nStatus, 0) != pid || !WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) {
      state.SkipWithError("the ffmpeg command failed");
      break;
    }
    fCpu += CpuSeconds(RUSAGE_CHILDREN) - fBefore;
  }
  state.counters["cpu_s"] = benchmark::Counter(fCpu, benchmark::Counter::kAvgIterations);
  // After a failed command there may be no file, and file_size would throw.
  if (std::filesystem::exists(output)) {
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(output));
  }
}

// What the capture thread pays for one 100 ms push (44100 Hz stereo) into an encoding context.
void BM_PushAudio(benchmark::State& state) {
  // flac of a constant: a quick worker and a file of next to nothing.
  const std::string output = (Scratch() / "push.flac").string();
  TessalineContext* hEncoder = apiEncoderCreate();
  apiEncoderSetOutputPath(hEncoder, output.c_str());
  if (apiEncoderEncode(hEncoder) <= 0) state.SkipWithError("encode failed");
  std::vector<int16_t> block(4410 * 2, 1000);
  const PushAudioRecord record{block.data(), static_cast<uint32_t>(block.size() * 2), 0};
  for (auto _ : state) {
    // A push that isn't accepted is retried with the clock stopped, so the wait for the worker to
    // make room stays out of the figure; the refused first try stays in it.
    if (apiEncoderPushAudio(hEncoder, &record) != 1) {
      state.PauseTiming();
      while (apiEncoderPushAudio(hEncoder, &record) != 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      state.ResumeTiming();
    }
  }
  apiEncoderClose(hEncoder);
}

// One iteration is a whole file, so a single run is long enough to measure.
BENCHMARK(BM_LibraryMp3)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FfmpegCommandMp3)->Iterations(1)->Unit(benchmark::kSecond);
// A fixed count bounds the audio queued: 5000 pushes of 100 ms are 500 s.
BENCHMARK(BM_PushAudio)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  // The overload with an error code doesn't throw, so a failed removal can't spoil a finished run.
  // If no benchmark used the folder, Scratch makes it here and it is removed at once.
  std::filesystem::remove_all(Scratch(), ignored);
  return 0;
}
