#!/usr/bin/env bash
# What Wine's audio driver does when devices change under a WASAPI recording, and what the
# recording then holds. The system sink plays 440 Hz, the microphone sink 660 Hz; each case
# asserts a file of the full length, the tones heard in turn, the device events that the capture
# library told (corvexa-rec's --status json), and a longest silence (the gap) under 300 ms:
#   unloaded and back  a source recorded by name (a copy of the system sink's monitor) is
#                      unloaded: Wine's driver reports the endpoint invalidated (the stream asked
#                      for its padding), the default endpoint stands in, with a line, and once the
#                      source is loaded again the named endpoint is recorded again, with a line;
#   default changed    the server's default source changes while Wine's default endpoint is
#                      recorded: the server moves Wine's stream, Wine's endpoints keep their
#                      default and tell nothing, so the recording goes on from the new default
#                      without a line.
#
# The test runs beside a PulseAudio server of its own. A changed default moves every stream that
# follows it, the readers that tools/with-sound-server.sh keeps on its sinks too: left so, a
# shared server's sink renders in 2 s blocks and the next test's recording of it begins with
# 1.5 s of silence. On its own server nothing the test changes reaches another test.
#
# Needs the private sound server (tools/with-sound-server.sh); skips (77) without it.
set -euo pipefail
if [ "${CORVEXA_SOUND_SERVER:-}" = 1 ] && [ -z "${DEVICE_CHANGES_OWN_SERVER:-}" ]; then
  DEVICE_CHANGES_OWN_SERVER=1 exec "$(dirname "$0")/../../tools/with-sound-server.sh" \
    --pulseaudio "$0" "$@"
fi
source "$(dirname "$0")/common.sh"
need_sound_server
rec=$1

# The index of Wine's record stream, if any.
wine_stream() {
  pactl -f json list source-outputs | python3 -c '
import json, sys
for output in json.load(sys.stdin):
    if output["properties"].get("application.process.binary", "").startswith("wine"):
        print(output["index"])'
}

# A source that comes and goes: a copy of the system sink's monitor (a null sink just loaded
# would send nothing to its monitor for its first block, up to 2 s).
load_vanishing() {
  pactl load-module module-remap-source source_name=corvexa_vanishing \
    master="$CORVEXA_SYSTEM_SINK.monitor" source_properties=device.description=Corvexa_vanishing
}
# Plays a tone into a sink until the test ends.
play() {
  local sink=$1 frequency=$2
  [ -f "$work/$frequency.wav" ] || ffmpeg -nostdin -loglevel error -f lavfi -i "sine=f=$frequency:d=60" \
    -ac 2 -ar 48000 -c:a pcm_s16le "$work/$frequency.wav"
  paplay --latency-msec=10 -d "$sink" "$work/$frequency.wav" &
  players+=($!)
}
# What the left channel of a WAV file holds, as runs of 20 ms windows, one a line: "what start
# duration", where what is the loudest of the frequencies given or "silence" (below -40 dBFS).
runs() {
  python3 - "$@" <<'PY'
import array, math, sys, wave
path, frequencies = sys.argv[1], [float(f) for f in sys.argv[2:]]
with wave.open(path) as w:
    rate, channels = w.getframerate(), w.getnchannels()
    samples = array.array("h", w.readframes(w.getnframes()))[::channels]
size = rate // 50
runs = []
for start in range(0, len(samples) - size + 1, size):
    window = samples[start:start + size]
    rms = math.sqrt(sum(x * x for x in window) / size) / 32768
    what = "silence"
    if rms > 10 ** (-40 / 20):
        def power(f):  # Goertzel
            k = 2 * math.cos(2 * math.pi * f / rate)
            a = b = 0.0
            for x in window:
                a, b = x + k * a - b, a
            return a * a + b * b - k * a * b
        what = "%g" % max(frequencies, key=power)
    if runs and runs[-1][0] == what:
        runs[-1][2] += size
    else:
        runs.append([what, start, size])
for what, start, length in runs:
    print(what, "%.2f" % (start / rate), "%.2f" % (length / rate))
PY
}
above() { awk -v x="${1:--999}" -v lo="$2" 'BEGIN {exit !(x > lo)}'; }

