#!/usr/bin/env bash
# Makes the release files of one version in dist/:
#   lagwell.exe                 the Windows program, one file
#   latest.json                 the release manifest the program's updater
#                               reads, signed with KEYFILE
#   lagwell_VERSION_amd64.deb   the Debian package (Debian 12 and later)
#   SHA256SUMS
#
# Usage: scripts/release.sh VERSION KEYFILE
#   VERSION  three numbers, 0.2.0
#   KEYFILE  the maker's Ed25519 private key (PEM). Its public half must be
#            one of the release keys that both programs are built with
#            (packaging/release-keys), or their updaters refuse the release.
# LAGWELL_RELEASE_KEYS_FILE  another file of release keys (the maker's own)
# LAGWELL_RELEASE_URL   where lagwell.exe will be downloaded from (default:
#                       VERSION/lagwell.exe beside the manifest the program
#                       reads, LAGWELL_RELEASE_MANIFEST)
# LAGWELL_RELEASE_NOTES the notes the update banner shows
# LAGWELL_DIST          another folder for the files
# LAGWELL_RELEASE_EXE and LAGWELL_RELEASE_LINUX name programs already built
# (the tests' release copies): they are packaged as they are, nothing is
# built, and LAGWELL_RELEASE_URL must be given.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
  exit 2
}
[[ $# -eq 2 ]] || usage
version=$1
[[ "$version" =~ ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$ ]] ||
  { echo "release.sh: $version is not a version of three numbers (0.2.0)" >&2; exit 2; }
[[ -f "$2" ]] || { echo "release.sh: no key file $2" >&2; exit 2; }
key=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
dist=${LAGWELL_DIST:-$root/dist}
notes=${LAGWELL_RELEASE_NOTES:-"Lagwell $version"}

keys_file=${LAGWELL_RELEASE_KEYS_FILE:-$root/packaging/release-keys}
[[ -f "$keys_file" ]] || { echo "release.sh: no release keys file $keys_file" >&2; exit 2; }
keys_file=$(cd "$(dirname "$keys_file")" && pwd)/$(basename "$keys_file")
export LAGWELL_RELEASE_KEYS_FILE=$keys_file

# The key first: a key the programs won't trust is refused before anything
# is built.
command -v openssl >/dev/null || scripts/deps.sh release
public=$( (openssl pkey -in "$key" -pubout -outform DER 2>/dev/null || true) | tail -c 32 | od -An -tx1 -v | tr -d ' \n')
[[ ${#public} -eq 64 ]] || { echo "release.sh: $2 is not an Ed25519 private key" >&2; exit 2; }
grep -qx "$public" "$keys_file" || {
  echo "release.sh: the key's public half $public is not one of the release keys in $keys_file:" >&2
  echo "the updaters would refuse this release (add it there, or name your own file with LAGWELL_RELEASE_KEYS_FILE)" >&2
  exit 1
}
scripts/deps.sh release

if [[ -n "${LAGWELL_RELEASE_EXE:-}${LAGWELL_RELEASE_LINUX:-}" ]]; then
  exe=${LAGWELL_RELEASE_EXE:?LAGWELL_RELEASE_EXE names the Windows program}
  linux=${LAGWELL_RELEASE_LINUX:?LAGWELL_RELEASE_LINUX names the Linux program}
  url=${LAGWELL_RELEASE_URL:?LAGWELL_RELEASE_URL says where lagwell.exe is downloaded from}
else
  # --- the programs, built as they are given out -----------------------------
  scripts/ffmpeg.sh
  source scripts/compiler_cache.sh
  static=$(scripts/static_libs.sh)
  build=$root/build/release-linux
  # Hardened as Debian builds its packages; the libraries whose versions
  # differ between releases of Debian and Ubuntu (fmt, spdlog, cpp-httplib)
  # are inside the program, so one package installs on all of them.
  hardening="-O2 -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection -fcf-protection"
  # A fresh configuration: what pkg-config found in an earlier one (the
  # system's cpp-httplib, say) would otherwise stay.
  rm -f "$build/CMakeCache.txt"
  PKG_CONFIG_PATH=$static/lib/pkgconfig cmake -S . -B "$build" -G Ninja "${compiler_cache[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DLAGWELL_VERSION="$version" -DLAGWELL_PORTABLE=ON \
    -DLAGWELL_RELEASE_KEYS_FILE="$keys_file" \
    -DLAGWELL_TESTS=OFF -DLAGWELL_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$hardening -ffile-prefix-map=$root=." \
    -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro -Wl,-z,now -Wl,--as-needed" >/dev/null
  cmake --build "$build" --target lagwell
  linux=$build/lagwell
  manifest=$(sed -n 's/^LAGWELL_RELEASE_MANIFEST:STRING=//p' "$build/CMakeCache.txt")
  url=${LAGWELL_RELEASE_URL:-${manifest%/*}/$version/lagwell.exe}
  exe=$(scripts/windows.sh release "$version" | tail -n1)
  # Both programs trust the key: a program built with other keys (an old
  # build folder, a cache set by hand) would refuse every later release.
  for program in "$linux" "$exe"; do
    grep -qaF "$public" "$program" || {
      echo "release.sh: $program was built without the release key $public" >&2
      exit 1
    }
  done
fi

rm -rf "$dist"
mkdir -p "$dist"

# --- Windows: the program and the manifest that offers it --------------------
cp "$exe" "$dist/lagwell.exe"
size=$(stat -c %s "$dist/lagwell.exe")
sha=$(sha256sum "$dist/lagwell.exe" | cut -d' ' -f1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# What the signature covers: no line feed at the end.
printf 'lagwell-update\n%s\n%s\n%s\n%s' "$version" "$sha" "$size" "$url" >"$work/message"
sig=$(openssl pkeyutl -sign -inkey "$key" -rawin -in "$work/message" | base64 -w0)
python3 - "$dist/latest.json" "$version" "$url" "$sha" "$size" "$notes" "$sig" <<'EOF'
import json, sys
out, version, url, sha, size, notes, sig = sys.argv[1:]
with open(out, "w") as f:
    json.dump({"version": version, "url": url, "sha256": sha, "size": int(size), "notes": notes, "sig": sig},
              f, indent=2)
    f.write("\n")
EOF

# --- Debian: the package -----------------------------------------------------
deb=$work/lagwell_${version}_amd64
install -d "$deb/DEBIAN" "$deb/usr/bin"
strip --strip-unneeded --remove-section=.comment -o "$deb/usr/bin/lagwell" "$linux"
chmod 0755 "$deb/usr/bin/lagwell"
install -D -m 0644 packaging/lagwell.desktop "$deb/usr/share/applications/lagwell.desktop"
install -D -m 0644 web/lagwell.svg "$deb/usr/share/icons/hicolor/scalable/apps/lagwell.svg"
install -d "$deb/usr/share/icons/hicolor/256x256/apps"
rsvg-convert -w 256 -h 256 -o "$deb/usr/share/icons/hicolor/256x256/apps/lagwell.png" web/lagwell.svg
install -d "$deb/usr/share/doc/lagwell" "$deb/usr/share/man/man1" "$deb/usr/lib/lagwell"
{
  cat packaging/copyright
  for f in web/fonts/OFL-*.txt; do
    printf '\n%s\n' "$(basename "$f" .txt)"
    sed 's/^/ /; s/^ $/ ./' "$f"
  done
} >"$deb/usr/share/doc/lagwell/copyright"
# The date of the sources, so the same sources give the same package.
when=$(git log -1 --format=%ct 2>/dev/null || echo 0)
{
  echo "lagwell ($version) stable; urgency=medium"
  echo
  echo "  * Lagwell $version."
  echo
  echo " -- Lagwell <releases@lagwell.app>  $(LC_ALL=C date -u -R -d "@$when")"
} | gzip -9n >"$deb/usr/share/doc/lagwell/changelog.gz"
gzip -9n <packaging/lagwell.1 >"$deb/usr/share/man/man1/lagwell.1.gz"
# What tells the program that the package manager updates it.
echo "Installed by the Debian package: the package manager updates Lagwell." >"$deb/usr/lib/lagwell/packaged"
# The libraries the program links, as dpkg-shlibdeps names their packages.
mkdir -p "$work/src/debian"
printf 'Source: lagwell\n\nPackage: lagwell\nArchitecture: amd64\n' >"$work/src/debian/control"
depends=$(cd "$work/src" && dpkg-shlibdeps -O -e"$deb/usr/bin/lagwell" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
# fmt, spdlog and cpp-httplib differ between the releases the package is for:
# a program built here must carry them inside, never depend on them. (The
# tests' copies, packaged as they are, link this machine's.)
if [[ -z "${LAGWELL_RELEASE_LINUX:-}" ]]; then
  inside=$(tr ',' '\n' <<<"$depends" | sed -n 's/^ *\(libfmt[^ ]*\|libspdlog[^ ]*\|libcpp-httplib[^ ]*\).*/\1/p' | paste -sd' ' -)
  [[ -z "$inside" ]] || {
    echo "release.sh: the package would depend on $inside, which must be built into the program" >&2
    exit 1
  }
fi
page=$(sed -n 's/^set(LAGWELL_RELEASE_PAGE "\([^"]*\)".*/\1/p' CMakeLists.txt)
cat >"$deb/DEBIAN/control" <<EOF
Package: lagwell
Version: $version
Architecture: amd64
Maintainer: Lagwell <releases@lagwell.app>
Installed-Size: $(du -sk --exclude=DEBIAN "$deb" | cut -f1)
Depends: $depends
Recommends: chromium
Section: video
Priority: optional
Homepage: $page
Description: broadcast delay between OBS Studio and live-streaming platforms
 OBS publishes RTMP to Lagwell on loopback; Lagwell buffers every packet and
 republishes it to any number of destinations (Twitch, YouTube, TikTok, Kick,
 any RTMP or RTMPS server), live or held back by one shared delay that can be
 built up, skipped or caught up while live, or records it to MP4 or MKV.
 A dashboard in its own window drives it.
EOF
(cd "$deb" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum >DEBIAN/md5sums)
find "$deb" -exec touch -h -d "@$when" {} +
SOURCE_DATE_EPOCH=$when dpkg-deb --root-owner-group -Zxz --build "$deb" "$dist/lagwell_${version}_amd64.deb" >/dev/null

(cd "$dist" && sha256sum lagwell.exe latest.json "lagwell_${version}_amd64.deb" >SHA256SUMS)
echo "release $version: $dist" >&2
