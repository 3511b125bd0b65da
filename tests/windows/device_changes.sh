#!/usr/bin/env bash
# What Wine's audio driver does when devices change under a WASAPI recording: a null sink whose
# monitor is recorded is unloaded, and the server's default source changes while the default
# capture endpoint is recorded. Wine tells its clients of neither (the sound server moves Wine's
# stream to another source, and Wine's endpoints keep their defaults), so what the recording can
# show is that it goes on whole: exit 0, a file of the full duration, no line of a loss.
#
# Needs the private sound server (tools/with-sound-server.sh); skips (77) without it.
set -euo pipefail
source "$(dirname "$0")/common.sh"
need_sound_server
rec=$1
module=""
cleanup() {
  if [ -n "$module" ]; then pactl unload-module "$module" 2>/dev/null || true; fi
  pactl set-default-source "$CORVEXA_MIC_SINK.monitor" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failed=0
# Records 3 s with the given settings (environment assignments) while change runs after 1 s.
check() {
  local name=$1 change=$2
  shift 2
  local out=$work/$name.wav
  (
    sleep 1
    eval "$change"
  ) &
  local changer=$!
  set +e
  env PELMORA_BACKEND=wasapi "$@" "$here/tools/wine-run.sh" "$rec" -y -d 3 \
    -o "$(winpath "$out")" >"$work/$name.log" 2>&1
  local status=$?
  set -e
  wait "$changer" || true
  local duration
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$out" 2>/dev/null || true)
  if [ "$status" != 0 ] || ! awk -v d="${duration:-0}" 'BEGIN {exit !(d > 2.9 && d < 3.1)}' ||
     grep -q "capture ended" "$work/$name.log"; then
    cat "$work/$name.log"
    echo "FAIL $name: exit $status, ${duration:-no} s"
    failed=1
  else
    echo "ok   $name: exit 0, $duration s$(grep -m1 -o 'pelmora: .*' "$work/$name.log" | sed 's/^/; /')"
  fi
}

module=$(pactl load-module module-null-sink sink_name=corvexa_vanishing rate=48000 \
  sink_properties=device.description=Corvexa_vanishing)
sleep 0.5
check unloaded "pactl unload-module $module; module=''" PELMORA_OPTION=1 PELMORA_LOOPBACK=no \
  "PELMORA_SINK=Monitor of Corvexa_vanishing"
check default-changed "pactl set-default-source $CORVEXA_SYSTEM_SINK.monitor" PELMORA_OPTION=2
exit $failed
