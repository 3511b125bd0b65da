// The microphone's drift correction: CPU time per second of audio of steering and pulling one
// stereo buffer of 100 ms at 48000 Hz, at a clock difference of the argument (parts per
// million), against copying the same frames without it (what option 3 does with the correction
// off). The live figures beside the peers are tools/bench-capture.sh's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <vector>

#include "drift_corrector.h"

namespace {

constexpr int32_t kRate = 48000;
constexpr size_t kFrames = kRate / 10;
constexpr int kBuffers = 100;  // 10 s of audio per iteration

struct Stream {
  std::vector<int16_t> frames;
  size_t nAt = 0;
  double fTaken = 0;
  Stream() : frames(static_cast<size_t>(kRate) * 2 * 2) {
    for (size_t i = 0; i < frames.size(); ++i) {
      frames[i] = static_cast<int16_t>(8000 * std::sin(0.05 * static_cast<double>(i / 2)));
    }
  }
  size_t operator()(int16_t* pTo, size_t nFrames) {
    if (nAt + nFrames > frames.size() / 2) nAt = 0;
    std::copy_n(frames.begin() + static_cast<ptrdiff_t>(nAt * 2), nFrames * 2, pTo);
    nAt += nFrames;
    fTaken += static_cast<double>(nFrames);
    return nFrames;
  }
};

void Report(benchmark::State& state, double fCpuSeconds) {
  const double fAudioSeconds = static_cast<double>(state.iterations()) * kBuffers * kFrames / kRate;
  state.counters["cpu_ms_per_audio_s"] = fCpuSeconds * 1000 / fAudioSeconds;
}

void BM_DriftCorrector(benchmark::State& state) {
  const double fPpm = static_cast<double>(state.range(0));
  auto corrector = pelmora::DriftCorrector::Create(kRate, kFrames);
  if (!corrector) {
    state.SkipWithError("the resampler could not be set up");
    return;
  }
  Stream stream;
  std::vector<int16_t> out(kFrames * 2);
  // The first stream gives a buffer per buffer; the second a little more or less.
  double fProduced = 0, fCpu = 0;
  for (auto _ : state) {
    const std::clock_t start = std::clock();
    for (int i = 0; i < kBuffers; ++i) {
      fProduced += (1 + fPpm * 1e-6) * kFrames;
      corrector->Steer(kFrames, fProduced - stream.fTaken);
      corrector->Pull(stream, out.data(), kFrames);
    }
    fCpu += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, fCpu);
  state.counters["ratio_ppm"] = (corrector->Ratio() - 1) * 1e6;
}
BENCHMARK(BM_DriftCorrector)->Arg(0)->Arg(200)->Arg(-2000)->Unit(benchmark::kMillisecond);

void BM_WithoutCorrection(benchmark::State& state) {
  Stream stream;
  std::vector<int16_t> out(kFrames * 2);
  double fCpu = 0;
  for (auto _ : state) {
    const std::clock_t start = std::clock();
    for (int i = 0; i < kBuffers; ++i) stream(out.data(), kFrames);
    fCpu += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, fCpu);
}
BENCHMARK(BM_WithoutCorrection)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
