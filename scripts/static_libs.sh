#!/usr/bin/env bash
# The library a Linux release links into the program because its version,
# and the name of its shared library, differ between the Debian and Ubuntu
# releases the package installs on: cpp-httplib, whose Debian package holds
# only its declarations (the rest is in a shared library). It is built whole
# from Debian's own source package, as a static library, once per machine
# into a folder named for a digest of this recipe. (fmt and spdlog are used
# header-only in a release build instead: CMake's LAGWELL_PORTABLE.)
# Prints the folder; its lib/pkgconfig goes on PKG_CONFIG_PATH.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/debian_sources.sh

digest=$( {
  cat scripts/static_libs.sh
  dpkg-query -W -f='${Package} ${Version}\n' g++ libssl-dev zlib1g-dev libbrotli-dev
} | sha256sum | cut -c1-16)
out=${XDG_CACHE_HOME:-$HOME/.cache}/lagwell/static-$digest
mkdir -p "$(dirname "$out")"
exec 9>"$out.lock"
flock 9
if [[ ! -f "$out/ready" ]]; then
  echo "== cpp-httplib: building a static library into $out (once per machine)" >&2
  rm -rf "$out" "$out.work"
  work=$out.work
  mkdir -p "$work"
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  source_apt "$work/apt" "$codename"
  fetch_source "$work/src" "cpp-httplib/$codename" >"$work/fetch.log" 2>&1 || { tail -n 20 "$work/fetch.log" >&2; exit 1; }
  srcdir=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d | head -n1)
  (cd "$work" && python3 "$srcdir/split.py" --out .)
  # The support Debian's build has, and poll(), which has no limit on a
  # descriptor's number as select() has.
  support=(-DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT -DCPPHTTPLIB_BROTLI_SUPPORT)
  g++ -std=c++17 -O2 -fPIC -D_FORTIFY_SOURCE=2 -fstack-protector-strong "${support[@]}" -DCPPHTTPLIB_USE_POLL \
    -I"$work" -c "$work/httplib.cc" -o "$work/httplib.o"
  install -D -m 644 "$work/httplib.h" "$out/include/httplib.h"
  mkdir -p "$out/lib/pkgconfig"
  ar rcs "$out/lib/libcpp-httplib.a" "$work/httplib.o"
  cat >"$out/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$out
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (static)
Version: $(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$work/httplib.h")
Libs: -L\${libdir} -lcpp-httplib -lssl -lcrypto -lz -lbrotlidec -lbrotlienc -lbrotlicommon -pthread
Cflags: -I\${includedir} ${support[*]}
EOF
  rm -rf "$work"
  echo "$digest" >"$out/ready"
fi
echo "$out"
