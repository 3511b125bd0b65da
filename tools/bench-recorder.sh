#!/usr/bin/env bash
# corvexa-rec beside the ffmpeg command: both encode the same 10-minute WAV to MP3 at 128 kbit/s
# (corvexa-rec from the paced file source, through the engine and the encoder library), in one
# run, alternating three times; prints the least CPU time (user + system) of each and their
# ratio. Target: corvexa-rec within 5% of ffmpeg.
#
# The file source runs at PACE (default 20x): it delivers a buffer at a time on a clock, as a
# live capture does, so the figure includes what waking for every buffer costs (the encoder
# sleeps between pushes). The file job at --pace fast, with peak memory and a check that the file
# was recorded whole, is tools/bench-file-job.sh.
#
# Usage: [PACE=20x] tools/bench-recorder.sh [build folder]   (default: build/release, built if
# needed)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
pace=${PACE:-20x}
if [ ! -x "$build/src/corvexa-rec/corvexa-rec" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEXA_BUILD_TESTS=OFF \
    -DCORVEXA_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$build" --target corvexa-rec -j"$(nproc)" >/dev/null
fi
recorder="$(cd "$build" && pwd)/src/corvexa-rec/corvexa-rec"

work=$(mktemp -d "${TMPDIR:-/tmp}/corvexa-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
input="$work/input.wav"
# Ten minutes of a gliding tone over soft noise: enough content that the encoder works for it.
ffmpeg -loglevel error -y \
  -f lavfi -i "aevalsrc=0.3*sin(2*PI*(330+110*sin(2*PI*0.05*t))*t)|0.3*sin(2*PI*(440+55*sin(2*PI*0.07*t))*t):s=48000:d=600" \
  -f lavfi -i "anoisesrc=d=600:c=pink:a=0.04:r=48000" \
  -filter_complex "[1]aformat=channel_layouts=stereo[n];[0][n]amix=inputs=2:normalize=0" \
  -ac 2 -ar 48000 -c:a pcm_s16le "$input"

# CPU seconds (user + system) of a command and its children.
cpu_seconds() {
  local TIMEFORMAT='%U %S'
  local times
  times=$({ time "$@" >/dev/null 2>&1; } 2>&1)
  awk '{ printf "%.3f", $1 + $2 }' <<<"$times"
}

best_recorder="" best_ffmpeg=""
for round in 1 2 3; do
  rm -f "$work/recorder.mp3" "$work/ffmpeg.mp3"
  r=$(cpu_seconds "$recorder" --file "$input" --pace "$pace" -o "$work/recorder.mp3" -b 128k)
  f=$(cpu_seconds ffmpeg -nostdin -loglevel error -y -i "$input" -c:a libmp3lame -b:a 128k \
    "$work/ffmpeg.mp3")
  for file in recorder ffmpeg; do
    [ -s "$work/$file.mp3" ] || { echo "bench-recorder: $file wrote no file" >&2; exit 1; }
  done
  echo "round $round: corvexa-rec ${r} s, ffmpeg ${f} s CPU"
  if [ -z "$best_recorder" ] || awk -v a="$r" -v b="$best_recorder" 'BEGIN { exit !(a < b) }'; then
    best_recorder=$r
  fi
  if [ -z "$best_ffmpeg" ] || awk -v a="$f" -v b="$best_ffmpeg" 'BEGIN { exit !(a < b) }'; then
    best_ffmpeg=$f
  fi
done
duration() { ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$1"; }
echo "corvexa-rec read the file at $pace"
echo "output durations: corvexa-rec $(duration "$work/recorder.mp3") s, ffmpeg $(duration "$work/ffmpeg.mp3") s"
awk -v r="$best_recorder" -v f="$best_ffmpeg" 'BEGIN {
  printf "least CPU time: corvexa-rec %.3f s, ffmpeg %.3f s; ratio corvexa-rec/ffmpeg %.3f (target at most 1.05)\n", r, f, r / f
}'
