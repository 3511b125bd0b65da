#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing Corvexa need (run as root).
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev ffmpeg
  libwebrtc-audio-processing-dev libcli11-dev
  libpulse-dev pulseaudio pulseaudio-utils
  clang libclang-rt-14-dev sound-theme-freedesktop python3
  systemtap-sdt-dev
  # The Debian package: cpack finds the shared libraries with file, dpkg-shlibdeps their packages.
  file dpkg-dev
  # The capture tests' second sound server, and speech for the echo canceller's signals.
  pipewire wireplumber pipewire-pulse dbus-daemon dbus-session-bus-common espeak-ng
  # The capture library's second echo canceller; the C# declarations compiled and run on Mono.
  libspeexdsp-dev mono-mcs mono-runtime
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
