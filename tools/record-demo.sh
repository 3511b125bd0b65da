#!/usr/bin/env bash
# Installs what Corvexa needs, builds it (Release), and records a demonstration file from the
# built-in file source with corvexa-rec: no sound server is needed. Prints where the file is.
# Run again, it replaces its own demonstration file, build/demo/corvexa-demo.mp3, and nothing
# else: an output file given as the argument that already exists is refused and left as it is.
#
# Usage: tools/record-demo.sh [output file]   (default: build/demo/corvexa-demo.mp3)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "$(id -u)" -eq 0 ]; then
  tools/install-deps.sh
elif command -v sudo >/dev/null; then
  sudo tools/install-deps.sh
else
  tools/install-deps.sh
fi

build="$root/build/release"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEXA_BUILD_TESTS=OFF \
  -DCORVEXA_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target corvexa-rec

demo="$root/build/demo"
mkdir -p "$demo"
output=${1:-"$demo/corvexa-demo.mp3"}
case "$output" in /*) ;; *) output="$root/$output" ;; esac
replace=()
[ $# -gt 0 ] || replace=(--overwrite)
mkdir -p "$(dirname "$output")"

# The demonstration signal: eight seconds, a swelling 440 Hz tone on the left and a 660 Hz tone
# pulsing twice a second on the right, so each channel is recognisable by ear.
signal="$demo/demo-signal.wav"
ffmpeg -loglevel error -y -f lavfi \
  -i "aevalsrc=0.35*sin(2*PI*440*t)*(0.55+0.45*sin(2*PI*0.25*t))|0.35*sin(2*PI*660*t)*(0.5+0.5*sin(2*PI*2*t)):s=48000:d=8" \
  -ac 2 -c:a pcm_s16le "$signal"

"$build/src/corvexa-rec/corvexa-rec" --file "$signal" --pace fast -o "$output" -b 128k \
  "${replace[@]}"
echo
echo "demonstration recording: $output"
