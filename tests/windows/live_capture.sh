#!/usr/bin/env bash
# Records live through WASAPI under Wine: corvexa-rec.exe captures the monitors of the sound
# server's two null sinks, which Wine's audio driver shows as capture endpoints, while paplay
# plays a 440 Hz tone into the system sink and a 1 kHz tone into the microphone sink. The system
# sound is taken from its capture endpoint (loopback = no), since Wine has no loopback capture.
# The file is decoded back here: each tone in its own channel (system sound left, microphone
# right) at its level, the other tone far below it, and no gap in either.
#
# With --echo-cancel the microphone's echo of the system sound is cancelled: the system sink's
# monitor taken as both, the microphone side hears nothing but the echo, which goes.
#
# A named endpoint that does not exist fails the start with a line that names it, and leaves no
# file; so does --app, which WASAPI cannot do, and a loopback that Wine cannot give, whose line
# says that loopback = no records a capture endpoint instead. (Endpoints that come and go:
# device_changes.sh.)
#
# Needs the private sound server (tools/with-sound-server.sh); skips (77) without it.
set -euo pipefail
source "$(dirname "$0")/common.sh"
need_sound_server
rec=$1

system_endpoint="Monitor of Corvexa_system_sound"
mic_endpoint="Monitor of Corvexa_microphone"

# Plays a tone into a sink for as long as the test runs, and waits until the server has the
# stream, so that the recording starts on sound.
play() {
  local sink=$1 frequency=$2
  ffmpeg -loglevel error -f lavfi -i "sine=f=$frequency:d=60" -ac 2 -ar 48000 \
    -c:a pcm_s16le "$work/tone-$sink.wav"
  paplay -d "$sink" "$work/tone-$sink.wav" &
  players+=($!)
}
streams() { pactl list short sink-inputs | wc -l; }
play "$CORVEXA_SYSTEM_SINK" 440
play "$CORVEXA_MIC_SINK" 1000
for _ in $(seq 100); do
  [ "$(streams)" -ge 2 ] && break
  sleep 0.1
done
if [ "$(streams)" -lt 2 ]; then
  echo "FAIL paplay's streams did not reach the server"
  exit 1
fi

record() {
  PELMORA_BACKEND=wasapi PELMORA_OPTION=3 PELMORA_LOOPBACK=${LOOPBACK:-no} PELMORA_SINK="$1" \
    PELMORA_SOURCE="$2" "$here/tools/wine-run.sh" "$rec" -y "${@:3}"
}
# Peak level in dB of one channel after a band-pass around a frequency.
level() {
  ffmpeg -hide_banner -nostats -i "$1" -af "pan=mono|c0=$2,bandpass=f=$3:w=50,volumedetect" \
    -f null - 2>&1 | sed -n 's/.*max_volume: \(-\?[0-9.]*\) dB/\1/p'
}
# Stretches of 20 ms or more below -40 dB in one channel.
gaps() {
  ffmpeg -hide_banner -nostats -i "$1" -af "pan=mono|c0=$2,silencedetect=n=-40dB:d=0.02" \
    -f null - 2>&1 | grep -c 'silence_start' || true
}
between() { awk -v x="${1:--999}" -v lo="$2" -v hi="$3" 'BEGIN {exit !(x > lo && x < hi)}'; }

failed=0
fail() {
  echo "FAIL $*"
  failed=1
}

# ---- Both endpoints, option 3 ----
out=$work/both.wav
if ! record "$system_endpoint" "$mic_endpoint" -d 3 -o "$(winpath "$out")" >"$work/both.log" 2>&1; then
  cat "$work/both.log"
  fail "the recording of both endpoints failed"
else
  got=$(ffprobe -v error -select_streams a:0 -show_entries stream=channels -of csv=p=0 "$out")
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$out")
  left=$(level "$out" FL 440) left_other=$(level "$out" FL 1000)
  right=$(level "$out" FR 1000) right_other=$(level "$out" FR 440)
  left_gaps=$(gaps "$out" FL) right_gaps=$(gaps "$out" FR)
  summary="$got channels, $duration s; left 440 Hz $left dB (1 kHz $left_other dB), right 1 kHz"
  summary+=" $right dB (440 Hz $right_other dB); gaps $left_gaps left, $right_gaps right"
  # The input tones peak at -18 dBFS; each source is folded to mono on its side.
  if [ "$got" != 2 ] || ! between "$duration" 2.9 3.2 || ! between "$left" -25 -15 ||
     ! between "$right" -25 -15 || ! between "$left_other" -999 $((${left%.*} - 25)) ||
     ! between "$right_other" -999 $((${right%.*} - 25)) || [ "$left_gaps" != 0 ] ||
     [ "$right_gaps" != 0 ]; then
    fail "both endpoints: $summary"
  else
    echo "ok   both endpoints: $summary"
  fi
fi

# ---- The echo cancelled: the system sound taken as the microphone too ----
out=$work/echo.wav
# One endpoint taken twice runs on one clock: no drift to correct, and the corrector's backlog
# would only delay the microphone side of a steady tone, whose flat envelope gives the
# canceller's delay estimate nothing to find.
if ! PELMORA_DRIFT_CORRECTION=off record "$system_endpoint" "$system_endpoint" --echo-cancel -d 6 \
  -o "$(winpath "$out")" \
  >"$work/echo.log" 2>&1; then
  cat "$work/echo.log"
  fail "the recording with the echo cancelled failed"
else
  # After the canceller has converged: the last 2 s.
  ffmpeg -loglevel error -y -ss 4 -i "$out" "$work/echo-end.wav"
  far=$(level "$work/echo-end.wav" FL 440) near=$(level "$work/echo-end.wav" FR 440)
  if ! between "$far" -25 -15 || ! between "$near" -999 $((${far%.*} - 20)); then
    fail "echo cancelled: system sound $far dB, its echo on the microphone side $near dB"
  else
    echo "ok   echo cancelled: system sound $far dB, its echo on the microphone side $near dB"
  fi
fi

# ---- What cannot start: a line that says why, exit 3, no file ----
# arguments for record (sink, source, options), the words the line must hold
refusals=(
  "No such endpoint|$mic_endpoint||No such endpoint"
  "$system_endpoint|$mic_endpoint|--app paplay|not available with WASAPI"
  "Corvexa_system_sound|$mic_endpoint||loopback = no records a capture endpoint|yes"
)
for entry in "${refusals[@]}"; do
  IFS='|' read -r sink source extra words loopback <<<"$entry"
  out=$work/refused.wav
  set +e
  # shellcheck disable=SC2086
  LOOPBACK=${loopback:-no} record "$sink" "$source" $extra -d 1 -o "$(winpath "$out")" \
    >"$work/refused.log" 2>&1
  status=$?
  set -e
  if [ "$status" != 3 ] || ! grep -qF "$words" "$work/refused.log" || [ -e "$out" ]; then
    cat "$work/refused.log"
    fail "${extra:-$sink}: exit $status (3 wanted), a line with \"$words\", no file"
  else
    echo "ok   ${extra:-$sink}: exit 3, $(grep -m1 -F "$words" "$work/refused.log")"
  fi
done

exit $failed
