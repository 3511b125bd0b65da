#!/usr/bin/env bash
# Builds the README's host example against an installed tree by each build command the README
# shows for it (pkg-config, CMake), each in a folder of its own, and runs it there on the file
# source. Each program must find the installed libraries by itself (no LD_LIBRARY_PATH, no
# ldconfig), say that it recorded, and leave a whole recording of the signal in its folder; with
# no sound server to reach it must fail with a message.
#
# Usage: host_example.sh <installed prefix> <README.md> <C compiler> [compiler and linker flags...]
set -euo pipefail
source "$(dirname "$0")/readme.sh"
prefix=$(realpath "$1") readme=$2
compiler=$(command -v "$3") || fail "no compiler $3"
shift 3
flags=("$@")
section="Using the engine from a host"

work=$(mktemp -d "${TMPDIR:-/tmp}/corvexa-host.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The README's commands run as written; "cc" and CMake's compiler get the flags of this build
# (a sanitizer build needs its runtime in the host too).
mkdir "$work/bin"
quoted_flags=""
[ ${#flags[@]} -eq 0 ] || quoted_flags=$(printf '%q ' "${flags[@]}")
printf '#!/bin/sh\nexec %q %s"$@"\n' "$compiler" "$quoted_flags" >"$work/bin/cc"
chmod +x "$work/bin/cc"
export PATH="$work/bin:$PATH" CC="$work/bin/cc" CFLAGS="" LDFLAGS=""
pc_file=$(find "$prefix" -name corvexa.pc -print -quit)
[ -n "$pc_file" ] || fail "no corvexa.pc under $prefix"
export PKG_CONFIG_PATH=${pc_file%/*} CMAKE_PREFIX_PATH=$prefix
unset LD_LIBRARY_PATH

# Eight seconds of a 440 Hz tone, read at the real pace: the example records five.
ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=8" -ac 2 \
  -c:a pcm_s16le "$work/signal.wav"
export PELMORA_BACKEND=file PELMORA_FILE="$work/signal.wav" PELMORA_PACE=realtime
export TESSALINE_TRACE=1 CORVEXA_TRACE=stderr

# Every library the program loads from this project comes from the installed tree.
check_libraries() {
  local program=$1 listing library path
  listing=$(ldd "$program")
  if grep -q "not found" <<<"$listing"; then fail "$program: $listing"; fi
  for library in libcorvexa libpelmora libtessaline; do
    path=$(awk -v name="$library.so" 'index($1, name) == 1 { print $3 }' <<<"$listing")
    [ -n "$path" ] || fail "$program does not load $library"
    case "$(realpath "$path")" in
      "$prefix"/*) ;;
      *) fail "$program loads $library from $path, outside $prefix" ;;
    esac
  done
}

# The recording decodes whole, lasts more than a second and holds the tone, not silence.
check_recording() {
  local file=$1 seconds peak
  [ -s "$file" ] || fail "no recording at $file"
  ffmpeg -v error -xerror -i "$file" -f null - || fail "$file does not decode"
  seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$file")
  awk -v s="$seconds" 'BEGIN { exit s > 1.0 ? 0 : 1 }' || fail "$file lasts $seconds s"
  peak=$(ffmpeg -i "$file" -af volumedetect -f null - 2>&1 | awk '/max_volume:/ { print $5 }')
  awk -v p="$peak" 'BEGIN { exit p != "" && p > -30 ? 0 : 1 }' ||
    fail "$file is silent (peak ${peak:-unknown} dB)"
}

commands=$(readme_block_count "$readme" "$section" sh)
[ "$commands" -ge 2 ] || fail "the README shows $commands build commands for the host, not two"
for n in $(seq "$commands"); do
  folder="$work/host$n"
  mkdir "$folder"
  readme_block "$readme" "$section" c 1 >"$folder/talk.c" || fail "no C example in the README"
  readme_block "$readme" "$section" cmake 1 >"$folder/CMakeLists.txt" ||
    fail "no CMakeLists.txt for the example in the README"
  readme_block "$readme" "$section" sh "$n" >"$folder/commands.sh"
  echo "== $(head -n1 "$folder/commands.sh")"
  status=0
  (cd "$folder" && bash -euo pipefail commands.sh) >"$folder/output.txt" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || ! grep -q "^recorded talk.mp3" "$folder/output.txt"; then
    cat "$folder/output.txt"
    fail "the README's commands exited with $status, or the example did not say it recorded"
  fi
  check_recording "$folder/talk.mp3"
  program=$(find "$folder" -type f -name talk -perm -u+x -print -quit)
  [ -n "$program" ] || fail "no program built"
  check_libraries "$program"
  echo "$program: recorded the signal, with the libraries of $prefix"
done

# No sound server: Start fails, and the example says so.
echo "== with no sound server"
status=0
(cd "$work" && PELMORA_BACKEND=pulse PULSE_SERVER="unix:$work/no-server" "$program" 1) \
  >"$work/refused.txt" 2>&1 || status=$?
[ "$status" -eq 1 ] || { cat "$work/refused.txt"; fail "exited with $status, not 1"; }
grep -q "^talk: cannot record into talk.mp3" "$work/refused.txt" ||
  { cat "$work/refused.txt"; fail "no message for the failed start"; }
echo "the README's host example builds both ways, records and explains a failed start"
