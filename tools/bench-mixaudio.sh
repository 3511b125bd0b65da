#!/usr/bin/env bash
# The background decoder beside the ffmpeg command, in one run: both decode the same mp3 and
# resample it to 16-bit stereo at 48000 Hz. Prints the seconds each needs per minute of audio
# and their ratio (above 1: the decoder is faster than the ffmpeg command).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/plain}
cmake -S . -B "$build" -G Ninja -DCORVEXA_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target mixaudio_bench >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seconds=300
mp3="$work/background.mp3"
ffmpeg -nostdin -hide_banner -v error -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$seconds" \
  -f lavfi -i "anoisesrc=color=pink:sample_rate=44100:amplitude=0.2:duration=$seconds" \
  -filter_complex "[0:a][1:a]amerge=inputs=2[a]" -map "[a]" -c:a libmp3lame -b:a 192k "$mp3"

# Three rounds, each the decoder then the ffmpeg command (its own timing of decoding and
# conversion, rtime), so that a busy moment of the machine weighs on both; the best of each counts.
for round in 1 2 3; do
  "$build/bench/mixaudio/mixaudio_bench" --file="$mp3" --benchmark_min_time=2 \
    --benchmark_format=json >"$work/ours-$round.json"
  ffmpeg -nostdin -hide_banner -benchmark -i "$mp3" -ar 48000 -ac 2 -f s16le -y /dev/null 2>&1 |
    sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p' >"$work/ffmpeg-$round.txt"
done

python3 - "$work" "$seconds" <<'PY'
import glob, json, sys
work, seconds = sys.argv[1], float(sys.argv[2])
def block_seconds(path):
    run = json.load(open(path))["benchmarks"][0]
    return run["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run["time_unit"]]
ours = min(block_seconds(p) for p in glob.glob(f"{work}/ours-*.json")) * 600  # 600 blocks a minute
ffmpeg = min(float(open(p).read()) for p in glob.glob(f"{work}/ffmpeg-*.txt")) / seconds * 60
print(f"decoder:        {ours * 1000:8.2f} ms per minute of audio")
print(f"ffmpeg command: {ffmpeg * 1000:8.2f} ms per minute of audio")
print(f"ratio (ffmpeg / decoder): {ffmpeg / ours:.2f}")
PY
