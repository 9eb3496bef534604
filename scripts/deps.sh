#!/usr/bin/env bash
# Installs the Debian packages a step needs, only when some are missing.
# Usage: scripts/deps.sh build|release|test
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

build_pkgs=(cmake ninja-build g++ pkg-config libssl-dev nlohmann-json3-dev libfmt-dev libspdlog-dev
  libcpp-httplib-dev zlib1g-dev libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libx11-dev
  ccache dpkg-dev xz-utils liblzma-dev nasm libx264-dev libx265-dev libnuma-dev libsvtav1enc-dev libdav1d-dev libva-dev
  chromium)  # draws the delay-screen page at run time
# What scripts/release.sh needs beyond a build: the key and manifest tools,
# the icon's pictures.
release_pkgs=(openssl python3 librsvg2-bin)
test_pkgs=(lintian desktop-file-utils libgtest-dev libgmock-dev libbenchmark-dev clang clang-format clang-tidy libclang-rt-14-dev
  ffmpeg nginx libnginx-mod-rtmp libnginx-mod-stream rtmpdump stunnel4 openssl luajit xvfb dbus-x11 xdotool)

case "${1:-build}" in
  build) want=("${build_pkgs[@]}") ;;
  release) want=("${build_pkgs[@]}" "${release_pkgs[@]}") ;;
  test)
    want=("${build_pkgs[@]}" "${release_pkgs[@]}" "${test_pkgs[@]}")
    # The page tests run on Node.js; Debian's serves where none is installed.
    command -v node >/dev/null && command -v npm >/dev/null || want+=(nodejs npm)
    ;;
  *) echo "usage: $0 build|release|test" >&2; exit 2 ;;
esac

install_missing "${want[@]}"
