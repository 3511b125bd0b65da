#!/usr/bin/env bash
# Cross-builds Corvexa for 64-bit Windows with mingw-w64: Corvexa.dll, Pelmora.dll,
# Tessaline.dll (with import libraries and .def files) and corvexa-rec.exe, plus the tests that
# run under Wine.
#
# The dependencies come from Debian's source packages, downloaded with apt-get source through a
# private sources list and apt state under build/ (the machine's apt configuration is left as it
# is), and are cross-built as static libraries into one prefix under build/win-deps. The prefix
# is kept and reused for as long as the pinned versions below and this script's recipe stay the
# same.
#
# Usage: tools/build-windows.sh [--package] [extra cmake -D options]
# Output: build/win (CMake build tree); the programs and DLLs are in build/win/bin. With
# --package, also build/win/corvexa-<version>-win64.zip, the package for Windows hosts: the
# stripped DLLs and corvexa-rec.exe, their debug information in separate files linked back to
# them, the headers, the import libraries, the README for Windows hosts, the C# declarations and
# the licences.
set -euo pipefail
package=0
if [ "${1:-}" = --package ]; then
  package=1
  shift
fi
cd "$(dirname "$0")/.."
root=$PWD
deps=$root/build/win-deps
out=$root/build/win
triplet=x86_64-w64-mingw32
jobs=$(nproc)
if [ "$jobs" -gt 6 ]; then jobs=6; fi

# Debian source packages, pinned. When the archive no longer offers a pinned version (a security
# update replaced it) the newest one of the same upstream release is taken, with a warning.
pins=(
  "libogg 1.3.5-3"
  "libvorbis 1.3.7-1"
  "opus 1.3.1-3"
  "lame 3.100-6"
  "speexdsp 1.2.1-1"
  "ffmpeg 7:5.1.9-0+deb12u1"
)
# Raise when the way the dependencies are built changes: the prefix is built anew.
recipe=1

mkdir -p build
log() { printf '[build-windows] %s\n' "$*"; }

# ---- Toolchain packages ----
packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools nasm wine wine64 dpkg-dev pkg-config
          cmake ninja-build googletest libcli11-dev binutils-mingw-w64-x86-64 autoconf automake
          libtool make zip unzip)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    >"$root/build/apt-install.log" 2>&1 || { tail -20 "$root/build/apt-install.log" >&2; exit 1; }
fi

# ---- Dependency prefix, keyed by the pins ----
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
key=$(printf '%s\n' "recipe $recipe" "${pins[@]}" "googletest $gtest_version" \
  "$($triplet-g++-posix -dumpfullversion)" | sha256sum | cut -c1-16)
prefix=$deps/prefix-$key
if [ -f "$prefix/.complete" ]; then
  log "dependencies reused from ${prefix#"$root"/}"
