#!/usr/bin/env bash
# Builds the rtmpdump that the encrypted-handshake test talks to, once per
# machine, from Debian's own source package, against OpenSSL. Debian's
# rtmpdump uses GnuTLS and nettle, and on some processors it can't make its
# Diffie-Hellman key at all ("DH public key does not fulfill y^q mod p = 1"),
# so it never sends a byte. build/rtmpdump names the folder the program is
# in. A machine where it can't be built leaves the link out, and the test
# then checks the rtmpdump on the search path and skips with its words if it
# fails on its own.
#
# Usage: scripts/rtmpdump.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/debian_sources.sh
source scripts/lib.sh
link=$root/build/rtmpdump
patch_file=$root/scripts/patches/rtmpdump-openssl3.patch

build_rtmpdump() {
  local codename src
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  source_apt "$out/apt" "$codename"
  rm -rf "$out/src"
  fetch_source "$out/src" "rtmpdump/$codename"
  src=$(find "$out/src" -mindepth 1 -maxdepth 1 -type d -name 'rtmpdump*' | head -n1)
  patch -d "$src" -p1 --quiet <"$patch_file"
  # The program alone, linked with librtmp statically: nothing of it is
  # installed on the machine.
  make -C "$src" -j"$(nproc)" SYS=posix CRYPTO=OPENSSL SHARED= XCFLAGS=-w rtmpdump >"$out/build.log" 2>&1
  install -m 755 "$src/rtmpdump" "$out/rtmpdump"
}

digest=$( {
  declare -f build_rtmpdump
  cat "$patch_file" "$root/scripts/debian_sources.sh"
  dpkg-query -W -f='${Package} ${Version}\n' libssl-dev zlib1g-dev gcc 2>/dev/null || true
} | sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/lagwell
out=$cache/rtmpdump-$digest
mkdir -p "$root/build"
# A machine where it can't be built goes on without it: the build runs in a
# shell of its own, where set -e still stops it at the first failing step.
set +e
(
  set -e
  build_once "$out/stamp" "$digest" rtmpdump build_rtmpdump
)
built=$?
set -e
if [[ $built -ne 0 || ! -x "$out/rtmpdump" ]]; then
  echo "== rtmpdump: could not be built (see $out/build.log); the test checks the system's" >&2
  rm -f "$link"
  exit 0
fi
ln -sfn "$out" "$link"
