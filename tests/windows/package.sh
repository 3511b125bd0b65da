#!/usr/bin/env bash
# The package of tools/build-windows.sh --package, unpacked into a folder whose name is not
# ASCII: its corvexa-rec.exe records there, a C host built from its headers and import libraries
# records with its DLLs, the binaries carry their versions and are stripped with their debug
# information apart and linked back, and the licences are inside.
set -euo pipefail
source "$(dirname "$0")/common.sh"
zip=$1
version=$2
if [ ! -f "$zip" ]; then
  echo "no package: build it with tools/build-windows.sh --package"
  exit 77
fi
triplet=x86_64-w64-mingw32
failed=0
fail() {
  echo "FAIL $*"
  failed=1
}
folder="$work/Paket Grüße 録音"
mkdir -p "$folder"
unzip -q "$zip" -d "$folder"
pkg="$folder/corvexa-$version-win64"
[ -d "$pkg" ] || { echo "FAIL the package holds no corvexa-$version-win64 folder"; exit 1; }

for entry in README.txt include/corvexa.h include/corvexa_ext.h include/pelmora.h \
  include/tessaline.h csharp/Corvexa.cs lib/libCorvexa.dll.a lib/Corvexa.lib lib/Corvexa.def \
  lib/libPelmora.dll.a lib/Pelmora.lib lib/libTessaline.dll.a lib/Tessaline.lib; do
  [ -f "$pkg/$entry" ] || fail "no $entry"
done
for notice in LICENSE THIRD-PARTY-NOTICES; do
  if [ -f "$here/$notice" ] && ! cmp -s "$here/$notice" "$pkg/$notice.txt"; then
    fail "$notice.txt is not the tree's $notice"
  fi
done

# Each binary: stripped, its debug information apart and named by the binary, and its version.
for file in Corvexa.dll Pelmora.dll Tessaline.dll corvexa-rec.exe; do
  sections=$($triplet-objdump -h "$pkg/bin/$file" | awk '{print $2}')
  debug_sections=$($triplet-objdump -h "$pkg/debug/$file.debug" 2>/dev/null | awk '{print $2}')
  rm -f "$work/link"
  $triplet-objcopy --dump-section .gnu_debuglink="$work/link" "$pkg/bin/$file" "$work/copy" 2>/dev/null || true
  link=$(tr -d '\0' <"$work/link" 2>/dev/null | head -c $((${#file} + 6)) || true)
  texts=$(strings -el "$pkg/bin/$file")
  if grep -q '^\.debug_info$' <<<"$sections"; then
    fail "$file still holds its debug information"
  elif ! grep -q '^\.debug_info$' <<<"$debug_sections"; then
    fail "debug/$file.debug holds no debug information"
  elif [[ "$link" != "$file.debug"* ]]; then
    fail "$file does not name $file.debug (it names \"$link\")"
  elif ! grep -qx Corvexa <<<"$texts" || ! grep -qx "$version" <<<"$texts" ||
    ! grep -qx "$file" <<<"$texts"; then
    fail "$file carries no version resource of Corvexa $version"
  else
    echo "ok   $file: stripped, debug/$file.debug linked, version $version"
  fi
done

ffmpeg -loglevel error -f lavfi -i "sine=f=440:d=2" -ac 2 -ar 48000 -c:a pcm_s16le "$folder/in.wav"
# Two seconds of the input, decoded back.
recorded() {
  local duration
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$1" 2>/dev/null || true)
  awk -v d="${duration:-0}" 'BEGIN {exit !(d > 1.9 && d < 2.2)}'
}
w=$(winpath "$folder")
# Its arguments name the folder in Japanese and German: they reach the program wide.
if ! "$here/tools/wine-run.sh" "$pkg/bin/corvexa-rec.exe" -y --file "$w\\in.wav" --pace fast \
  --background "$w\\in.wav" -o "$w\\rec.mp3" >"$work/rec.log" 2>&1; then
  cat "$work/rec.log"
  fail "the package's corvexa-rec.exe failed in $folder"
elif ! recorded "$folder/rec.mp3"; then
  fail "the package's corvexa-rec.exe recorded no 2 s"
else
  echo "ok   the package's corvexa-rec.exe recorded in $folder"
fi

# A C host built from the package alone, beside its DLLs. It takes its paths in the ANSI code
# page, which holds no Japanese: its own files lie in the work folder.
$triplet-gcc -Wall -Wextra -Werror "$here/tests/windows/record_host.c" \
  "$here/tests/windows/file_host.c" -I"$pkg/include" \
  -L"$pkg/lib" -lCorvexa -lPelmora -o "$pkg/bin/host.exe"
cp "$folder/in.wav" "$work/in.wav"
if ! "$here/tools/wine-run.sh" "$pkg/bin/host.exe" "$(winpath "$work/in.wav")" \
  "$(winpath "$work/host.m4a")" >"$work/host.log" 2>&1; then
  cat "$work/host.log"
  fail "a host linked with the package's import libraries failed"
elif ! recorded "$work/host.m4a"; then
  fail "a host linked with the package's import libraries recorded no 2 s"
else
  echo "ok   a host built from the package's headers and import libraries recorded"
fi
exit $failed
