#!/usr/bin/env bash
# The capture library and the whole recorder live, beside the command-line clients doing the
# same, against a private sound server: CPU time per second of audio and wake-ups per second
# (voluntary context switches) of every thread of every process, over CAPTURE_SECONDS (default
# 60) of each, in one run:
#   capture alone (the probe takes the buffers and drops them):
#   - Pelmora with option 1 (one sink monitor) beside parec recording the same monitor;
#   - Pelmora with option 3 (sink monitor and microphone) beside ffmpeg recording both through
#     its pulse input into a null muxer;
#   - Pelmora with option 3 and echo cancellation, beside option 3 without;
#   the live job (recorded to MP3 at 128 kbit/s):
#   - corvexa-rec with option 1 beside parec | lame on the same monitor;
#   - corvexa-rec with option 3 beside ffmpeg recording both sources through its pulse input
#     into MP3 with libmp3lame.
# Option 3 runs with the microphone's drift correction (the default) and without it.
# Ratios printed at the end (ours ÷ the other, CPU and wake-ups). Both sinks play a tone from
# before the first run to after the last, and every run's recording is checked to hold it in
# every channel (the probe counts its quiet buffers; the files are read back in 100 ms windows),
# so that no figure is taken on silence.
# The live job needs lame (Debian package lame); without it that pair is left out.
#
# Usage: [CAPTURE_SECONDS=60] [SERVER=--pulseaudio|--pipewire] tools/bench-capture.sh [build folder]
#        (default build/release, built if needed)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
if [ -z "${CORVEXA_SOUND_SERVER:-}" ]; then
  exec tools/with-sound-server.sh ${SERVER:-} "$0" "$@"
