// Both echo cancellers, the platform's (webrtc's on POSIX) and speexdsp's (Windows' own), on
// speech made at run time (see tests/pelmora/echo_signal.h), for the same rooms of several delays
// and tails: the echo return loss enhancement over far-end-only stretches after 2 s of
// convergence (goal: 30 dB or more for webrtc's, 25 for speexdsp's), the near-end talker's level
// in near-end-only stretches (goal: within 1 dB), the same two in double talk, and the CPU time
// per second of audio. The cancellers run in capture buffers of 100 ms at 48000 Hz, as the
// capture does.
#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "echo_canceller.h"
#include "echo_signal.h"
#include "test_audio.h"

namespace {

constexpr int kRate = 48000;
constexpr size_t kBufferFrames = kRate / 10;

const pelmora_test::EchoSignal& SignalFor(int nDelayMs, int nTailMs) {
  static std::map<std::pair<int, int>, pelmora_test::EchoSignal> signals;
  static const std::string folder = pelmora_test::MakeTempFolder();
  auto& sig = signals[{nDelayMs, nTailMs}];
  if (sig.nRate == 0) {
    sig = pelmora_test::MakeEchoSignal(folder, kRate, nDelayMs, nTailMs,
                                       static_cast<uint32_t>(nDelayMs * 1000 + nTailMs));
  }
  return sig;
}

// Either canceller on the same rooms: the platform's (webrtc's on POSIX) and speexdsp's.
using Factory = std::unique_ptr<pelmora::EchoCanceller> (*)(int, size_t);

void BM_EchoCanceller(benchmark::State& state, Factory create) {
  const int nDelayMs = static_cast<int>(state.range(0));
  const int nTailMs = static_cast<int>(state.range(1));
  const pelmora_test::EchoSignal& sig = SignalFor(nDelayMs, nTailMs);
  if (!sig.error.empty()) {
    state.SkipWithError(sig.error.c_str());
    return;
  }
  std::vector<int16_t> out;
  double cpuSeconds = 0;
  for (auto _ : state) {
    out = sig.mic;
    auto canceller = create(kRate, kBufferFrames);
    if (!canceller) {
      state.SkipWithError("the echo canceller could not be created");
      return;
    }
    const std::clock_t start = std::clock();
    for (size_t at = 0; at + kBufferFrames <= out.size(); at += kBufferFrames) {
      canceller->Process(sig.far.data() + at, out.data() + at, kBufferFrames);
    }
    cpuSeconds += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    benchmark::DoNotOptimize(out.data());
  }
  const pelmora_test::EchoFigures figures = pelmora_test::MeasureEcho(sig, out, 2.0);
  const double audioSeconds = static_cast<double>(sig.mic.size()) / kRate;
  state.counters["erle_dB"] = figures.erleDb;
  state.counters["near_dB"] = figures.nearLevelDb;
  state.counters["dt_erle_dB"] = figures.doubleTalkErleDb;
  state.counters["dt_near_dB"] = figures.doubleTalkNearDb;
  state.counters["cpu_ms_per_s"] =
      1000.0 * cpuSeconds / (audioSeconds * static_cast<double>(state.iterations()));
}
// Delay of the echo, and the room's tail (60 dB of decay), in milliseconds.
void Rooms(benchmark::internal::Benchmark* pBenchmark) {
  pBenchmark->Args({5, 200})
      ->Args({30, 200})
      ->Args({80, 300})
      ->Args({150, 400})
      ->Args({200, 400})
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
}
BENCHMARK_CAPTURE(BM_EchoCanceller, platform, &pelmora::EchoCanceller::Create)->Apply(Rooms);
BENCHMARK_CAPTURE(BM_EchoCanceller, speexdsp, &pelmora::EchoCanceller::CreateSpeex)->Apply(Rooms);

}  // namespace

BENCHMARK_MAIN();
