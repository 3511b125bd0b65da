#!/usr/bin/env bash
# Runs a command beside a private PulseAudio server of its own, then stops the server whatever
# the command's result, and exits with the command's status.
#
# The server has two null sinks: corvexa_system, whose monitor stands for the system sound, and
# corvexa_mic, whose monitor stands for the microphone. It listens on a socket in a temporary
# folder and needs no D-Bus session; it runs as root too (CI) and as a normal user.
#
# Exported to the command:
#   PULSE_SERVER             the server's socket, for every libpulse client
#   CORVEXA_SOUND_SERVER=1   tests that need a server fail when it is unreachable, and skip
#                            when this is not set
#   CORVEXA_SYSTEM_SINK, CORVEXA_MIC_SINK   the two sinks' names
#
# Usage: tools/with-sound-server.sh <command> [arguments...]
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 <command> [arguments...]" >&2
  exit 2
fi
if ! command -v pulseaudio >/dev/null || ! command -v pactl >/dev/null; then
  echo "with-sound-server: pulseaudio and pactl are needed (tools/install-deps.sh installs them)" >&2
  exit 1
fi

folder=$(mktemp -d "${TMPDIR:-/tmp}/corvexa-sound.XXXXXX")
server_pid=""
stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$folder"
}
trap stop_server EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$folder/home" "$folder/runtime" "$folder/state"
cat >"$folder/server.pa" <<CONFIG
load-module module-null-sink sink_name=corvexa_system rate=48000 channels=2 format=s16le sink_properties=device.description=Corvexa_system_sound
load-module module-null-sink sink_name=corvexa_mic rate=48000 channels=2 format=s16le sink_properties=device.description=Corvexa_microphone
set-default-sink corvexa_system
set-default-source corvexa_mic.monitor
load-module module-native-protocol-unix socket=$folder/native auth-anonymous=1
CONFIG
# Clients of this run never start a server of their own.
printf 'autospawn = no\n' >"$folder/client.conf"

# -n: only the modules above; the daemon's state and runtime files stay in the folder. As root
# the daemon warns that it is meant for a user session, and runs.
HOME="$folder/home" XDG_RUNTIME_DIR="$folder/runtime" PULSE_RUNTIME_PATH="$folder/runtime" \
  PULSE_STATE_PATH="$folder/state" PULSE_CLIENTCONFIG="$folder/client.conf" \
  pulseaudio --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=false \
  --log-target=file:"$folder/server.log" -n -F "$folder/server.pa" &
server_pid=$!

export PULSE_SERVER="unix:$folder/native"
export PULSE_CLIENTCONFIG="$folder/client.conf"
ready=0
for _ in $(seq 100); do
  if pactl info >/dev/null 2>&1; then
    ready=1
    break
  fi
  if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ "$ready" -ne 1 ]; then
  echo "with-sound-server: the PulseAudio server did not start; its log:" >&2
  cat "$folder/server.log" >&2 || true
  exit 1
fi

# A null sink renders in blocks as long as the latency its clients ask for, two seconds when no
# one asks: a recording that joins it would wait that long for its first data. A reader of each
# monitor that asks for 10 ms keeps both rendering like a sound card.
keepers=()
for sink in corvexa_system corvexa_mic; do
  parec --latency-msec=10 -d "$sink.monitor" >/dev/null 2>&1 &
  keepers+=($!)
done
stop_keepers() {
  for pid in "${keepers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${keepers[@]}"; do wait "$pid" 2>/dev/null || true; done
  stop_server
}
trap stop_keepers EXIT
# The keepers' first blocks, rendered at the old latency, pass before the command starts.
for _ in $(seq 50); do
  [ "$(pactl list sinks | grep -c 'Latency: [0-9]\{1,5\} usec')" -ge 2 ] && break
  sleep 0.1
done
sleep 0.1

export CORVEXA_SOUND_SERVER=1
export CORVEXA_SYSTEM_SINK=corvexa_system
export CORVEXA_MIC_SINK=corvexa_mic
status=0
"$@" || status=$?
exit "$status"
