#!/usr/bin/env bash
# Lists the audio endpoints through WASAPI under Wine: corvexa-rec.exe --list-devices names the
# sound server's two null sinks as render endpoints (sinks) and their monitors as capture
# endpoints (sources), by their friendly names, each list with one default; and a listed name is
# taken by --mic as it is printed. --list-apps, which WASAPI cannot answer, fails saying so.
#
# Needs the private sound server (tools/with-sound-server.sh); skips (77) without it.
set -euo pipefail
source "$(dirname "$0")/common.sh"
need_sound_server
rec=$1

failed=0
fail() {
  echo "FAIL $*"
  failed=1
}

set +e
"$here/tools/wine-run.sh" "$rec" --list-devices >"$work/list.raw" 2>"$work/list.err"
status=$?
set -e
# The console's line ends are CR LF.
tr -d '\r' <"$work/list.raw" >"$work/list.txt"
if [ "$status" != 0 ]; then
  cat "$work/list.txt" "$work/list.err"
  fail "--list-devices: exit $status"
  exit 1
fi
echo "--- listed:"
cat "$work/list.txt"

# The lines of one section: sinks (the --sink lines) or sources (the --mic lines).
section() { grep -E "^  --$1 " "$work/list.txt" || true; }
sinks=$(section sink)
sources=$(section "mic ")

# Each null sink is a render endpoint, each monitor a capture endpoint; no sink is a source.
for name in Corvexa_system_sound Corvexa_microphone; do
  grep -qE "^  --sink $name( |$)" <<<"$sinks" || fail "no render endpoint named $name"
  grep -qE "^  --mic  Monitor of $name( |$)" <<<"$sources" ||
    fail "no capture endpoint named \"Monitor of $name\""
  if grep -qE "^  --mic  $name( |$)" <<<"$sources"; then fail "the sink $name is listed as a source"; fi
done
# The sinks come first, each list marks one default, and a monitor is not marked as such: the
# loopback of a render endpoint is no endpoint of its own.
sink_line=$(grep -n -m1 '^  --sink ' "$work/list.txt" | cut -d: -f1)
mic_line=$(grep -n -m1 '^  --mic ' "$work/list.txt" | cut -d: -f1)
[ "${sink_line:-0}" -lt "${mic_line:-0}" ] || fail "the sinks do not come before the sources"
for list in sinks sources; do
  defaults=$(grep -c '\[default\]$' <<<"${!list}" || true)
  [ "$defaults" = 1 ] || fail "$list: $defaults defaults marked (1 wanted)"
done
if grep -q 'monitor\]$' "$work/list.txt"; then fail "a capture endpoint is marked as a monitor"; fi
[ "$failed" = 0 ] && echo "ok   the endpoints of both null sinks, sinks first, one default each"

# A listed name records as printed.
name=$(grep -m1 -o 'Monitor of Corvexa_microphone' <<<"$sources" || true)
out=$work/listed.wav
if [ -n "$name" ]; then
  if PELMORA_BACKEND=wasapi "$here/tools/wine-run.sh" "$rec" -y --capture 2 --mic "$name" -d 1 \
       -o "$(winpath "$out")" >"$work/record.log" 2>&1 && [ -s "$out" ]; then
    echo "ok   --mic \"$name\" records"
  else
    cat "$work/record.log"
    fail "--mic \"$name\" as listed does not record"
  fi
fi

# What plays cannot be listed by application here: --list-apps says so and fails.
set +e
"$here/tools/wine-run.sh" "$rec" --list-apps >"$work/apps.log" 2>&1
status=$?
set -e
if [ "$status" = 3 ] && grep -q 'not available with WASAPI' "$work/apps.log"; then
  echo "ok   --list-apps: exit 3, $(grep -m1 'not available' "$work/apps.log")"
else
  cat "$work/apps.log"
  fail "--list-apps: exit $status (3 wanted) and a line that WASAPI cannot"
fi

exit $failed
