#!/usr/bin/env bash
# The file job: corvexa-rec records a WAV read at --pace fast (as fast as the encoder takes it)
# to MP3 at 128 kbit/s, beside the ffmpeg command encoding the same WAV with libmp3lame at
# 128 kbit/s. Both run in one run, in interleaved rounds (the order alternates every round, so a
# busy moment of the machine weighs on both). Prints, as "name: value" lines, the median CPU time
# (user + system of the child, from getrusage through /usr/bin/time) and the median peak RSS of
# each, checks that each output decodes to exactly the input's length (the file was recorded
# whole) and to the same samples as ffmpeg's, and prints the ratios last.
# Targets: CPU time corvexa-rec / ffmpeg at most 1.00; peak RSS below ffmpeg's.
#
# The input is made at run time (a gliding tone over soft pink noise, 48 kHz stereo 16-bit) in
# the build folder, 10 minutes long; --two-hours makes it 2 hours long (about 1.4 GB and a few
# minutes of CPU per program; one round unless --rounds says otherwise). Not run in CI.
#
# Usage: tools/bench-file-job.sh [--two-hours] [--rounds N] [--keep] [build folder]
#   build folder: default build/release, configured and built (corvexa-rec) if needed
#   --keep: leave the WAV and the outputs in <build folder>/file-job.* for a later look
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=10 rounds="" keep=0 build=build/release
while [ $# -gt 0 ]; do
  case $1 in
    --two-hours) minutes=120 ;;
    --rounds) rounds=$2; shift ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "bench-file-job: unknown option $1" >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
if [ -z "$rounds" ]; then
  if [ "$minutes" -eq 10 ]; then rounds=5; else rounds=1; fi
fi
for tool in ffmpeg ffprobe /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench-file-job: $tool is missing" >&2; exit 1; }
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEXA_BUILD_TESTS=OFF \
    -DCORVEXA_BUILD_BENCHMARKS=OFF >/dev/null
fi
cmake --build "$build" --target corvexa-rec -j"${JOBS:-4}" >/dev/null
recorder="$(cd "$build" && pwd)/src/corvexa-rec/corvexa-rec"

work=$(mktemp -d "$build/file-job.XXXXXX")
if [ "$keep" -eq 0 ]; then
  trap 'rm -rf "$work"' EXIT
else
  echo "bench-file-job: the WAV and the outputs stay in $work" >&2
fi
seconds=$((minutes * 60))
input="$work/input-${minutes}min.wav"
ffmpeg -nostdin -loglevel error -y \
  -f lavfi -i "aevalsrc=0.3*sin(2*PI*(330+110*sin(2*PI*0.05*t))*t)|0.3*sin(2*PI*(440+55*sin(2*PI*0.07*t))*t):s=48000:d=$seconds" \
  -f lavfi -i "anoisesrc=d=$seconds:c=pink:a=0.04:r=48000" \
  -filter_complex "[1]aformat=channel_layouts=stereo[n];[0][n]amix=inputs=2:normalize=0" \
  -ac 2 -ar 48000 -c:a pcm_s16le "$input"
input_frames=$(ffprobe -v error -select_streams a:0 -show_entries stream=duration_ts \
  -of default=nw=1:nk=1 "$input")

# Runs a command with its output thrown away; appends "cpu_seconds peak_rss_kib wall_seconds
# voluntary_switches" to the file $1.
measure() {
  local into=$1 log="$work/time.txt"
  shift
  if ! /usr/bin/time -o "$log" -f '%U %S %M %e %w' "$@" >/dev/null 2>"$work/stderr.txt"; then
    echo "bench-file-job: failed: $*" >&2
    cat "$work/stderr.txt" >&2
    exit 1
  fi
  awk '{ printf "%.2f %d %.2f %d\n", $1 + $2, $3, $4, $5 }' "$log" >>"$into"
}
run_recorder() {
  measure "$work/recorder.runs" "$recorder" --file "$input" --pace fast -o "$work/recorder.mp3" -y
}
run_ffmpeg() {
  measure "$work/ffmpeg.runs" ffmpeg -nostdin -loglevel error -y -i "$input" -c:a libmp3lame \
    -b:a 128k "$work/ffmpeg.mp3"
}

