#!/usr/bin/env bash
# The file backend under Wine takes only a file as its input: a folder, a pipe or a device
# refuses the start with a line that names the input and what it is (the start would otherwise
# hang on a pipe without a writer), exit 3, and no output file. A real file records.
set -euo pipefail
source "$(dirname "$0")/common.sh"
rec=$1
mkdir "$work/folder"
ffmpeg -loglevel error -f lavfi -i "sine=f=440:d=1" -ac 2 -ar 48000 -c:a pcm_s16le "$work/in.wav"

failed=0
# input, what the line must call it ("" for an input that records)
cases=("$(winpath "$work/folder")|a folder" '\\.\pipe\corvexa-nothing|a pipe' '\\.\COM7|a device'
       "$(winpath "$work/in.wav")|")
for entry in "${cases[@]}"; do
  input=${entry%|*} kind=${entry##*|}
  out=$work/out.wav
  rm -f "$out"
  set +e
  PELMORA_BACKEND=file PELMORA_FILE=$input PELMORA_PACE=fast "$here/tools/wine-run.sh" "$rec" -y \
    -o "$(winpath "$out")" >"$work/log" 2>&1
  status=$?
  set -e
  if [ -z "$kind" ]; then
    if [ "$status" = 0 ] && [ -s "$out" ]; then
      echo "ok   $input records"
    else
      cat "$work/log"
      echo "FAIL $input: exit $status, a file wanted"
      failed=1
    fi
  elif [ "$status" = 3 ] && grep -qF "file $input is $kind: the file backend reads a regular file" \
         "$work/log" && [ ! -e "$out" ] && [ ! -e "$out.part" ]; then
    echo "ok   $input: exit 3, $kind"
  else
    cat "$work/log"
    echo "FAIL $input: exit $status (3 wanted), a line calling it $kind, no file"
    failed=1
  fi
done
exit $failed
