#!/usr/bin/env bash
# Builds the Debian package of a build folder with cpack, checks its name, its dependencies and
# its files, installs it with dpkg into a folder that holds a copy of this machine's package
# database (so its dependencies and its files are checked against what is installed here, and
# the machine itself is left alone), records with the installed corvexa-rec from the file
# source, builds the README's host example against it, and removes it again.
#
# Usage: tests/install/debian_package.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/readme.sh"
build=$(cd "$1" && pwd)
[ "$(id -u)" -eq 0 ] || fail "dpkg installs as root: run this as root"
readme="$here/../../README.md"
work=$(mktemp -d "${TMPDIR:-/tmp}/corvexa-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== cpack -G DEB"
(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.txt" 2>&1 ||
  { cat "$work/cpack.txt"; fail "cpack -G DEB"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb="$work/out/corvexa_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { ls "$work/out"; fail "no ${deb##*/}"; }
echo "${deb##*/}"

# The files a user of the package expects.
listing=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for file in usr/bin/corvexa-rec usr/lib/libcorvexa.so.0 usr/lib/libpelmora.so.0 \
  usr/lib/libtessaline.so.0 usr/include/corvexa.h usr/include/corvexa_ext.h \
  usr/share/man/man1/corvexa-rec.1.gz usr/share/bash-completion/completions/corvexa-rec \
  usr/share/zsh/vendor-completions/_corvexa-rec usr/lib/pkgconfig/corvexa.pc \
  usr/lib/cmake/Corvexa/CorvexaConfig.cmake usr/share/doc/corvexa/LICENSE \
  usr/share/doc/corvexa/THIRD-PARTY-NOTICES; do
  grep -qxF "./$file" <<<"$listing" || fail "the package lacks /$file"
done

# It depends on the package of every shared library its programs and libraries link.
dpkg-deb -x "$deb" "$work/contents"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
depended=$(tr ',|' '\n' <<<"$depends" | awk '{ print $1 }')
for elf in "$work/contents/usr/bin/corvexa-rec" "$work/contents"/usr/lib/lib*.so.*.*; do
  for library in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case "$library" in libcorvexa.so.* | libpelmora.so.* | libtessaline.so.*) continue ;; esac
    path=$(ldconfig -p | awk -v name="$library" '$1 == name && /x86-64/ && !n++ { print $NF }')
    [ -n "$path" ] || fail "${elf##*/} links $library, which is not installed here"
    # dpkg knows the path as its package installed it, with or without the merged /usr.
    owner=$( (dpkg -S "$path" || dpkg -S "$(realpath "$path")") 2>/dev/null |
      awk -F: 'NR == 1 { print $1 }') || fail "no package holds $path"
    grep -qxF "$owner" <<<"$depended" ||
      fail "${elf##*/} links $library of $owner, which the package does not depend on"
  done
done

# A folder with a copy of this machine's package database: dpkg checks the dependencies and
# the files of the package against it. The maintainer scripts run outside the folder, so the
# ldconfig they call is a stand-in that notes the call.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$work/bin"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
cp /var/lib/dpkg/info/*.list "$root/var/lib/dpkg/info/"
[ ! -e /var/lib/dpkg/diversions ] || cp /var/lib/dpkg/diversions "$root/var/lib/dpkg/"
touch "$root/var/lib/dpkg/available"
printf '#!/bin/sh\necho "ldconfig $*" >>%q\n' "$work/ldconfig.txt" >"$work/bin/ldconfig"
chmod +x "$work/bin/ldconfig"
dpkg_in_folder() {
  PATH="$work/bin:$PATH" dpkg --root="$root" --log="$work/dpkg.log" --force-script-chrootless "$@"
}

echo "== dpkg -i"
dpkg_in_folder -i "$deb" >"$work/install.txt" 2>&1 || { cat "$work/install.txt"; fail "dpkg -i"; }
[ "$(dpkg --root="$root" -s corvexa | sed -n 's/^Status: //p')" = "install ok installed" ] ||
  fail "corvexa is not installed after dpkg -i"
[ -s "$work/ldconfig.txt" ] || fail "installing did not refresh the library cache"

echo "== the installed corvexa-rec"
recorder="$root/usr/bin/corvexa-rec"
"$recorder" --version >/dev/null || fail "corvexa-rec --version exited with $?"
# Compressed, as Debian's policy wants a manual page, and readable by man.
gzip -t "$root/usr/share/man/man1/corvexa-rec.1.gz" || fail "the manual page is not gzipped"
zcat "$root/usr/share/man/man1/corvexa-rec.1.gz" | head -n 5 | grep -q '^\.TH' ||
  fail "no manual page"
ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=3" -ac 2 \
  -c:a pcm_s16le "$work/signal.wav"
"$recorder" --file "$work/signal.wav" --pace fast -o "$work/recorded.mp3" >"$work/rec.txt" 2>&1 ||
  { cat "$work/rec.txt"; fail "the installed corvexa-rec did not record"; }
seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/recorded.mp3")
awk -v s="$seconds" 'BEGIN { exit s > 2.9 && s < 3.2 ? 0 : 1 }' ||
  fail "the recording lasts $seconds s, not 3"
loaded=$(ldd "$recorder" | awk '$1 == "libcorvexa.so.0" { print $3 }')
installed_library=$(realpath "$root/usr/lib/libcorvexa.so.0")
if [ -z "$loaded" ] || [ "$(realpath "$loaded")" != "$installed_library" ]; then
  fail "the installed corvexa-rec loads libcorvexa from ${loaded:-nowhere}"
fi
echo "recorded 3 s with $recorder"

"$here/host_example.sh" "$root/usr" "$readme" cc

echo "== dpkg -r"
: >"$work/ldconfig.txt"
dpkg_in_folder -r corvexa >"$work/remove.txt" 2>&1 || { cat "$work/remove.txt"; fail "dpkg -r"; }
left=$(find "$root" -path "$root/var" -prune -o -not -type d -print)
[ -z "$left" ] || fail "dpkg -r left: $left"
[ -s "$work/ldconfig.txt" ] || fail "removing did not refresh the library cache"
echo "the Debian package installs, records, builds the README's host and uninstalls"
