#!/usr/bin/env bash
# Runs the commands of README.md on a copy of the checkout as a fresh clone has it (no build
# folders): the demonstration recording (twice), then the Installation section as written, into a
# staging folder (DESTDIR) instead of the machine, and the host example built with pkg-config and
# with CMake against what it installed. Neither build may print a warning.
#
# Usage: tests/install/readme_commands.sh [checkout]   (default: the checkout holding this script)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/readme.sh"
root=$(cd "${1:-$here/../..}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/corvexa-readme.XXXXXX")
trap 'rm -rf "$work"' EXIT

copy="$work/corvexa"
mkdir "$copy"
if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
  # The tracked files and the new ones not ignored, as they are in the working tree.
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf -) | tar -xf - -C "$copy"
else
  (cd "$root" && tar --exclude='./build*' -cf - .) | tar -xf - -C "$copy"
fi
readme="$copy/README.md"

# A compiler's or CMake's warning in a build's output.
no_warnings() {
  if grep -E "warning:|CMake Warning" "$1"; then fail "$2 printed warnings (above)"; fi
}

echo "== tools/record-demo.sh"
(cd "$copy" && tools/record-demo.sh) >"$work/demo.txt" 2>&1 ||
  { cat "$work/demo.txt"; fail "the demonstration"; }
no_warnings "$work/demo.txt" "the demonstration's build"
demo="$copy/build/demo/corvexa-demo.mp3"
grep -q "demonstration recording: $demo" "$work/demo.txt" ||
  fail "the demonstration did not say where its file is"
ffmpeg -v error -xerror -i "$demo" -f null - || fail "$demo does not decode"
# The 8-second signal is read whole: the decoded samples, the decoder trimming what the encoder
# added, last 8 seconds.
rate=$(ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate -of csv=p=0 "$demo")
bytes=$(ffmpeg -v error -i "$demo" -ac 1 -f s16le - | wc -c)
seconds=$(awk -v b="$bytes" -v r="$rate" 'BEGIN { printf "%.3f", b / 2 / r }')
awk -v s="$seconds" 'BEGIN { exit s > 7.9 && s < 8.1 ? 0 : 1 }' ||
  fail "$demo lasts $seconds s, not 8"
echo "$demo: $seconds s"

# Run again, it replaces its own file; an existing file given as its output is refused, untouched.
echo "== tools/record-demo.sh, again"
before=$(stat -c %i "$demo")
(cd "$copy" && tools/record-demo.sh) >"$work/demo-again.txt" 2>&1 ||
  { cat "$work/demo-again.txt"; fail "the demonstration, run a second time"; }
[ "$(stat -c %i "$demo")" != "$before" ] || fail "the second run did not write a new $demo"
ffmpeg -v error -xerror -i "$demo" -f null - || fail "$demo does not decode after the second run"
taken="$copy/build/demo/taken.mp3"
echo "a file of the user's" >"$taken"
status=0
(cd "$copy" && tools/record-demo.sh build/demo/taken.mp3) >"$work/demo-taken.txt" 2>&1 ||
  status=$?
[ "$status" -ne 0 ] || fail "the demonstration replaced an existing file given as its output"
[ "$(cat "$taken")" = "a file of the user's" ] || fail "the demonstration changed $taken"

echo "== Installation"
readme_block "$readme" Installation sh 1 >"$work/installation.sh" || fail "no Installation commands"
cat "$work/installation.sh"
prefix=$(grep -o -- '--prefix [^ ]*' "$work/installation.sh" | head -n1 | cut -d' ' -f2)
[ -n "$prefix" ] || fail "the Installation commands name no prefix"
stage="$work/stage"
(cd "$copy" && DESTDIR="$stage" bash -euo pipefail "$work/installation.sh") \
  >"$work/install.txt" 2>&1 ||
  { cat "$work/install.txt"; fail "the Installation commands"; }
no_warnings "$work/install.txt" "the Installation build"
[ -e "$stage$prefix/include/corvexa.h" ] || fail "nothing installed under $stage$prefix"

"$here/host_example.sh" "$stage$prefix" "$readme" cc
echo "the README's commands work on a fresh copy"
