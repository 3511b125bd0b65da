#!/usr/bin/env bash
# Installs this build into a temporary prefix, checks what is there, and builds and runs the
# README's host example against it with pkg-config and with CMake.
# Usage: install_test.sh <build folder> <README.md> <C compiler> [sanitizer flags...]
set -euo pipefail
build=$1 readme=$2 compiler=$3
shift 3
here=$(dirname "$0")
source "$here/readme.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/corvexa-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for file in include/corvexa.h include/pelmora.h include/tessaline.h bin/corvexa-rec; do
  [ -e "$work/prefix/$file" ] || fail "not installed: $file"
done
[ -n "$(find "$work/prefix" -name CorvexaConfig.cmake -print -quit)" ] ||
  fail "no CMake package installed"

# The installed recorder finds its libraries and explains itself.
help=$("$work/prefix/bin/corvexa-rec" --help) || fail "corvexa-rec --help exited with $?"
grep -q -- "--output" <<<"$help" || fail "corvexa-rec --help does not list --output"

"$here/host_example.sh" "$work/prefix" "$readme" "$compiler" "$@"