fi
seconds=${CAPTURE_SECONDS:-60}
probe="$build/bench/pelmora/pelmora_capture_probe"
recorder="$build/src/corvexa-rec/corvexa-rec"
if [ ! -x "$probe" ] || [ ! -x "$recorder" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEXA_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target pelmora_capture_probe corvexa-rec -j4 >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/corvexa-capture.XXXXXX")
players=()
cleanup() {
  for pid in "${players[@]}"; do kill $(tree "$pid") 2>/dev/null || true; done
  for pid in "${players[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# A tone without end into each sink, for as long as the script runs; the two differ, so that
# the echo canceller does not take the microphone's for an echo of the system sound.
for sink_tone in "$CORVEXA_SYSTEM_SINK 440" "$CORVEXA_MIC_SINK 660"; do
  read -r sink tone <<<"$sink_tone"
  ffmpeg -nostdin -loglevel quiet -f lavfi -i "sine=f=$tone:r=48000" -ac 2 -f s16le - 2>/dev/null |
    pacat --playback --device="$sink" --format=s16le --rate=48000 --channels=2 &
  players+=($!)
done

# Process $1 and every process below it.
tree() {
  local child
  echo "$1"
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree "$child"; done
}

# One line per thread of process $1 and the processes below it: name, voluntary switches,
# nanoseconds on a CPU.
snapshot() {
  local task
  for task in $(for pid in $(tree "$1"); do echo /proc/"$pid"/task/*; done); do
    [ -r "$task/schedstat" ] || continue
    awk -v comm="$(tr ' ' '_' <"$task/comm")" '
      FILENAME ~ /status$/ && $1 == "voluntary_ctxt_switches:" { v = $2 }
      FILENAME ~ /schedstat$/ { t = $1 }
      END { print comm, v, t }' "$task/status" "$task/schedstat" 2>/dev/null || true
  done
}

# Runs a command for the measured seconds after a second of settling, and prints per thread
# and in total: wake-ups per second and CPU milliseconds per second. The last line is
# "total <wake-ups/s> <cpu ms/s>".
measure() {
  local label=$1
  shift
  "$@" >"$work/$label.out" 2>"$work/$label.err" &
  local pid=$!
  sleep 1
  kill -0 "$pid" 2>/dev/null || { echo "bench-capture: $label ended early:" >&2; cat "$work/$label.err" >&2; exit 1; }
  snapshot "$pid" >"$work/$label.before"
  sleep "$seconds"
  snapshot "$pid" >"$work/$label.after"
  kill $(tree "$pid") 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # Threads are matched by name and order of appearance; one that came and went in between
  # counts from zero.
  awk -v s="$seconds" -v label="$label" '
    FNR == 1 { file++ }
    { key = $1 "#" (++seen[file, $1]) }
    file == 1 { v0[key] = $2; t0[key] = $3 }
    file == 2 { order[++n] = key; v1[key] = $2; t1[key] = $3 }
    END {
      for (i = 1; i <= n; i++) {
        k = order[i]; dv = v1[k] - v0[k]; dt = t1[k] - t0[k]
        if (dv > 0 || dt > 0)
          printf "  %-10s %-18s %7.1f wake-ups/s %7.2f ms CPU/s\n", label, k, dv / s, dt / 1e6 / s
        V += dv; T += dt
      }
      printf "total %.1f %.2f\n", V / s, T / 1e6 / s
    }' "$work/$label.before" "$work/$label.after"
}

declare -A wake cpu
run() {
  local label=$1
  shift
  local out
  out=$(measure "$label" "$@")
  grep -v '^total ' <<<"$out"
  read -r _ wake[$label] cpu[$label] < <(grep '^total ' <<<"$out")
  printf "  %-10s all threads: %.1f wake-ups/s, %.2f ms CPU/s\n" "$label" "${wake[$label]}" "${cpu[$label]}"
}

# Whether a run's recording held the tone all through: in every channel, every 100 ms window
# but the first and last second above -40 dBFS. $1 the run; the rest, ffmpeg's input options and
# file; or, for the probe, its own count of quiet buffers.
holds_tone() {
  local label=$1
  shift
  local quiet
  if [ "$1" = probe ]; then
    quiet=$(sed -n 's/.*quiet buffers: left \([0-9]*\), right \([0-9]*\).*/\1 \2/p' \
      "$work/$label.out" | awk '{ print $1 + $2 }')
    [ -n "$quiet" ] || quiet=unknown
  else
    quiet=$(ffmpeg -nostdin -loglevel error "$@" -af "asetnsamples=n=4800:p=0,astats=metadata=1:\
reset=1:measure_overall=none:measure_perchannel=RMS_level,ametadata=mode=print:file=-" \
      -f null - | awk -F= -v s="$seconds" '
        /^frame:/ { window++ }
        /RMS_level=/ {
          v = $2 ~ /inf/ ? -999 : $2 + 0
          if (!(window in level) || v < level[window]) level[window] = v
        }
        END {
          if (window < s * 10) { print "short"; exit }
          for (w = 11; w <= window - 10; w++) if (level[w] < -40) q++
          print q + 0
        }')
  fi
  if [ "$quiet" != 0 ]; then
    echo "bench-capture: the recording of $label does not hold the tone all through ($quiet quiet)" >&2
    exit 1
  fi
}

echo "live capture for $seconds s each, $(pactl info | sed -n 's/^Server Name: //p')"
s16=(-f s16le -ar 48000 -ac 2)
PELMORA_BACKEND=pulse PELMORA_OPTION=1 run pelmora-1 "$probe" $((seconds + 5))
holds_tone pelmora-1 probe
run parec parec --device="$CORVEXA_SYSTEM_SINK.monitor" --format=s16le --rate=48000 --channels=2 \
  --latency-msec=100
holds_tone parec "${s16[@]}" -i "$work/parec.out"
PELMORA_BACKEND=pulse PELMORA_OPTION=3 run pelmora-3 "$probe" $((seconds + 5))
holds_tone pelmora-3 probe
PELMORA_BACKEND=pulse PELMORA_OPTION=3 PELMORA_DRIFT_CORRECTION=off run pelmora-3fix "$probe" \
  $((seconds + 5))
holds_tone pelmora-3fix probe
PELMORA_BACKEND=pulse PELMORA_OPTION=3 PELMORA_ECHO_CANCEL=on run pelmora-3ec "$probe" $((seconds + 5))
holds_tone pelmora-3ec probe
run ffmpeg ffmpeg -nostdin -loglevel error -f pulse -sample_rate 48000 -channels 2 -fragment_size 19200 \
  -i "$CORVEXA_SYSTEM_SINK.monitor" -f pulse -sample_rate 48000 -channels 2 -fragment_size 19200 \
  -i "$CORVEXA_MIC_SINK.monitor" -filter_complex amerge -c:a pcm_s16le -f s16le -
holds_tone ffmpeg -f s16le -ar 48000 -ac 4 -i "$work/ffmpeg.out"

echo "live job to MP3 at 128 kbit/s:"
run rec-1 "$recorder" --capture 1 --sink "$CORVEXA_SYSTEM_SINK" -d $((seconds + 5)) -y \
  -o "$work/rec-1.mp3"
holds_tone rec-1 -i "$work/rec-1.mp3"
if command -v lame >/dev/null; then
  run parec-lame bash -c "parec --device=$CORVEXA_SYSTEM_SINK.monitor --format=s16le --rate=48000 \
    --channels=2 --latency-msec=100 | lame --quiet -r -s 48 --bitwidth 16 --signed \
    --little-endian -m j -b 128 - $work/parec-lame.mp3"
  holds_tone parec-lame -i "$work/parec-lame.mp3"
fi
run rec-3 "$recorder" --capture 3 --sink "$CORVEXA_SYSTEM_SINK" --mic "$CORVEXA_MIC_SINK.monitor" \
  -d $((seconds + 5)) -y -o "$work/rec-3.mp3"
holds_tone rec-3 -i "$work/rec-3.mp3"
PELMORA_DRIFT_CORRECTION=off run rec-3fix "$recorder" --capture 3 --sink "$CORVEXA_SYSTEM_SINK" \
  --mic "$CORVEXA_MIC_SINK.monitor" -d $((seconds + 5)) -y -o "$work/rec-3fix.mp3"
holds_tone rec-3fix -i "$work/rec-3fix.mp3"
run ffmpeg-mp3 ffmpeg -nostdin -loglevel error -y -f pulse -sample_rate 48000 -channels 2 \
  -fragment_size 19200 -i "$CORVEXA_SYSTEM_SINK.monitor" -f pulse -sample_rate 48000 -channels 2 \
  -fragment_size 19200 -i "$CORVEXA_MIC_SINK.monitor" \
  -filter_complex "amerge,pan=stereo|c0=c0|c1=c2" -c:a libmp3lame -b:a 128k "$work/ffmpeg-mp3.mp3"
holds_tone ffmpeg-mp3 -i "$work/ffmpeg-mp3.mp3"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }
echo "ratios (ours ÷ the other):"
echo "  option 1 ÷ parec on one source:  CPU $(ratio "${cpu[pelmora-1]}" "${cpu[parec]}"), wake-ups $(ratio "${wake[pelmora-1]}" "${wake[parec]}")"
echo "  option 3 ÷ ffmpeg on two sources: CPU $(ratio "${cpu[pelmora-3]}" "${cpu[ffmpeg]}"), wake-ups $(ratio "${wake[pelmora-3]}" "${wake[ffmpeg]}")"
echo "  option 3 without drift correction ÷ ffmpeg: CPU $(ratio "${cpu[pelmora-3fix]}" "${cpu[ffmpeg]}"), wake-ups $(ratio "${wake[pelmora-3fix]}" "${wake[ffmpeg]}")"
echo "  option 3 with echo cancellation ÷ without: CPU $(ratio "${cpu[pelmora-3ec]}" "${cpu[pelmora-3]}")"
if [ -n "${cpu[parec-lame]:-}" ]; then
  echo "  live job, option 1 ÷ parec | lame: CPU $(ratio "${cpu[rec-1]}" "${cpu[parec-lame]}"), wake-ups $(ratio "${wake[rec-1]}" "${wake[parec-lame]}")"
fi
echo "  live job, option 3 ÷ ffmpeg -f pulse on two: CPU $(ratio "${cpu[rec-3]}" "${cpu[ffmpeg-mp3]}"), wake-ups $(ratio "${wake[rec-3]}" "${wake[ffmpeg-mp3]}")"
echo "  live job, option 3 without drift correction ÷ ffmpeg: CPU $(ratio "${cpu[rec-3fix]}" "${cpu[ffmpeg-mp3]}"), wake-ups $(ratio "${wake[rec-3fix]}" "${wake[ffmpeg-mp3]}")"
