#!/usr/bin/env bash
# Cross-builds, for 64-bit Windows with MinGW-w64, the libraries Debian ships only for Linux:
# libjpeg-turbo, OpenH264 and libusb-1.0 (its WinUSB backend) from Debian's own source packages
# (the versions installed for the Linux build) and GoogleTest from /usr/src/googletest. Header-only libraries (Boost, nlohmann-json,
# fmt) are not built: an include folder holds links to exactly those headers, never /usr/include
# as a whole.
#
# The result lives outside the checkout, in a folder named after the source versions and this
# script, so later runs on the same machine reuse it; runs at the same time wait for each other
# instead of building into the same folder. Prints that folder on its last line.
#
#   build-windows-deps.sh [CACHE_ROOT]      (default /var/cache/mero; needs root for apt)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cache_root=${1:-${MERO_WINDOWS_DEPS_CACHE:-/var/cache/mero}}
toolchain="$here/cmake/mingw-w64-x86_64.cmake"
jobs=${MERO_JOBS:-$(nproc)}

source_version() { dpkg-query -W -f='${source:Version}' "$1"; }
jpeg_version=$(source_version libjpeg62-turbo-dev)
openh264_version=$(source_version libopenh264-dev)
gtest_version=$(source_version googletest)
usb_version=$(source_version libusb-1.0-0-dev)
gcc_version=$(x86_64-w64-mingw32-g++-posix -dumpfullversion)
recipe=$(cat "$0" "$toolchain" | sha256sum | cut -c1-12)
key="jpeg-${jpeg_version}_openh264-${openh264_version}_usb-${usb_version}_gtest-${gtest_version}_gcc-${gcc_version}_${recipe}"
prefix="$cache_root/mingw-$(printf '%s' "$key" | tr -c 'A-Za-z0-9._+-' '_')"

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
mkdir -p "$cache_root"
exec 9>"$prefix.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

log() { echo "build-windows-deps: $*" >&2; }
log "building into $prefix"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib"

# Debian's source packages: a deb-src twin of the machine's own Debian entries.
have_source_entry() {
  apt-get source --print-uris "libjpeg-turbo=$jpeg_version" >/dev/null 2>&1
}
if ! have_source_entry; then
  list=/etc/apt/sources.list.d/mero-deb-src.sources
  sed -n '/^Types:/,/^$/p' /etc/apt/sources.list.d/debian.sources | sed 's/^Types: deb$/Types: deb-src/' >"$list"
  apt-get update -qq
fi
(cd "$work" && apt-get source -qq --only-source "libjpeg-turbo=$jpeg_version" "openh264=$openh264_version" \
  "libusb-1.0=$usb_version" >/dev/null)

# libjpeg-turbo: static library with its SIMD code (NASM), no TurboJPEG API, no tools.
jpeg_src=$(find "$work" -maxdepth 1 -type d -name 'libjpeg-turbo-*' | head -n1)
cmake -S "$jpeg_src" -B "$work/jpeg-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
  -DWITH_TURBOJPEG=OFF -DWITH_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm -DCMAKE_CROSSCOMPILING_EMULATOR= >/dev/null
cmake --build "$work/jpeg-build" -j "$jobs" --target jpeg-static >/dev/null
install -m 0644 "$work/jpeg-build/libjpeg.a" "$prefix/lib/libjpeg.a"
install -m 0644 "$jpeg_src/jpeglib.h" "$jpeg_src/jmorecfg.h" "$jpeg_src/jerror.h" "$work/jpeg-build/jconfig.h" \
  "$prefix/include/"

# OpenH264: its own makefile, static library only (encoder, decoder and common code in one).
h264_src=$(find "$work" -maxdepth 1 -type d -name 'openh264-*' | head -n1)
make -C "$h264_src" -j "$jobs" OS=mingw_nt ARCH=x86_64 USE_ASM=Yes \
  CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix AR=x86_64-w64-mingw32-gcc-ar-posix \
  PREFIX="$prefix" install-static >/dev/null

# libusb-1.0: static library only (no examples or tests); its Windows backend loads WinUSB,
# SetupAPI and the HID library at run time, so it needs no import libraries of its own.
usb_src=$(find "$work" -maxdepth 1 -type d -name 'libusb-1.0-*' | head -n1)
mkdir -p "$work/usb-build"
(cd "$work/usb-build" && "$usb_src/configure" -q --host=x86_64-w64-mingw32 --enable-static --disable-shared \
  CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-gcc-ar-posix RANLIB=x86_64-w64-mingw32-gcc-ranlib-posix \
  >/dev/null)
make -C "$work/usb-build/libusb" -j "$jobs" >"$work/usb-build.log" 2>&1 || { cat "$work/usb-build.log" >&2; exit 1; }
mkdir -p "$prefix/include/libusb-1.0"
install -m 0644 "$work/usb-build/libusb/.libs/libusb-1.0.a" "$prefix/lib/libusb-1.0.a"
install -m 0644 "$usb_src/libusb/libusb.h" "$prefix/include/libusb-1.0/"

# GoogleTest and GoogleMock from the Linux package's sources.
cmake -S /usr/src/googletest -B "$work/gtest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON \
  -DCMAKE_CROSSCOMPILING_EMULATOR= >/dev/null
cmake --build "$work/gtest-build" -j "$jobs" >/dev/null
cmake --install "$work/gtest-build" >/dev/null

# Header-only libraries: links to exactly these folders of Debian's headers.
mkdir -p "$prefix/header-only"
for dir in boost nlohmann fmt; do
  ln -s "/usr/include/$dir" "$prefix/header-only/$dir"
done

touch "$prefix/.complete"
log "done"
echo "$prefix"
