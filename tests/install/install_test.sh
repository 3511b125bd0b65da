#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a small C host against the
# installed tree twice: with pkg-config and with find_package(Corvexa).
# Usage: install_test.sh <build folder> <host source folder> <C compiler> [sanitizer flags...]
set -euo pipefail
build=$1 host_source=$2 compiler=$3
shift 3
flags=("$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/corvexa-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for file in include/corvexa.h include/pelmora.h include/tessaline.h bin/corvexa-rec; do
  [ -e "$work/prefix/$file" ] || { echo "not installed: $file" >&2; exit 1; }
done
pc_dir=$(dirname "$(find "$work/prefix" -name corvexa.pc | head -n1)")
cmake_dir=$(dirname "$(find "$work/prefix" -name CorvexaConfig.cmake | head -n1)")
[ -n "$pc_dir" ] && [ -n "$cmake_dir" ] || { echo "no corvexa.pc or CorvexaConfig.cmake" >&2; exit 1; }
libdir=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=libdir corvexa)

# The installed recorder runs and explains itself.
"$work/prefix/bin/corvexa-rec" --help | grep -q -- "--output"

echo "== pkg-config"
mkdir "$work/pc"
# shellcheck disable=SC2046
"$compiler" "${flags[@]}" -o "$work/pc/host" "$host_source/host.c" \
  $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs corvexa) -Wl,-rpath,"$libdir"
"$work/pc/host" "$work/pc"

echo "== find_package"
cmake -S "$host_source" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_C_COMPILER="$compiler" -DCMAKE_C_FLAGS="${flags[*]}" \
  -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/host" "$work/cmake"
