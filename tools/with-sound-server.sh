#!/usr/bin/env bash
# Runs a command beside a private sound server of its own, then stops the server whatever the
# command's result, and exits with the command's status.
#
# The server is PulseAudio (the default) or the PipeWire stack: pipewire, its session manager
# wireplumber and pipewire-pulse, which serves the PulseAudio protocol, on a D-Bus session of
# their own (WirePlumber needs one; without it no stream is ever linked). Either way it has two
# null sinks: corvexa_system, whose monitor stands for the system sound, and corvexa_mic, whose
# monitor stands for the microphone. It listens on a socket in a temporary folder, needs no
# desktop session, and runs as root too (CI) and as a normal user.
#
# Exported to the command:
#   PULSE_SERVER             the server's socket, for every libpulse client
#   CORVEXA_SOUND_SERVER=1   tests that need a server fail when it is unreachable, and skip
#                            when this is not set
#   CORVEXA_SOUND_SERVER_KIND   pulseaudio or pipewire
#   CORVEXA_SYSTEM_SINK, CORVEXA_MIC_SINK   the two sinks' names
#
# Usage: tools/with-sound-server.sh [--pulseaudio | --pipewire] <command> [arguments...]
set -euo pipefail

kind=pulseaudio
case "${1:-}" in
  --pulseaudio) kind=pulseaudio; shift ;;
  --pipewire) kind=pipewire; shift ;;
esac
if [ $# -eq 0 ]; then
  echo "usage: $0 [--pulseaudio | --pipewire] <command> [arguments...]" >&2
  exit 2
fi
if [ "$kind" = pulseaudio ]; then
  needed=(pulseaudio pactl parec)
else
  needed=(pipewire wireplumber pipewire-pulse dbus-run-session pactl parec)
fi
for program in "${needed[@]}"; do
  if ! command -v "$program" >/dev/null; then
    echo "with-sound-server: $program is needed for $kind (tools/install-deps.sh installs it)" >&2
    exit 1
  fi
done

folder=$(mktemp -d "${TMPDIR:-/tmp}/corvexa-sound.XXXXXX")
server_pid=""
keepers=()
stop_all() {
  for pid in "${keepers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${keepers[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    if [ "$kind" = pipewire ]; then
      # The stack runs in a process group of its own, led by server_pid.
      kill -- "-$server_pid" 2>/dev/null || true
    else
      kill "$server_pid" 2>/dev/null || true
    fi
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$folder"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$folder/home" "$folder/runtime" "$folder/state" "$folder/config"
chmod 700 "$folder/runtime"
# Clients of this run never start a server of their own.
printf 'autospawn = no\n' >"$folder/client.conf"
export PULSE_CLIENTCONFIG="$folder/client.conf"

sinks=(corvexa_system corvexa_mic)
sink_arguments() {
  echo "sink_name=$1 rate=48000 channels=2 format=s16le sink_properties=device.description=$2"
}

if [ "$kind" = pulseaudio ]; then
  cat >"$folder/server.pa" <<CONFIG
load-module module-null-sink $(sink_arguments corvexa_system Corvexa_system_sound)
load-module module-null-sink $(sink_arguments corvexa_mic Corvexa_microphone)
set-default-sink corvexa_system
set-default-source corvexa_mic.monitor
load-module module-native-protocol-unix socket=$folder/native auth-anonymous=1
CONFIG
  # -n: only the modules above; the daemon's state and runtime files stay in the folder. As root
  # the daemon warns that it is meant for a user session, and runs.
  HOME="$folder/home" XDG_RUNTIME_DIR="$folder/runtime" PULSE_RUNTIME_PATH="$folder/runtime" \
    PULSE_STATE_PATH="$folder/state" \
    pulseaudio --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=false \
    --log-target=file:"$folder/server.log" -n -F "$folder/server.pa" &
  server_pid=$!
  export PULSE_SERVER="unix:$folder/native"
else
  # The three daemons share the runtime folder (pipewire's socket, pipewire-pulse's native
  # socket under pulse/) and a session bus. The session manager and the PulseAudio server join
  # once pipewire's socket exists.
  cat >"$folder/stack.sh" <<'STACK'
pipewire &
for _ in $(seq 100); do
  [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break
  sleep 0.05
done
wireplumber &
pipewire-pulse &
wait
STACK
  # setsid: the stack leads a process group of its own, so that it can be stopped whole.
  HOME="$folder/home" XDG_RUNTIME_DIR="$folder/runtime" XDG_CONFIG_HOME="$folder/config" \
    XDG_STATE_HOME="$folder/state" PULSE_RUNTIME_PATH="$folder/runtime/pulse" \
    setsid dbus-run-session -- bash "$folder/stack.sh" >"$folder/server.log" 2>&1 &
  server_pid=$!
  export PULSE_SERVER="unix:$folder/runtime/pulse/native"
fi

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
  echo "with-sound-server: the $kind server did not start; its log:" >&2
  cat "$folder/server.log" >&2 || true
  exit 1
fi

if [ "$kind" = pipewire ]; then
  pactl load-module module-null-sink $(sink_arguments corvexa_system Corvexa_system_sound) >/dev/null
  pactl load-module module-null-sink $(sink_arguments corvexa_mic Corvexa_microphone) >/dev/null
  pactl set-default-sink corvexa_system
  pactl set-default-source corvexa_mic.monitor
fi

# A null sink renders in blocks as long as the latency its clients ask for, two seconds when no
# one asks: a recording that joins it would wait that long for its first data. A reader of each
# monitor that asks for 10 ms keeps both rendering like a sound card.
for sink in "${sinks[@]}"; do
  parec --latency-msec=10 -d "$sink.monitor" >/dev/null 2>&1 &
  keepers+=($!)
done
# The keepers' first blocks, rendered at the old latency, pass before the command starts: each
# sink reports a latency under 100 ms once its keeper runs (PipeWire reports the quantum's).
for _ in $(seq 50); do
  [ "$(pactl list sinks | grep -c 'Latency: [0-9]\{1,5\} usec')" -ge 2 ] &&
    [ "$(pactl list short source-outputs | wc -l)" -ge 2 ] && break
  sleep 0.1
done
sleep 0.1

export CORVEXA_SOUND_SERVER=1
export CORVEXA_SOUND_SERVER_KIND=$kind
export CORVEXA_SYSTEM_SINK=corvexa_system
export CORVEXA_MIC_SINK=corvexa_mic
status=0
"$@" || status=$?
exit "$status"
