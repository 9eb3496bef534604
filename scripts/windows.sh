#!/usr/bin/env bash
# Cross-builds Lagwell for 64-bit Windows with Debian's MinGW-w64 and runs its
# tests under Wine.
#
# The libraries Debian has no MinGW build of (OpenSSL, liblzma, GoogleTest,
# fmt, spdlog, nlohmann-json, cpp-httplib, Google Benchmark) are cross-built
# once per machine from Debian's own source packages into a folder outside
# the checkout, named for a digest of the recipe below, so every checkout and
# CI job on the machine shares them and a changed recipe gets a folder of its
# own. The sources come through a private apt setup in that folder, so the
# machine's apt is left as it is; the mirrors are the ones the machine's own
# apt sources name.
#
# Usage: scripts/windows.sh [deps|build|test|release VERSION]
#   deps   make sure the libraries are built, print where they are
#   build  (the default) also make sure the media tools for Windows are
#          built (scripts/ffmpeg.sh windows), configure build/windows and
#          build the program and its tests
#   test   also run its tests with ctest under Wine; when LAGWELL_LINUX_E2E
#          names the Linux build's e2e_tests, also the end-to-end tests that
#          put lagwell.exe between Linux's ffmpeg and nginx-rtmp; and where
#          the page tests' packages are installed, some of them against
#          lagwell.exe
#   release  build the program alone, as it is given out: version VERSION,
#          optimised, without debugging symbols, the same bytes from the same
#          sources (no time stamps, no build paths), into build/release-windows,
#          trusting the release keys LAGWELL_RELEASE_KEYS_FILE lists
#          (packaging/release-keys)
# LAGWELL_MINGW_DEPS names another folder for the libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/lib.sh
mode=${1:-build}
case "$mode" in
  deps | build | test) ;;
  release) [[ $# -eq 2 ]] || { echo "usage: $0 release VERSION" >&2; exit 2; } ;;
  *) echo "usage: $0 [deps|build|test|release VERSION]" >&2; exit 2 ;;
esac

triple=x86_64-w64-mingw32
jobs=$(nproc)
build=$root/build/windows

# --- Debian packages --------------------------------------------------------
pkgs=(cmake ninja-build make perl python3 pkg-config dpkg-dev debian-archive-keyring librsvg2-bin
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev wine wine64 ccache nasm meson xz-utils)
install_missing "${pkgs[@]}"

# --- the recipe -------------------------------------------------------------
# Every function from here to the end of the recipe goes into the cache's
# digest, with the toolchain file and the compiler's package versions.

# Each library: fetched, built in $work, installed into $deps. Debian's
# patches are applied (apt-get source unpacks with them).
cross_cmake() {  # cross_cmake <source folder> <name> [cmake options]
  local srcdir=$1 name=$2
  shift 2
  cmake -S "$srcdir" -B "$work/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DLAGWELL_MINGW_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" \
    -DBUILD_SHARED_LIBS=OFF "$@"
  nice cmake --build "$work/$name" -j "$jobs"
  cmake --install "$work/$name"
}

build_openssl() {
  # Libraries and headers only. The configuration file and loadable modules
  # are looked for where OpenSSL's Windows builds keep them, folders only an
  # administrator may write to: this machine's install path would name a
  # folder on the user's drive (C:\root\...) that anyone may create.
  local dirs=("OPENSSLDIR=C:/Program Files/Common Files/SSL"
    "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3" "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules")
  mkdir -p "$work/openssl" && cd "$work/openssl"
  "$1/Configure" mingw64 --cross-compile-prefix=$triple- CC=gcc-posix \
    no-shared no-tests --prefix="$deps" --libdir=lib
  nice make -j"$jobs" "${dirs[@]}" build_libs
  make "${dirs[@]}" install_dev
}

build_liblzma() {
  mkdir -p "$work/xz" && cd "$work/xz"
  "$1/configure" --host=$triple CC=$triple-gcc-posix --prefix="$deps" --enable-static --disable-shared \
    --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo --disable-lzma-links \
    --disable-scripts --disable-doc --disable-nls
  nice make -j"$jobs" -C src/liblzma
  make -C src/liblzma install
}

build_googletest() { cross_cmake "$1" googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON; }
build_fmt() { cross_cmake "$1" fmt -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON; }
build_spdlog() {
  # With fmt of its own as a library, as Debian's spdlog is built.
  cross_cmake "$1" spdlog -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_SHARED=OFF -DSPDLOG_BUILD_EXAMPLE=OFF \
    -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_INSTALL=ON
}
build_nlohmann_json() { cross_cmake "$1" nlohmann-json -DJSON_BuildTests=OFF -DJSON_Install=ON; }
build_benchmark() {
  # Its version comes from git tags, or as Debian gives it.
  cross_cmake "$1" benchmark -DGIT_VERSION="${1##*-}" -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
    -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_INSTALL_DOCS=OFF -DBENCHMARK_ENABLE_INSTALL=ON
}

build_cpp_httplib() {
  # Debian's header declares only; the definitions come from split.py, as
  # Debian's own build makes them, into a static library. The same
  # HTTPS and gzip support as Debian's (no Brotli: Debian has no MinGW
  # build of it). Not CPPHTTPLIB_USE_POLL, which Debian builds with: the
  # split header's tail undefines the poll -> WSAPoll macro before
  # httplib.cc's definitions, so poll would be undeclared there; select()
  # has no FD_SETSIZE limit on a socket's value on Windows.
  local flags=(-DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT)
  mkdir -p "$work/httplib" && cd "$work/httplib"
  python3 "$1/split.py" --out .
  nice $triple-g++-posix -std=c++17 -O2 -g "${flags[@]}" -I. -I"$deps/include" -c httplib.cc -o httplib.o
  $triple-ar rcs libcpp-httplib.a httplib.o
  install -D -m 644 httplib.h "$deps/include/httplib.h"
  install -D -m 644 libcpp-httplib.a "$deps/lib/libcpp-httplib.a"
  local version
  version=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' httplib.h)
  # Static libraries need what they call after them, in this order.
  cat >"$deps/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=\${pcfiledir}/../..
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (static, MinGW)
Version: $version
Libs: -L\${libdir} -lcpp-httplib -lssl -lcrypto -lz -lws2_32 -lcrypt32
Cflags: -I\${includedir} ${flags[*]}
EOF
}

# Source package, the function that builds it; in build order (spdlog needs
# fmt; cpp-httplib OpenSSL).
recipe=(
  openssl build_openssl
  xz-utils build_liblzma
  googletest build_googletest
  fmtlib build_fmt
  spdlog build_spdlog
  nlohmann-json3 build_nlohmann_json
  cpp-httplib build_cpp_httplib
  benchmark build_benchmark
)

# mirror_for, the machine's own mirror of a suite, comes from there.
source scripts/debian_sources.sh

fetch_sources() {
  local codename mirror security apt_dir keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  mirror=$(mirror_for "$codename")
  [[ -n "$mirror" ]] || { echo "windows.sh: no Debian mirror for '$codename' in /etc/apt" >&2; return 1; }
  security=$(mirror_for "$codename-security")
  apt_dir=$work/apt
  mkdir -p "$work/logs" "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts" "$apt_dir/prefs"
  {
    echo "deb-src [signed-by=$keyring] $mirror $codename main"
    [[ -z "$security" ]] || echo "deb-src [signed-by=$keyring] $security $codename-security main"
  } >"$apt_dir/sources.list"
  local apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
    -o "Dir::Etc::Preferences=$apt_dir/prefs/none" -o "Dir::Etc::PreferencesParts=$apt_dir/prefs"
    -o "Dir::State=$apt_dir/state" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")
  apt-get "${apt_opts[@]}" -qq update
  local i pkg
  for ((i = 0; i < ${#recipe[@]}; i += 2)); do
    pkg=${recipe[i]}
    # The newest of the suites; a security mirror may list a version whose
    # files it no longer serves, and then the release's own is taken.
    mkdir -p "$work/src/$pkg"
    if ! (cd "$work/src/$pkg" && apt-get "${apt_opts[@]}" -qq source --only-source "$pkg") >>"$work/logs/fetch.log" 2>&1; then
      echo "== $pkg: the newest source could not be fetched, taking $codename's" >&2
      rm -rf "$work/src/$pkg" && mkdir -p "$work/src/$pkg"
      (cd "$work/src/$pkg" && apt-get "${apt_opts[@]}" -qq source --only-source "$pkg/$codename") >>"$work/logs/fetch.log" 2>&1 ||
        { tail -n 20 "$work/logs/fetch.log" >&2; return 1; }
    fi
  done
}

build_deps() {
  local i pkg step srcdir log rc
  mkdir -p "$deps/lib/pkgconfig"
  for ((i = 0; i < ${#recipe[@]}; i += 2)); do
    pkg=${recipe[i]} step=${recipe[i + 1]}
    srcdir=$(find "$work/src/$pkg" -mindepth 1 -maxdepth 1 -type d | head -n1)
    log=$work/logs/$pkg.log
    echo "== $pkg: building $(basename "$srcdir")" >&2
    # In a condition, set -e would not stop the step at its first failure.
    set +e
    (
      set -e
      "$step" "$srcdir"
    ) >"$log" 2>&1
    rc=$?
    set -e
    if [[ $rc -ne 0 ]]; then
      tail -n 40 "$log" >&2
      echo "windows.sh: $pkg failed; its log is $log" >&2
      return 1
    fi
  done
}
# --- end of the recipe ------------------------------------------------------

digest=$( {
  declare -f cross_cmake build_openssl build_liblzma build_googletest build_fmt build_spdlog \
    build_nlohmann_json build_benchmark build_cpp_httplib mirror_for fetch_sources build_deps
  echo "${recipe[*]}"
  cat "$root/cmake/mingw-w64.cmake"
  dpkg-query -W -f='${Package} ${Version}\n' g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev
} | sha256sum | cut -c1-16)
deps=${LAGWELL_MINGW_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/lagwell/mingw-$digest}

# Fetches and builds a recipe (pairs of source package and build function)
# into the folder deps names; build_once (scripts/lib.sh) runs it once per
# digest.
build_recipe() {  # build_recipe <package> <function> ...
  local recipe=("$@") work=$deps.work
  rm -rf "$deps" "$work"
  mkdir -p "$work"
  fetch_sources
  build_deps
  # The logs stay; sources and build trees go.
  mv "$work/logs" "$deps/logs"
  rm -rf "$work"
}
build_once "$deps/ready" "$digest" "MinGW libraries" build_recipe "${recipe[@]}"
[[ "$mode" == deps ]] && exit 0

# --- Lagwell for Windows ----------------------------------------------------
# The media tools it carries (ffmpeg.exe, ffprobe.exe), built once per
# machine like the libraries; build/ffmpeg-windows names them.
scripts/ffmpeg.sh windows
source scripts/compiler_cache.sh
if [[ "$mode" == release ]]; then
  release=$root/build/release-windows
  # Paths of the checkout become ".", the linker writes no time stamp, and
  # the symbols go: two builds of one version are the same file.
  cmake -S . -B "$release" -G Ninja "${compiler_cache[@]}" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DLAGWELL_MINGW_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DLAGWELL_VERSION="$2" -DLAGWELL_TESTS=OFF \
    -DLAGWELL_RELEASE_KEYS_FILE="${LAGWELL_RELEASE_KEYS_FILE:-$root/packaging/release-keys}" \
    -DLAGWELL_BENCH=OFF -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$root=." \
    -DCMAKE_EXE_LINKER_FLAGS="-static -s -Wl,--no-insert-timestamp" >/dev/null
  cmake --build "$release" -j "$jobs" --target lagwell
  echo "$release/lagwell.exe"
  exit 0
fi
cmake -S . -B "$build" -G Ninja "${compiler_cache[@]}" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DLAGWELL_MINGW_DEPS="$deps" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
[[ "$mode" == test ]] || exit 0

# --- LuaJIT for Windows -----------------------------------------------------
# OBS runs the script Lagwell writes for it in its LuaJIT; the script's tests
# run it in a luajit.exe under Wine, cross-built once per machine from
# Debian's own luajit source package, fetched and built as the libraries are.
build_luajit() {
  # One static luajit.exe. The tools LuaJIT builds and runs on the way
  # (minilua, buildvm) are this machine's, for a 64-bit target.
  cd "$1/src"
  nice make -j"$jobs" HOST_CC=gcc CROSS=$triple- CC=gcc-posix TARGET_SYS=Windows BUILDMODE=static luajit.exe
  install -D -m 755 luajit.exe "$deps/bin/luajit.exe"
}
luajit_digest=$( {
  declare -f build_luajit fetch_sources build_deps
  dpkg-query -W -f='${Package} ${Version}\n' gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev gcc
} | sha256sum | cut -c1-16)
luajit=${XDG_CACHE_HOME:-$HOME/.cache}/lagwell/luajit-$luajit_digest
deps=$luajit build_once "$luajit/ready" "$luajit_digest" "LuaJIT for Windows" build_recipe luajit build_luajit

# --- its tests under Wine ---------------------------------------------------
# A prefix of the build folder's own (the one the toolchain's emulator names),
# without the .NET and HTML engines Wine would offer to install. One
# persistent server for every test program saves starting one per program.
export WINEPREFIX=$build/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "== making the Wine prefix $WINEPREFIX" >&2
  wineboot --init </dev/null >/dev/null 2>&1
  # The registry is written when that server ends; -p below needs none running.
  wineserver -w
fi
# A server left running on this prefix (an earlier run that was stopped) is
# ended first: -p refuses to start beside it.
wineserver -k >/dev/null 2>&1 || true
wineserver -p
xpid=""
# Whatever runs at the end: the servers of both prefixes, the X server.
finish() {
  WINEPREFIX=$build/wine wineserver -k 2>/dev/null || true
  WINEPREFIX=$build/wine-desktop wineserver -k 2>/dev/null || true
  [[ -z "$xpid" ]] || kill "$xpid" 2>/dev/null || true
}
trap finish EXIT
# Wine's helpers (services, winedevice) would otherwise inherit and hold
# ctest's output pipe.
wine wineboot </dev/null >/dev/null 2>&1
# At most four at a time: every Wine process goes through the one Wine
# server, and many starting at once have been seen to stall for seconds. A
# test that fails is run once more: now and then a Wine process ends at its
# start, in 10 ms with nothing said, which is Wine's and no test's fault.
[[ -n "${LAGWELL_RETRIED:-}" ]] && own_retried=0 || own_retried=1
ctest_once_more --test-dir "$build" --output-on-failure -j "$((jobs < 4 ? jobs : 4))" --timeout 300
echo "== skipped under Wine, and why:"
skip_reasons "$build"
if [[ -z "${LAGWELL_LINUX_E2E:-}" ]]; then
  echo "== skipped: lagwell.exe end to end, the OBS script, the self-update, the release files and the desktop" \
    "(they are driven by the Linux build's e2e_tests: set LAGWELL_LINUX_E2E to build/debug/tests/e2e_tests)" >&2
fi
# The same for the end-to-end cases below: the command's last argument is
# its --gtest_filter, and the cases that failed run once more on their own
# (once_more). A fault of the program's fails both times.
if [[ -n "${LAGWELL_LINUX_E2E:-}" ]]; then
  echo "== lagwell.exe end to end, under Wine" >&2
  once_more env LAGWELL_WINDOWS_BINARY=$build/lagwell.exe LAGWELL_WINDOWS_TEST_BROWSER=$build/tests/fake_browser.exe \
    timeout 900 "$LAGWELL_LINUX_E2E" --gtest_filter='WindowsProgram.*:WindowsMedia.*'
fi
if [[ -n "${LAGWELL_LINUX_E2E:-}" ]]; then
  # OBS's script run in luajit.exe, the self-update between two release
  # builds of lagwell.exe, and the release files made of those builds.
  echo "== the OBS script, the self-update and the release files of lagwell.exe, under Wine" >&2
  once_more env LAGWELL_WINDOWS_BINARY=$build/lagwell.exe LAGWELL_WINDOWS_LUAJIT=$luajit/bin/luajit.exe \
    LAGWELL_WINDOWS_RELEASES=$build/tests timeout 900 "$LAGWELL_LINUX_E2E" \
    --gtest_filter='WindowsObsScript.*:WindowsUpdate.*:Release.*'
fi
# The pages served by lagwell.exe in Linux's chromium, where the page tests'
# packages are installed (scripts/test.sh does): the dashboard offline and
# live, its settings dialog with the drive test, the dump, and the setup
# flow from an empty setup to a stream on nginx.
echo "== pages of lagwell.exe in chromium" >&2
install_missing chromium
command -v node >/dev/null && command -v npm >/dev/null || install_missing nodejs npm
if (cd tests/web && npm ci --no-audit --no-fund --loglevel=error); then
  LAGWELL_WINDOWS_BINARY=$build/lagwell.exe LAGWELL_SCREENSHOTS=$root/build/screenshots/windows timeout 900 \
    node --test --test-concurrency=1 \
    --test-name-pattern='^(offline: header|settings dialog|live: timer|dump: one press|from an empty setup|two windows)' \
    tests/web/dashboard.test.mjs tests/web/flow.test.mjs
else
  echo "== skipped: the pages of lagwell.exe (the page tests' packages could not be installed)" >&2
fi
# The desktop: the tray, the window, the message boxes and the folder dialog,
# on an X server of the stage's own. A Wine server started without a display
# can't make windows, so these run in a prefix of their own whose server
# starts on that display.
if [[ -n "${LAGWELL_LINUX_E2E:-}" ]]; then
  install_missing xvfb xdotool
  echo "== lagwell.exe on a desktop, under Wine" >&2
  wineserver -k || true
  shown=$(mktemp)
  Xvfb -displayfd 9 -screen 0 1600x1000x24 -nolisten tcp 9>"$shown" >/dev/null 2>&1 &
  xpid=$!
  for _ in $(seq 100); do
    [[ -s "$shown" ]] && break
    sleep 0.1
  done
  export DISPLAY=:$(head -n1 "$shown")
  rm -f "$shown"
  export WINEPREFIX=$build/wine-desktop
  if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    wineboot --init </dev/null >/dev/null 2>&1
    wineserver -w
  fi
  wineserver -k >/dev/null 2>&1 || true
  wineserver -p
  wine wineboot </dev/null >/dev/null 2>&1
  once_more env LAGWELL_WINE_DESKTOP=1 LAGWELL_WINDOWS_BINARY=$build/lagwell.exe LAGWELL_WINDOWS_TEST_TOOLS=$build/tests \
    LAGWELL_SCREENSHOTS=$root/build/screenshots/windows timeout 900 "$LAGWELL_LINUX_E2E" --gtest_filter='WindowsDesktop.*'
fi
if ((own_retried)); then retried_report; fi
