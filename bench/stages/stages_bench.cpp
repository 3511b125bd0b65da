// The capture stages on one 100 ms buffer (44100 Hz, stereo) beside a plain memcpy of the same
// buffer, the cost of touching its bytes once. Prints the ratios to memcpy at the end.
//
//   memcpy           copy of the buffer
//   CommonCase       peaks, no silence rule, unity gains, no background (the buffer untouched)
//   CommonLevels     CommonCase with a host reading the per-channel levels
//   WholeChain       peaks, the stop and pause rules evaluated (their trace line included),
//                    mixing with gains and a background buffer, after a copy of the input
//   WholeLevels      WholeChain with a host reading the per-channel levels
//   WholeKernels     WholeChain's arithmetic without the trace line, after a copy
//   WholeScalar      the same arithmetic with the plain loops, after a copy
//   Peaks            the peak pass alone, by halves of the buffer
//   PeaksSquares     the peak pass summing the squares for a silence rule
//   PeaksLevels      the peak pass summing the squares by channel for the levels
//   Mixed            the gain stage alone, sources mixed, with gains and a background buffer,
//                    after a copy
//   Separate         the gain stage alone, each source on its channel, the same gains and
//                    background, after a copy
//   CopyOnly         the copy that the rows above start with
//
// The allocs column counts allocations per buffer anywhere in the process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "recorder/corvexa_imp.h"
#include "recorder/limits.h"
#include "recorder/pcm_kernels.h"
#include "recorder/peak_meter.h"
#include "recorder/silence_rules.h"
#include "recorder/source_stage.h"

#include "count_allocations.h"