else
  rm -rf "$deps"/prefix-* "$deps/scratch"
  mkdir -p "$deps/apt/parts" "$deps/apt/lists/partial" "$deps/apt/cache/archives/partial" \
    "$deps/sources" "$deps/scratch" "$prefix"

  # Source entries for the same Debian archive that the machine's own apt uses.
  : >"$deps/apt/parts/debian-src.sources"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -q 'debian-archive-keyring' "$f" || continue
    sed -e 's/^Types:.*/Types: deb-src/' "$f" >>"$deps/apt/parts/debian-src.sources"
    echo >>"$deps/apt/parts/debian-src.sources"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*debian.*\)$/deb-src \1/p' /etc/apt/sources.list >"$deps/apt/parts/debian-src.list"
  fi
  apt_opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$deps/apt/parts"
            -o "Dir::State::Lists=$deps/apt/lists" -o "Dir::Cache=$deps/apt/cache"
            -o "Dir::State::status=/var/lib/dpkg/status" -o "APT::Sandbox::User=root")
  log "reading the source package lists"
  apt-get "${apt_opts[@]}" update -qq

  fetch() {  # name version -> unpacks into $deps/sources/<name>
    local name=$1 version=$2 offered upstream
    offered=$(apt-cache "${apt_opts[@]}" showsrc "$name" | sed -n 's/^Version: //p')
    if ! grep -qxF "$version" <<<"$offered"; then
      upstream=${version#*:}
      upstream=${upstream%%-*}
      local fallback
      fallback=$(grep -F "${upstream%.*}" <<<"$offered" | sort -V | tail -1 || true)
      if [ -z "$fallback" ]; then
        echo "build-windows: $name $version is not offered (offered: $offered)" >&2
        exit 1
      fi
      log "warning: $name $version is no longer offered, taking $fallback"
      version=$fallback
    fi
    if [ "$(cat "$deps/sources/$name/.version" 2>/dev/null)" = "$version" ]; then return; fi
    log "downloading $name $version"
    rm -rf "$deps/sources/$name"
    mkdir -p "$deps/sources/$name"
    (cd "$deps/sources/$name" &&
      apt-get "${apt_opts[@]}" source -qq --download-only "$name=$version" >/dev/null &&
      dpkg-source --no-check -x ./*.dsc src >/dev/null &&
      echo "$version" >.version)
  }
  for pin in "${pins[@]}"; do
    # shellcheck disable=SC2086
    fetch $pin
  done

  export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
  cflags="-O2 -g0 -I$prefix/include"
  autotools() {  # name [configure options...]
    local name=$1
    shift
    log "building $name"
    local src=$deps/sources/$name/src
    (cd "$src" &&
      { [ -x configure ] || autoreconf -fi >/dev/null 2>&1; } &&
      ./configure -q --host=$triplet --prefix="$prefix" --enable-static --disable-shared \
        CFLAGS="$cflags ${extra_cflags:-}" LDFLAGS="-L$prefix/lib" "$@" >"$deps/scratch/$name.log" 2>&1 &&
      make -j"$jobs" >>"$deps/scratch/$name.log" 2>&1 &&
      make install >>"$deps/scratch/$name.log" 2>&1) ||
      { tail -40 "$deps/scratch/$name.log" >&2; exit 1; }
  }
  autotools libogg
  autotools libvorbis --disable-examples --disable-docs --with-ogg="$prefix"
  # Opus adds _FORTIFY_SOURCE unless it is defined already; its checked copies would need
  # libssp at every link.
  extra_cflags=-D_FORTIFY_SOURCE=0 autotools opus --disable-doc --disable-extra-programs
  autotools lame --disable-frontend --disable-gtktest --disable-decoder
  autotools speexdsp --disable-examples

  log "building ffmpeg"
  (cd "$deps/sources/ffmpeg/src" &&
    ./configure --prefix="$prefix" --target-os=mingw32 --arch=x86_64 \
      --cross-prefix=$triplet- --pkg-config=pkg-config --pkg-config-flags=--static \
      --enable-static --disable-shared --disable-programs --disable-doc --disable-debug \
      --disable-autodetect --disable-everything --disable-network --disable-avdevice \
      --disable-avfilter --disable-swscale --disable-postproc --enable-w32threads \
      --enable-swresample --enable-libmp3lame --enable-libopus --enable-libvorbis \
      --extra-cflags="-I$prefix/include" --extra-ldflags="-L$prefix/lib" \
      --enable-protocol=file \
      --enable-encoder=libmp3lame,aac,libopus,libvorbis,flac,pcm_s16le,pcm_s24le,pcm_f32le,pcm_u8 \
      --enable-decoder=mp3,mp3float,aac,opus,vorbis,flac,pcm_s16le,pcm_s16be,pcm_s24le,pcm_s32le,pcm_f32le,pcm_f64le,pcm_u8,pcm_alaw,pcm_mulaw \
      --enable-muxer=mp3,ipod,mp4,adts,ogg,opus,flac,wav,matroska,aiff \
      --enable-demuxer=mp3,mov,aac,ogg,flac,wav,matroska,aiff \
      --enable-parser=mpegaudio,aac,flac,opus,vorbis \
      >"$deps/scratch/ffmpeg.log" 2>&1 &&
    make -j"$jobs" >>"$deps/scratch/ffmpeg.log" 2>&1 &&
    make install >>"$deps/scratch/ffmpeg.log" 2>&1) ||
    { tail -40 "$deps/scratch/ffmpeg.log" >&2; exit 1; }

  log "building googletest $gtest_version"
  cmake -S /usr/src/googletest -B "$deps/scratch/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF >"$deps/scratch/googletest.log"
  cmake --build "$deps/scratch/googletest" -j"$jobs" >>"$deps/scratch/googletest.log"
  cmake --install "$deps/scratch/googletest" >>"$deps/scratch/googletest.log"

  # CLI11 is header-only: corvexa-rec takes its headers from the prefix, not from /usr/include.
  cp -r /usr/include/CLI "$prefix/include/"

  rm -rf "$deps/scratch" "$deps/sources"
  touch "$prefix/.complete"
fi

# ---- Corvexa ----
log "building Corvexa"
cmake -S . -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCORVEXA_WIN_DEPS="$prefix" -DCORVEXA_WERROR=ON -DCORVEXA_BUILD_BENCHMARKS=OFF -DCORVEXA_BUILD_TESTS=ON \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$root/tools/wine-run.sh" "$@" >/dev/null
cmake --build "$out" -j"$jobs"
log "done: ${out#"$root"/}/bin"

# ---- The package ----
if [ "$package" = 1 ]; then
  version=$(sed -n 's/^project(Corvexa VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  name=corvexa-$version-win64
  stage=$out/package/$name
  rm -rf "$out/package" "$out/$name.zip"
  mkdir -p "$stage/bin" "$stage/debug" "$stage/include" "$stage/lib" "$stage/csharp"
  for file in Corvexa.dll Pelmora.dll Tessaline.dll corvexa-rec.exe; do
    # The debug information apart, the binary stripped of it and pointing to it by name and CRC.
    $triplet-objcopy --only-keep-debug "$out/bin/$file" "$stage/debug/$file.debug"
    $triplet-strip --strip-debug --strip-unneeded -o "$stage/bin/$file" "$out/bin/$file"
    (cd "$stage/debug" && $triplet-objcopy --add-gnu-debuglink="$file.debug" "$stage/bin/$file")
  done
  cp include/corvexa.h include/corvexa_ext.h src/pelmora/include/pelmora.h \
    src/tessaline/include/tessaline.h "$stage/include/"
  for library in Corvexa Pelmora Tessaline; do
    cp "$out/lib/lib$library.dll.a" "$out/lib/$library.def" "$out/lib/$library.lib" "$stage/lib/"
  done
  sed "s/@VERSION@/$version/" tools/package-windows/README.txt >"$stage/README.txt"
  cp include/Corvexa.cs "$stage/csharp/"
  for notice in LICENSE THIRD-PARTY-NOTICES; do
    if [ -f "$notice" ]; then
      cp "$notice" "$stage/$notice.txt"
    else
      log "warning: no $notice in the tree; the package goes without it"
    fi
  done
  (cd "$out/package" && zip -qrX "$out/$name.zip" "$name")
  log "package: ${out#"$root"/}/$name.zip"
fi