failed=0
# Records `seconds` with the settings of the array `settings` (environment assignments) and runs
# each change ("delay command": seconds after Wine's stream reached the server, or after the
# previous change) meanwhile. Then checks the file: its length, the tones heard in turn, the
# device events and lines wanted, in order (none: no event and no "pelmora:" line at all), and
# its longest silence.
#   check NAME SECONDS "CHANGES" "TONES" ["LINE"...]
check() {
  local name=$1 seconds=$2 changes=$3 tones=$4
  shift 4
  local out=$work/$name.wav recorder why="" attempt
  # Wine's list of endpoints is taken once, when a process starts; at times (2 of about 20 runs)
  # it lacks a source loaded a moment before, and the start fails: that start is tried again.
  for attempt in 1 2; do
    env PELMORA_BACKEND=wasapi "${settings[@]}" "$here/tools/wine-run.sh" "$rec" -y \
      -d "$seconds" --status json -o "$(winpath "$out")" >"$work/$name.log" 2>&1 &
    recorder=$!
    for _ in $(seq 200); do
      [ -n "$(wine_stream)" ] || grep -q '"event":"end"' "$work/$name.log" && break
      sleep 0.05
    done
    grep -q 'recording did not start: no active capture endpoint named' "$work/$name.log" || break
    wait "$recorder" || true
    echo "note $name: Wine did not list the endpoint at the start (attempt $attempt)"
  done
  while read -r delay command; do
    [ -n "$delay" ] || continue
    sleep "$delay"
    eval "$command" >>"$work/$name.changes" 2>&1 || why+="; the change \"$command\" failed"
  done <<<"$changes"
  local status=0
  wait "$recorder" || status=$?
  # The capture library's device events (from pmcGetStatus) and its other lines, one a line.
  tr -d '\r' <"$work/$name.log" | python3 -c '
import json, sys
for line in sys.stdin:
    try:
        said = json.loads(line)
    except ValueError:
        continue
    if said.get("event") == "device":
        print("%s: %s (microphone: %s)" % (said["kind"], said["text"], said["microphone"]))
    elif str(said.get("error", "")).startswith("pelmora: "):
        print(said["error"])' >"$work/$name.lines" || why+="; standard error is not JSON"
  local duration
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$out" 2>/dev/null || true)
  [ "$status" = 0 ] || why+="; exit $status"
  awk -v d="${duration:-0}" -v s="$seconds" 'BEGIN {exit !(d > s - 0.1 && d < s + 0.1)}' ||
    why+="; ${duration:-no} s, not $seconds"
  # The tones in the order heard, each for 300 ms at least (a window that holds two is heard as
  # either), silence apart.
  runs "$out" 440 660 1000 >"$work/$name.runs" || why+="; the file cannot be read"
  local heard
  heard=$(awk '$1 != "silence" && $3 >= 0.3 && $1 != last {printf "%s%s", sep, $1; sep = " "; last = $1}' \
    "$work/$name.runs")
  [ "$heard" = "$tones" ] || why+="; heard $heard Hz, not $tones"
  if [ $# -eq 0 ] && [ -s "$work/$name.lines" ]; then why+="; a line where Wine tells nothing"; fi
  local wanted n=1
  for wanted in "$@"; do
    sed -n "${n}p" "$work/$name.lines" | grep -qF "$wanted" || why+="; line $n is not \"$wanted\""
    n=$((n + 1))
  done
  local gap
  gap=$(awk 'BEGIN {m = 0} $1 == "silence" && $3 > m {m = $3} END {printf "%.2f", m}' \
    "$work/$name.runs")
  above "$gap" 0.3 && why+="; a silence of $gap s"
  if [ -n "$why" ]; then
    cat "$work/$name.log" "$work/$name.changes" "$work/$name.runs" 2>/dev/null
    echo "FAIL $name${why}"
    failed=1
  else
    echo "ok   $name: exit 0, $duration s; $heard Hz in turn, the longest silence $gap s;" \
      "$(wc -l <"$work/$name.lines") lines"
    sed 's/^/       /' "$work/$name.lines"
  fi
}

play "$CORVEXA_SYSTEM_SINK" 440
play "$CORVEXA_MIC_SINK" 660
module=$(load_vanishing)
vanish_and_return() {
  pactl unload-module "$module"
  sleep 1.5
  module=$(load_vanishing)
}

settings=(PELMORA_OPTION=2 PELMORA_SOURCE=Corvexa_vanishing)
check unloaded-and-back 6 "2 vanish_and_return" "440 660 440" \
  "device_replaced: the capture endpoint \"Corvexa_vanishing\" of the microphone went away; recording the default capture endpoint" \
  "device_replaced: the capture endpoint \"Corvexa_vanishing\" of the microphone is back; recording the microphone from it again (microphone: Corvexa_vanishing)"

settings=(PELMORA_OPTION=2)
check default-changed 4 "2 pactl set-default-source $CORVEXA_SYSTEM_SINK.monitor" "660 440"
exit $failed
