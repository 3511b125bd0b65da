#!/usr/bin/env bash
# Installs what it needs, builds Corvexa and runs every test: a plain build, then the same suite
# under AddressSanitizer with UBSan, then under ThreadSanitizer, every warning an error. Then the
# whole tree is built in Release (warnings an error too), and the commands of README.md are run
# on a copy of the checkout: the demonstration recording, the Installation and the host example,
# and the Debian package is built, installed, recorded with and removed.
# Last, the Windows build is cross-compiled and its tests run under Wine.
#
# CORVEXA_JOBS: parallel jobs for the builds and tests (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
jobs=${CORVEXA_JOBS:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

build_tree() {
  local flavour=$1
  shift
  cmake -S . -B "build/$flavour" -G Ninja -DCORVEXA_WERROR=ON "$@"
  cmake --build "build/$flavour" -j"$jobs"
}

run_suite() {
  local flavour=$1 sanitize=$2 benchmarks=$3
  build_tree "$flavour" -DCORVEXA_SANITIZE="$sanitize" -DCORVEXA_BUILD_BENCHMARKS="$benchmarks"
  local ctest=(ctest --test-dir "build/$flavour" --output-on-failure -j"$jobs")
  # The tests labelled long (seconds of recording, under load) run in the plain build only.
  if [ -n "$sanitize" ]; then ctest+=(-LE long); fi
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
  ctest --test-dir build/plain -L sound_server --output-on-failure -j"$jobs"

run_suite address address OFF
run_suite thread thread OFF
# GCC warns of some things only when it optimises for Release.
build_tree release-all -DCMAKE_BUILD_TYPE=Release -DCORVEXA_BUILD_BENCHMARKS=ON
tests/install/readme_commands.sh
# The Debian package of that build: installed into a folder, recorded with, removed.
tests/install/debian_package.sh build/release-all
# The Windows build (mingw-w64) and its package, its tests under Wine; the live capture ones
# reach the private sound server through Wine's audio driver.
tools/build-windows.sh --package
tools/with-sound-server.sh ctest --test-dir build/win --output-on-failure -j"$jobs"
if [ -x tools/run-fuzz.sh ]; then
  tools/run-fuzz.sh
fi
echo "all tests passed"
