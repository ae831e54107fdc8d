#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the demo need.
# Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git
  clang-14 libclang-rt-14-dev
  # libraries
  libopenh264-dev libjpeg62-turbo-dev nlohmann-json3-dev libfmt-dev
  libboost-dev libusb-1.0-0-dev libserialport-dev libssl-dev
  libx11-dev libxext-dev libxtst-dev libxrandr-dev libxdamage-dev libxfixes-dev
  libgtest-dev libgmock-dev
  # test and demo tools
  xvfb x11-xserver-utils x11-utils xauth tk ffmpeg socat usbip iproute2 util-linux
  curl openssl procps psmisc iw kmod
  python3 python3-pytest python3-websockets
  # browser tests of the console's web page (playwright-core drives Debian's chromium)
  chromium nodejs
  # Windows cross-build (scripts/build-windows-deps.sh) and its tests under Wine
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix nasm dpkg-dev wine wine64
  # the Windows MSI package (wixl) and the checks of its tables (msiinfo)
  wixl msitools
)
# npm comes with some builds of nodejs; Debian's own nodejs needs the npm package beside it.
if ! command -v npm >/dev/null; then PACKAGES+=(npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# playwright-core for the browser tests, exactly as the lockfile names it (no browser download:
# the tests use /usr/bin/chromium).
browser_tests=tests/blackbox/browser
cd "$(dirname "$0")/.."
if [ ! -e "$browser_tests/node_modules/.package-lock.json" ] ||
    [ "$browser_tests/package-lock.json" -nt "$browser_tests/node_modules/.package-lock.json" ]; then
  if ! (cd "$browser_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error); then
    echo "install-deps: npm ci in $browser_tests failed; the browser tests cannot run" >&2
  fi
fi
