#!/usr/bin/env bash
# Installs what it needs, builds Corvexa and runs every test: a plain build, then the same suite
# under AddressSanitizer with UBSan, then under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

run_suite() {
  local flavour=$1 sanitize=$2 benchmarks=$3
  cmake -S . -B "build/$flavour" -G Ninja -DCORVEXA_SANITIZE="$sanitize" \
    -DCORVEXA_BUILD_BENCHMARKS="$benchmarks"
  cmake --build "build/$flavour" -j"$(nproc)"
  local ctest=(ctest --test-dir "build/$flavour" --output-on-failure -j"$(nproc)")
  if [ -x tools/with-sound-server.sh ]; then
    tools/with-sound-server.sh "${ctest[@]}"
  else
    "${ctest[@]}"
  fi
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_suite plain "" ON

# The tests that reach a sound server, once more against PipeWire's PulseAudio service; the plain
# build only, to keep the run short.
tools/with-sound-server.sh --pipewire \
  ctest --test-dir build/plain -L sound_server --output-on-failure -j"$(nproc)"

run_suite address address OFF
run_suite thread thread OFF
# The Windows build (mingw-w64), its tests under Wine.
tools/build-windows.sh
ctest --test-dir build/win --output-on-failure -j"$(nproc)"
if [ -x tools/run-fuzz.sh ]; then
  tools/run-fuzz.sh
fi
echo "all tests passed"
