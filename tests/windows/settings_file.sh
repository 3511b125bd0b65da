#!/usr/bin/env bash
# corvexa-rec.exe under Wine reads its default options from %APPDATA%\corvexa\corvexa-rec.ini
# (XDG_CONFIG_HOME, when set, names the folder instead), the command line winning; a file that
# is wrong refuses to record, naming the file.
set -euo pipefail
source "$(dirname "$0")/common.sh"
rec=$1
wine=$here/tools/wine-run.sh

appdata=$("$wine" cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')
folder=$("$wine" winepath -u "$appdata" 2>/dev/null | tr -d '\r')/corvexa
if [ -z "$appdata" ] || [ ! -d "$(dirname "$folder")" ]; then
  echo "FAIL Wine's %APPDATA% ($appdata) is no folder here"
  exit 1
fi
# The prefix is the build's own, but a file of the user's in it is kept.
mkdir -p "$folder"
[ -e "$folder/corvexa-rec.ini" ] && mv "$folder/corvexa-rec.ini" "$work/kept.ini"
cleanup() {
  rm -f "$folder/corvexa-rec.ini"
  [ -e "$work/kept.ini" ] && mv "$work/kept.ini" "$folder/corvexa-rec.ini"
  rm -rf "$work"
}
trap cleanup EXIT
unset XDG_CONFIG_HOME
ffmpeg -loglevel error -f lavfi -i "sine=f=440:d=1" -ac 2 -ar 48000 "$work/in.wav"
out=$(winpath "$work/out.mp3")

failed=0
# settings in %APPDATA%, XDG_CONFIG_HOME's folder ("" for none), extra options, exit, wanted line
cases=(
  "bitrate = 64k|||0|(mp3 64 kbit/s"
  "bitrate = 64k||-b 160k|0|(mp3 160 kbit/s"
  "bitrate = 64k|bitrate = 96k||0|(mp3 96 kbit/s"
  "no-such-option = 1|||2|settings file $appdata\\corvexa\\corvexa-rec.ini"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r settings xdg extra want line <<<"$entry"
  printf '%s\n' "$settings" >"$folder/corvexa-rec.ini"
  environment=()
  if [ -n "$xdg" ]; then
    mkdir -p "$work/xdg/corvexa"
    printf '%s\n' "$xdg" >"$work/xdg/corvexa/corvexa-rec.ini"
    environment=(XDG_CONFIG_HOME="$(winpath "$work/xdg")")
  fi
  rm -f "$work/out.mp3"
  set +e
  # shellcheck disable=SC2086
  env "${environment[@]}" "$wine" "$rec" -y --file "$(winpath "$work/in.wav")" --pace fast $extra \
    -o "$out" >"$work/log" 2>&1
  status=$?
  set -e
  tr -d '\r' <"$work/log" >"$work/log.txt"
  name="$settings${xdg:+, XDG_CONFIG_HOME: $xdg}${extra:+, $extra}"
  if [ "$status" = "$want" ] && grep -qF "$line" "$work/log.txt" &&
     { [ "$want" = 0 ] || [ ! -e "$work/out.mp3" ]; }; then
    echo "ok   $name: exit $status, $line"
  else
    cat "$work/log.txt"
    echo "FAIL $name: exit $status ($want wanted), a line with \"$line\""
    failed=1
  fi
done
exit $failed
