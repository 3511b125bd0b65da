#!/usr/bin/env bash
# The encoder library beside the ffmpeg command, in one run: both encode the same 10-minute WAV
# (made here with ffmpeg's sine source) to MP3 at 128 kbit/s with libmp3lame. The library gets
# the WAV pushed in 100 ms blocks, as the recorder pushes captured buffers. Three repetitions of
# each, interleaved at random so that a busy moment of the machine weighs on both; prints the
# mean CPU time (user + system) of each and their ratio. Target: the library within 5% of ffmpeg.
#
# Usage: tools/bench-encoder.sh [build folder]   (default: build/release, built if needed)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEXA_BUILD_TESTS=OFF \
  -DCORVEXA_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target tessaline_bench -j"${JOBS:-4}" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wav="$work/tone.wav"
ffmpeg -nostdin -hide_banner -v error -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=600" \
  -f lavfi -i "sine=frequency=1250:sample_rate=44100:duration=600" \
  -filter_complex "[0:a][1:a]amerge=inputs=2[a]" -map "[a]" -c:a pcm_s16le "$wav"

TESSALINE_BENCH_WAV="$wav" "$build/bench/tessaline/tessaline_bench" --benchmark_filter=Mp3 \
  --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true \
  --benchmark_format=json --benchmark_out="$work/runs.json" >/dev/null

python3 - "$work/runs.json" <<'PY'
import json, statistics, sys
runs = [r for r in json.load(open(sys.argv[1]))["benchmarks"] if r.get("run_type") == "iteration"]
def cpu(name):
    times = [r["cpu_s"] for r in runs if r["run_name"].startswith(name)]
    if not times:
        sys.exit(f"no runs of {name}")
    return statistics.mean(times), times
library, library_runs = cpu("BM_LibraryMp3")
ffmpeg, ffmpeg_runs = cpu("BM_FfmpegCommandMp3")
print(f"library:        {library:6.2f} s CPU  (runs: {', '.join(f'{t:.2f}' for t in library_runs)})")
print(f"ffmpeg command: {ffmpeg:6.2f} s CPU  (runs: {', '.join(f'{t:.2f}' for t in ffmpeg_runs)})")
print(f"ratio (library / ffmpeg): {library / ffmpeg:.3f}")
PY
