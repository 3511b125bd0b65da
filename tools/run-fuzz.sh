#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them: the background decoder for about a
# minute on a seed corpus of small media files of the kinds the tests use, the capture library's
# settings reader and corvexa-rec's settings file for 20 seconds each on a few settings files.
# Fails on a crash, a leak, a hang or running out of memory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCORVEXA_BUILD_FUZZERS=ON \
  -DCORVEXA_BUILD_TESTS=OFF -DCORVEXA_BUILD_BENCHMARKS=OFF -DCORVEXA_WERROR=ON
cmake --build "$build" --target mixaudio_fuzzer settings_fuzzer rec_settings_fuzzer -j"$(nproc)"

seeds="$build/mixaudio-seeds"
corpus="$build/mixaudio-corpus"
rm -rf "$seeds"
mkdir -p "$seeds" "$corpus"
make_seed() {
  local name=$1
  shift
  ffmpeg -nostdin -hide_banner -v error -y "$@" "$seeds/$name"
}
sine() { echo "sine=frequency=$1:sample_rate=$2:duration=0.2"; }
make_seed stereo.wav -f lavfi -i "$(sine 440 44100)" -ac 2 -c:a pcm_s16le
make_seed mono.wav -f lavfi -i "$(sine 440 48000)" -c:a pcm_s16le
make_seed six.wav -f lavfi -i "$(sine 440 48000)" -af "pan=5.1|FL=c0|FR=c0" -c:a pcm_s16le
make_seed eight.wav -f lavfi -i "$(sine 440 48000)" -af "pan=7.1|FL=c0|FR=c0" -c:a pcm_s16le
make_seed part1.ogg -f lavfi -i "$(sine 440 44100)" -ac 2 -c:a libvorbis
make_seed part2.ogg -f lavfi -i "$(sine 880 48000)" -ac 2 -c:a libvorbis
cat "$seeds/part1.ogg" "$seeds/part2.ogg" >"$seeds/chained.ogg"
make_seed sine.mp3 -f lavfi -i "$(sine 440 44100)" -c:a libmp3lame
make_seed sine.aac -f lavfi -i "$(sine 440 44100)" -c:a aac
make_seed sine.flac -f lavfi -i "$(sine 440 44100)" -c:a flac
make_seed offset.mkv -f lavfi -i "$(sine 440 48000)" -ac 2 -c:a pcm_s16le -output_ts_offset 2
make_seed sine.ts -f lavfi -i "$(sine 440 48000)" -c:a mp2
make_seed video.mp4 -f lavfi -i "testsrc=size=32x24:rate=10:duration=0.2" -f lavfi \
  -i "$(sine 440 44100)" -map 0:v -map 1:a -c:v mpeg4 -c:a aac
cp /usr/share/sounds/freedesktop/stereo/dialog-information.oga "$seeds/"
# The fuzzer reads its first byte as the rate switch: each seed goes in once for each rate.
for seed in "$seeds"/*; do
  for rate in 0 1; do
    { printf "\\x3$rate"; cat "$seed"; } >"$seeds/$(basename "$seed").rate$rate"
  done
  rm "$seed"
done

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$build/fuzz/mixaudio_fuzzer" -max_total_time=60 -timeout=30 -print_final_stats=1 \
  -artifact_prefix="$build/" "$corpus" "$seeds"

seeds="$build/settings-seeds"
corpus="$build/settings-corpus"
rm -rf "$seeds"
mkdir -p "$seeds" "$corpus"
printf '[capture]\nbackend = file\nfile = /nonexistent.wav\npace = 20x\n' >"$seeds/file.ini"
printf '; comment\n[capture]\noption = 2 ; the microphone\nsource = mic\nloopback = no\n' \
  >"$seeds/mic.ini"
printf '\xef\xbb\xbf[capture]\r\nsink: speakers\r\napp = player\r\necho_cancel = on\r\n' \
  >"$seeds/crlf.ini"
# Its lines for refused files go to standard error, which is closed to keep the log short; the
# sanitizers' reports go to files instead, shown when the run fails.
run_quiet() {
  local name=$1
  shift
  rm -f "$build/$name-report".*
  if ! ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$build/$name-report" \
    UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$build/$name-report" \
    "$build/fuzz/$name" -max_total_time=20 -timeout=10 -close_fd_mask=2 \
    -print_final_stats=1 -artifact_prefix="$build/" "$@"; then
    cat "$build/$name-report".* 2>/dev/null || true
    exit 1
  fi
}
run_quiet settings_fuzzer "$corpus" "$seeds"

seeds="$build/rec-settings-seeds"
corpus="$build/rec-settings-corpus"
rm -rf "$seeds"
mkdir -p "$seeds" "$corpus"
printf '; defaults\nbitrate = 192k\noverwrite = true\nsilence-db = -50\n' >"$seeds/plain.ini"
printf '# rules\nlimit-time = 30m\nroll-over = true\nname-pattern = talk-{n}-%%H%%M.mp3\n' \
  >"$seeds/roll.ini"
printf '[default]\r\ncapture = 3\r\nrecord = 2\r\nmic-gain = 1.5\r\npace = 20x\r\nstatus = json\r\n' \
  >"$seeds/crlf.ini"
printf 'duration = 1:30\nvbr = 2\nns = 3\nagc = 9\ntitle = "Weekly call"\n' >"$seeds/encode.ini"
run_quiet rec_settings_fuzzer "$corpus" "$seeds"
