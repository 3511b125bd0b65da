#!/usr/bin/env bash
# Installs this build into a prefix of a temporary home, checks what is there, that the README's
# settings for such a prefix find it, and builds and runs the README's host example against it
# with pkg-config and with CMake.
# Usage: install_test.sh <build folder> <README.md> <C compiler> [sanitizer flags...]
set -euo pipefail
build=$1 readme=$2 compiler=$3
shift 3
here=$(dirname "$0")
source "$here/readme.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/corvexa-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

prefix="$work/home/.local"
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in include/corvexa.h include/pelmora.h include/tessaline.h bin/corvexa-rec \
  share/doc/corvexa/LICENSE share/doc/corvexa/THIRD-PARTY-NOTICES; do
  [ -e "$prefix/$file" ] || fail "not installed: $file"
done
# Every shared library the installed files link is in the notice, but the project's own and the
# sanitizers' runtimes of a sanitizer build.
for program in "$prefix"/bin/corvexa-rec "$prefix"/lib/lib*.so; do
  for library in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case "$library" in
      libcorvexa.so.* | libpelmora.so.* | libtessaline.so.*) continue ;;
      libasan.so.* | libubsan.so.* | libtsan.so.*) continue ;;
    esac
    grep -qF "$library" "$prefix/share/doc/corvexa/THIRD-PARTY-NOTICES" ||
      fail "${program##*/} links $library, which THIRD-PARTY-NOTICES does not name"
  done
done
[ -n "$(find "$prefix" -name CorvexaConfig.cmake -print -quit)" ] ||
  fail "no CMake package installed"

# The README's settings for a prefix of one's own: the shell, pkg-config and CMake find it.
readme_block "$readme" Installation sh 2 >"$work/prefix.sh" || fail "no settings for a prefix"
(
  export HOME="$work/home" PATH="/usr/bin:/bin" PKG_CONFIG_PATH="" CMAKE_PREFIX_PATH=""
  # shellcheck source=/dev/null
  source "$work/prefix.sh"
  [ "$(command -v corvexa-rec)" = "$prefix/bin/corvexa-rec" ] || fail "corvexa-rec is not on PATH"
  pkg-config --exists corvexa || fail "pkg-config does not find corvexa"
  mkdir "$work/find"
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(find NONE)\n%s\n' \
    'find_package(Corvexa REQUIRED)' >"$work/find/CMakeLists.txt"
  # CMake also searches beside PATH's folders: without them, CMAKE_PREFIX_PATH alone leads it.
  PATH="/usr/bin:/bin" cmake -S "$work/find" -B "$work/find/build" >"$work/find.txt" 2>&1 ||
    { cat "$work/find.txt"; fail "find_package(Corvexa) does not find it"; }
)

# The installed recorder finds its libraries and explains itself.
help=$("$prefix/bin/corvexa-rec" --help) || fail "corvexa-rec --help exited with $?"
grep -q -- "--output" <<<"$help" || fail "corvexa-rec --help does not list --output"

"$here/host_example.sh" "$prefix" "$readme" "$compiler" "$@"
