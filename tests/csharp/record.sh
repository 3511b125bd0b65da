#!/usr/bin/env bash
# Compiles the C# declarations with a test program, runs it on Mono against the engine's shared
# libraries, and decodes what it recorded.
set -euo pipefail
cs=$1
libraries=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Every function of the engine's headers is declared, and nothing else under their names.
headers="$(dirname "$0")/../../include"
declared=$(grep -o 'extern [a-zA-Z]* api[A-Za-z0-9]*(\|extern [a-zA-Z]* pmcEnableVistaStereo(' "$cs" |
  sed 's/.* \([A-Za-z0-9]*\)(/\1/' | sort)
exported=$(cat "$headers/corvexa.h" "$headers/corvexa_ext.h" | grep -v '#define' |
  grep -o 'CORVEXA_API [^(]*(' | sed 's/.*[ *]\([A-Za-z0-9]*\)($/\1/' | sort)
if [ "$declared" != "$exported" ]; then
  echo "the C# declarations differ from the headers:"
  diff <(echo "$exported") <(echo "$declared") || true
  exit 1
fi
mcs -nologo -warnaserror -out:"$work/RecordTest.exe" "$cs" "$(dirname "$0")/RecordTest.cs"
ffmpeg -loglevel error -f lavfi -i "sine=f=440:d=2" -ac 2 -ar 48000 -c:a pcm_s16le "$work/in.wav"
LD_LIBRARY_PATH=$libraries mono "$work/RecordTest.exe" "$work/in.wav" "$work/out.m4a"
got=$(ffprobe -v error -show_entries stream=codec_name,channels:format=duration:format_tags=title \
  -of csv=p=0 "$work/out.m4a" | tr '\n' ' ')
echo "recorded: $got"
# aac, 2 channels, about 2 s, the title set through the declarations.
awk -v g="$got" 'BEGIN {split(g, f, "[, ]+"); exit !(f[1] == "aac" && f[2] == 2 && f[3] > 1.9 && f[3] < 2.2)}'
grep -q 'Grüße' <<<"$got"
