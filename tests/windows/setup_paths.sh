#!/usr/bin/env bash
# A Windows host sets the capture up itself (wide variables, the engine's setting call, over its
# Pelmora.ini, whose faulty lines are refused and shown escaped), learns why a start failed, and
# records to and from folders outside ASCII: CP1252 paths ("Grüße") in
# a host of the ANSI code page, Japanese paths in a host whose manifest makes it UTF-8, with the
# log file in a temporary folder outside the code page.
set -euo pipefail
source "$(dirname "$0")/common.sh"
host=$1
utf8_host=$2
run() { "$here/tools/wine-run.sh" "$@"; }
switch='HKLM\SOFTWARE\NORVALE\Debug'
trap 'run reg delete "$switch" /v wind /f >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL $*"
  failed=1
}
# The level in dB of a tone of the given frequency in a file, after a narrow band-pass.
tone() {
  ffmpeg -hide_banner -nostats -i "$1" -af "bandpass=f=$2:w=50,volumedetect" -f null - 2>&1 |
    sed -n 's/.*max_volume: \(-\?[0-9.]*\) dB/\1/p'
}
# file, whether the background must be there: 2 s of the input's 440 Hz (and the background's
# 1000 Hz).
check() {
  local file=$1 with_background=$2 duration t440 t1000
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$file" 2>/dev/null || true)
  t440=$(tone "$file" 440)
  t1000=$(tone "$file" 1000)
  if ! awk -v d="${duration:-0}" -v a="${t440:--99}" -v b="${t1000:--99}" -v bg="$with_background" \
    'BEGIN {exit !(d > 1.9 && d < 2.2 && a > -30 && (bg ? b > -30 : b < -40))}'; then
    fail "$file: ${duration:-no} s, 440 Hz at ${t440:-none} dB, 1000 Hz at ${t1000:-none} dB"
    return
  fi
  echo "ok   ${file#"$work"/}: $duration s, 440 Hz at $t440 dB, 1000 Hz at $t1000 dB"
}

ffmpeg -loglevel error -f lavfi -i "sine=f=440:d=2" -ac 2 -ar 48000 -c:a pcm_s16le "$work/in.wav"
ffmpeg -loglevel error -f lavfi -i "sine=f=1000:d=1" -ac 2 -ar 48000 -c:a pcm_s16le "$work/bg.wav"

# CP1252: the host's narrow strings are the code page's, variables set wide.
latin="$work/Grüße"
mkdir -p "$latin"
cp "$work/in.wav" "$work/bg.wav" "$latin/"
w=$(winpath "$latin")
if run "$host" variables "$w\\in.wav" "$w\\out.mp3" "$w\\bg.wav"; then
  check "$latin/out.mp3" 1
else
  fail "variables: the host failed in $latin"
fi
if run "$host" calls "$w\\in.wav" "$w\\out.wav"; then
  check "$latin/out.wav" 0
else
  fail "calls: the host failed in $latin"
fi

# UTF-8 through the manifest: a Japanese folder, both ways.
japanese="$work/録音テスト"
mkdir -p "$japanese"
cp "$work/in.wav" "$work/bg.wav" "$japanese/"
w=$(winpath "$japanese")
if run "$utf8_host" calls "$w\\in.wav" "$w\\出力.m4a" "$w\\bg.wav"; then
  check "$japanese/出力.m4a" 1
else
  fail "utf8: the host failed in $japanese"
fi

# Pelmora.ini beside the host: the setting calls win over it; a line with a NUL byte is refused
# by its number, and a key of terminal escapes is shown escaped, never raw.
beside="$work/beside"
mkdir -p "$beside"
cp "$host" "$(dirname "$host")"/{Corvexa,Pelmora,Tessaline}.dll "$work/in.wav" "$beside/"
bw=$(winpath "$beside")
printf '[capture]\nbackend = wasapi\nfile = absent.wav\n' >"$beside/Pelmora.ini"
if run "$beside/$(basename "$host")" calls "$bw\\in.wav" "$bw\\over.wav" >"$work/over.log" 2>&1; then
  check "$beside/over.wav" 0
else
  fail "the setting calls did not win over Pelmora.ini: $(cat "$work/over.log")"
fi
# the file's bytes, what the reason must hold
files=(
  '[capture]\noption = 3\nsink = out\0side\n|Pelmora.ini line 3: a NUL byte in the line'
  '[capture]\n\033]0;x\007 = 1\n|unknown key "\x1B]0;x\x07"'
)
for entry in "${files[@]}"; do
  IFS='|' read -r bytes words <<<"$entry"
  # shellcheck disable=SC2059
  printf "$bytes" >"$beside/Pelmora.ini"
  set +e
  said=$(run "$beside/$(basename "$host")" calls "$bw\\in.wav" "$bw\\refused.wav" 2>/dev/null)
  status=$?
  set -e
  if [ "$status" != 1 ] || ! grep -qF "$words" <<<"$said" || grep -q $'\033' <<<"$said"; then
    fail "Pelmora.ini with $bytes: exit $status, said $(cat -v <<<"$said")"
  else
    echo "ok   Pelmora.ini with $bytes: $(sed -n 's/^reason: //p' <<<"$said" | tr -d '\r')"
  fi
done

# A start that fails says why, and the capture library's reason is in the diagnostic log, in a
# temporary folder outside the code page.
temp="$work/一時"
mkdir -p "$temp"
run reg add "$switch" /v wind /t REG_DWORD /d 1 /f >/dev/null
set +e
said=$(SETUP_HOST_TEMP=$(winpath "$temp") run "$host" calls "$(winpath "$latin")\\absent.wav" \
  "$(winpath "$latin")\\never.mp3" 2>"$work/stderr")
status=$?
set -e
run reg delete "$switch" /v wind /f >/dev/null
reason=$(sed -n 's/^reason: //p' <<<"$said" | tr -d '\r')
if [ "$status" != 1 ] || [[ "$reason" != "pelmora: "*"absent.wav"* ]]; then
  fail "a missing input: exit $status, reason \"$reason\""
elif ! grep -qF "$reason" "$work/stderr"; then
  fail "the reason is not the line on standard error: $(cat "$work/stderr")"
elif ! tr -d '\r' <"$temp/Corvexa.log" 2>/dev/null | grep -qF "  $reason"; then
  fail "the reason is not in $temp/Corvexa.log"
elif [ -e "$latin/never.mp3" ]; then
  fail "a failed start left $latin/never.mp3"
else
  echo "ok   a missing input: \"$reason\", in the log of ${temp#"$work"/}"
fi
exit $failed