namespace {

constexpr size_t kFrames = 4410;
constexpr size_t kSamples = kFrames * 2;
constexpr uint32_t kBytes = kSamples * sizeof(int16_t);

// Speech-like levels on both sources and a quieter background; some peaks reach the limiter.
struct Buffers {
  std::vector<int16_t> input = std::vector<int16_t>(kSamples);
  std::vector<int16_t> background = std::vector<int16_t>(kSamples);
  std::vector<int16_t> work = std::vector<int16_t>(kSamples);
  Buffers() {
    std::mt19937 random(20261222);
    std::normal_distribution<double> noise(0.0, 1500.0);
    for (size_t i = 0; i < kFrames; ++i) {
      const double t = static_cast<double>(i) / 44100.0;
      auto sample = [&](double value) {
        return static_cast<int16_t>(std::clamp(value, -32768.0, 32767.0));
      };
      input[2 * i] = sample(9000.0 * std::sin(2 * M_PI * 220.0 * t) + noise(random));
      input[2 * i + 1] = sample(7000.0 * std::sin(2 * M_PI * 330.0 * t) + noise(random));
      background[2 * i] = sample(4000.0 * std::sin(2 * M_PI * 110.0 * t));
      background[2 * i + 1] = sample(4000.0 * std::cos(2 * M_PI * 110.0 * t));
    }
  }
};

Buffers& Data() {
  static Buffers buffers;
  return buffers;
}

void Host(int64_t, const QuanPoint*) {}

// Call before the loop; SetPerSample afterwards reports the allocations per buffer.
int64_t g_nAllocationsBefore = 0;
void CountAllocations() {
  g_nAllocationsBefore = AllocationCount();
}

void SetPerSample(benchmark::State& state) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(AllocationCount() - g_nAllocationsBefore),
                         benchmark::Counter::kAvgIterations);
  state.counters["ns_per_sample"] = benchmark::Counter(
      static_cast<double>(kSamples),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Memcpy(benchmark::State& state) {
  Buffers& b = Data();
  CountAllocations();
  for (auto _ : state) {
    std::memcpy(b.work.data(), b.input.data(), kBytes);
    benchmark::ClobberMemory();
  }
  SetPerSample(state);
}

void BM_CopyOnly(benchmark::State& state) {
  BM_Memcpy(state);
}

void CommonCase(benchmark::State& state, bool bLevels) {
  Buffers& b = Data();
  CCorvexaImp recorder(&Host);
  if (bLevels) recorder.m_Levels.Read();
  recorder.m_nCaptureOpt.store(3);
  recorder.m_RecordParam.fVolGain = 1.0;
  CountAllocations();
  for (auto _ : state) {
    const PeakReading reading = MeasurePeaks(recorder, b.input.data(), kBytes);
    benchmark::DoNotOptimize(EvaluateSilence(recorder, b.input.data(), kBytes, reading));
    ApplySourceStage(recorder, b.input.data(), kBytes, nullptr);
    benchmark::ClobberMemory();
  }
  SetPerSample(state);
}

void BM_CommonCase(benchmark::State& state) {
  CommonCase(state, false);
}
void BM_CommonLevels(benchmark::State& state) {
  CommonCase(state, true);
}

void WholeChain(benchmark::State& state, bool bLevels) {
  Buffers& b = Data();
  CCorvexaImp recorder(&Host);
  if (bLevels) recorder.m_Levels.Read();
  recorder.m_nCaptureOpt.store(3);
  recorder.m_bMixSteroMicphone.store(1);
  recorder.m_fSteroVolGain.store(0.8);
  recorder.m_fMicphoneVolGain.store(1.25);
  recorder.m_RecordParam.fVolGain = 0.9;
  recorder.m_RecordParam.bPauseSlience = 1;
  recorder.m_nSlienceAction.store(EN_SLA_PAUSE | EN_SLA_STOP);
  recorder.m_nSlienceTime.store(1000);
  recorder.m_nSlienceStopTime.store(60000);
  CountAllocations();
  for (auto _ : state) {
    std::memcpy(b.work.data(), b.input.data(), kBytes);
    const PeakReading reading = MeasurePeaks(recorder, b.work.data(), kBytes);
    benchmark::DoNotOptimize(EvaluateSilence(recorder, b.work.data(), kBytes, reading));
    ApplySourceStage(recorder, b.work.data(), kBytes, b.background.data());
    benchmark::ClobberMemory();
  }
  SetPerSample(state);
}

void BM_WholeChain(benchmark::State& state) {
  WholeChain(state, false);
}
void BM_WholeLevels(benchmark::State& state) {
  WholeChain(state, true);
}

template <bool kScalar>
void BM_WholeArithmetic(benchmark::State& state) {
  Buffers& b = Data();
  CountAllocations();
  for (auto _ : state) {
    std::memcpy(b.work.data(), b.input.data(), kBytes);
    const int16_t* p = b.work.data();
    pcm::FrameMeasure first, second;
    constexpr pcm::Squares kTotal = pcm::Squares::kTotal;
    if constexpr (kScalar) {
      first = pcm::MeasureFramesScalar(p, kFrames / 2, kTotal);
      second = pcm::MeasureFramesScalar(p + kFrames, kFrames / 2, kTotal);
      pcm::GainMixedScalar(b.work.data(), kFrames, b.background.data(), 0.8, 1.25, 0.9);
    } else {
      first = pcm::MeasureFrames(p, kFrames / 2, kTotal);
      second = pcm::MeasureFrames(p + kFrames, kFrames / 2, kTotal);
      pcm::GainMixed(b.work.data(), kFrames, b.background.data(), 0.8, 1.25, 0.9);
    }
    benchmark::DoNotOptimize(first);
    benchmark::DoNotOptimize(
        std::log10(static_cast<double>(first.nSquares + second.nSquares) / kBytes));
    benchmark::ClobberMemory();
  }
  SetPerSample(state);
}

template <bool kMixed>
void BM_GainStage(benchmark::State& state) {
  Buffers& b = Data();
  CountAllocations();
  for (auto _ : state) {
    std::memcpy(b.work.data(), b.input.data(), kBytes);
    if constexpr (kMixed) {
      pcm::GainMixed(b.work.data(), kFrames, b.background.data(), 0.8, 1.25, 0.9);
    } else {
      pcm::GainSeparate(b.work.data(), kFrames, b.background.data(), true, 0.8, true, 1.25, 0.9);
    }
    benchmark::ClobberMemory();
  }
  SetPerSample(state);
}

void BM_Mixed(benchmark::State& state) {
  BM_GainStage<true>(state);
}
void BM_Separate(benchmark::State& state) {
  BM_GainStage<false>(state);
}

template <pcm::Squares kSquares>
void BM_PeakPass(benchmark::State& state) {
  Buffers& b = Data();
  CountAllocations();
  for (auto _ : state) {
    const int16_t* p = b.input.data();
    benchmark::DoNotOptimize(pcm::MeasureFrames(p, kFrames / 2, kSquares));
    benchmark::DoNotOptimize(pcm::MeasureFrames(p + kFrames, kFrames / 2, kSquares));
  }
  SetPerSample(state);
}

void BM_Peaks(benchmark::State& state) {
  BM_PeakPass<pcm::Squares::kNone>(state);
}
void BM_PeaksSquares(benchmark::State& state) {
  BM_PeakPass<pcm::Squares::kTotal>(state);
}
void BM_PeaksLevels(benchmark::State& state) {
  BM_PeakPass<pcm::Squares::kByChannel>(state);
}

void BM_WholeKernels(benchmark::State& state) {
  BM_WholeArithmetic<false>(state);
}
void BM_WholeScalar(benchmark::State& state) {
  BM_WholeArithmetic<true>(state);
}

BENCHMARK(BM_Memcpy)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CommonCase)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CommonLevels)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CopyOnly)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_WholeChain)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_WholeLevels)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_WholeKernels)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_WholeScalar)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Mixed)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Separate)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Peaks)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PeaksSquares)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PeaksLevels)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps each row's median time per iteration and prints the ratios once every row has run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The median of the repetitions: a shared machine makes single runs noisy.
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        m_times[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Both copy rows time the same memcpy; the faster is the closer to the memory limit.
    const double copyOnly = m_times["BM_CopyOnly"];
    const double copy = std::min(m_times["BM_Memcpy"], copyOnly);
    if (copy <= 0) return;
    std::printf(
        "\nratios to memcpy of the same buffer, medians (rows after a copy: the copy taken off)\n");
    std::printf("  memcpy        %8.1f ns\n", copy);
    for (const char* row :
         {"BM_CommonCase", "BM_CommonLevels", "BM_Peaks", "BM_PeaksSquares", "BM_PeaksLevels"}) {
      std::printf("  %-13s %6.2f x\n", row + 3, m_times[row] / copy);
    }
    for (const char* row : {"BM_WholeChain", "BM_WholeLevels", "BM_WholeKernels", "BM_WholeScalar",
                            "BM_Mixed", "BM_Separate"}) {
      std::printf("  %-13s %6.2f x\n", row + 3, (m_times[row] - copyOnly) / copy);
    }
  }

 private:
  std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
