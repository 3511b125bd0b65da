#!/usr/bin/env bash
# Records a generated signal through the Windows DLLs under Wine into every format, and decodes
# each file back on the Linux side with FFmpeg: the format, the channels and the length must be
# what was recorded, and the 440 Hz tone must still be there.
set -euo pipefail
source "$(dirname "$0")/common.sh"
host=$1
ffmpeg -loglevel error -f lavfi -i "sine=f=440:d=2" -ac 2 -ar 48000 -c:a pcm_s16le "$work/in.wav"
failed=0
# extension, codec ("" for the container's default), the codec FFmpeg must find
for entry in "mp3::mp3" "m4a::aac" "aac::aac" "ogg::vorbis" "ogg:opus:opus" "ogg:flac:flac" \
             "opus::opus" "flac::flac" "wav::pcm_s16le"; do
  IFS=: read -r extension codec want <<<"$entry"
  out="$work/out-${codec:-default}.$extension"
  if ! "$here/tools/wine-run.sh" "$host" "$work/in.wav" "$out" $codec; then
    echo "FAIL $extension $codec: the host failed"
    failed=1
    continue
  fi
  got=$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,channels \
    -of csv=p=0 "$out")
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$out")
  # The level of the tone after a 440 Hz band-pass: near that of the input (-18 dBFS peak).
  level=$(ffmpeg -hide_banner -nostats -i "$out" -af "bandpass=f=440:w=50,volumedetect" -f null - 2>&1 |
    sed -n 's/.*max_volume: \(-\?[0-9.]*\) dB/\1/p')
  if [[ "$got" != "$want,2" ]] || ! awk -v d="$duration" 'BEGIN {exit !(d > 1.9 && d < 2.2)}' ||
     ! awk -v l="${level:--99}" 'BEGIN {exit !(l > -24 && l < -12)}'; then
    echo "FAIL $extension $codec: $got, $duration s, tone at ${level:-none} dB"
    failed=1
  else
    echo "ok   $extension ${codec:-(default)}: $got, $duration s, tone at $level dB"
  fi
done
exit $failed
