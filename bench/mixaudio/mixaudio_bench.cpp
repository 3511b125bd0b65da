// 100 ms blocks of background for a 48000 Hz stereo capture, pulled the way the capture callback
// pulls them (rewinding at the end of the file), from the file named by --file=<path>.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mixaudio/mixaudio.h"
#include "recorder/background_fetch.h"

namespace {

std::string g_path;

constexpr int32_t kCaptureRate = 48000;
constexpr int32_t kBlockBytes = kCaptureRate / 10 * 4;

void BM_PullBlocks100ms(benchmark::State& state) {
  MixAudioDecoder* decoder = AudioLoad2(g_path.c_str());
  if (decoder == nullptr) {
    state.SkipWithError("the background file cannot be opened");
    return;
  }
  AudioSetOutFormat(decoder, 2, kCaptureRate);
  std::vector<uint8_t> block(kBlockBytes);
  for (auto _ : state) {
    FillBackground(decoder, block.data(), kBlockBytes);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  // Seconds of background delivered per second of work.
  state.counters["realtime_x"] = benchmark::Counter(0.1 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockBytes);
  AudioClose(decoder);
}
BENCHMARK(BM_PullBlocks100ms)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--file=", 7) == 0) g_path = argv[i] + 7;
  }
  if (g_path.empty()) {
    std::fprintf(stderr, "usage: %s --file=<background file> [benchmark options]\n", argv[0]);
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