rm -f "$work/recorder.runs" "$work/ffmpeg.runs"
for ((round = 1; round <= rounds; ++round)); do
  if ((round % 2)); then run_recorder; run_ffmpeg; else run_ffmpeg; run_recorder; fi
  echo "round $round: corvexa-rec $(tail -1 "$work/recorder.runs" | cut -d' ' -f1) s," \
    "ffmpeg $(tail -1 "$work/ffmpeg.runs" | cut -d' ' -f1) s CPU" >&2
done

# "frames md5" of the decoded samples of an output (16-bit stereo at 48 kHz).
decode() {
  ffmpeg -nostdin -v error -i "$1" -f s16le -ac 2 -ar 48000 - | python3 -c '
import hashlib, sys
digest, size = hashlib.md5(), 0
while block := sys.stdin.buffer.read(1 << 20):
    digest.update(block)
    size += len(block)
print(size // 4, digest.hexdigest())'
}
read -r recorder_frames recorder_md5 < <(decode "$work/recorder.mp3")
read -r ffmpeg_frames ffmpeg_md5 < <(decode "$work/ffmpeg.mp3")
length() { awk -v n="$1" 'BEGIN { s = n / 48000; printf "%d:%02d:%06.3f", s / 3600, s % 3600 / 60, s - int(s / 60) * 60 }'; }
same=no
[ "$recorder_md5" = "$ffmpeg_md5" ] && same=yes
whole=no
[ "$recorder_frames" = "$input_frames" ] && whole=yes

python3 - "$work/recorder.runs" "$work/ffmpeg.runs" "$rounds" <<PY
import statistics, sys
def load(path):
    rows = [list(map(float, line.split())) for line in open(path)]
    return [statistics.median(column) for column in zip(*rows)], rows
(rc, rr, rw, rv), rec_rows = load(sys.argv[1])
(fc, fr, fw, fv), ff_rows = load(sys.argv[2])
runs = lambda rows: ", ".join(f"{row[0]:.2f}" for row in rows)
print(f"job: $minutes min 48 kHz stereo WAV to mp3 128 kbit/s, {sys.argv[3]} interleaved rounds, medians")
print(f"corvexa-rec cpu s: {rc:.2f}  (rounds: {runs(rec_rows)})")
print(f"ffmpeg cpu s: {fc:.2f}  (rounds: {runs(ff_rows)})")
print(f"corvexa-rec wall s: {rw:.2f}")
print(f"ffmpeg wall s: {fw:.2f}")
print(f"corvexa-rec peak rss MiB: {rr / 1024:.1f}")
print(f"ffmpeg peak rss MiB: {fr / 1024:.1f}")
print(f"corvexa-rec voluntary context switches: {rv:.0f}")
print(f"ffmpeg voluntary context switches: {fv:.0f}")
print("input length: $(length "$input_frames") ($input_frames frames)")
print("corvexa-rec output length: $(length "$recorder_frames") ($recorder_frames frames)")
print("ffmpeg output length: $(length "$ffmpeg_frames") ($ffmpeg_frames frames)")
print("corvexa-rec recorded the file whole: $whole")
print("corvexa-rec decodes to the same samples as ffmpeg: $same")
paired = sorted(r[0] / f[0] for r, f in zip(rec_rows, ff_rows))
print(f"ratio cpu corvexa-rec/ffmpeg within a round: {paired[0]:.3f} to {paired[-1]:.3f}")
print(f"ratio cpu corvexa-rec/ffmpeg: {rc / fc:.3f}  (median of each; target at most 1.00)")
print(f"ratio peak rss corvexa-rec/ffmpeg: {rr / fr:.3f}  (target below 1.00)")
PY
[ "$whole" = yes ]
