#!/usr/bin/env bash
# Builds the ffmpeg and ffprobe that Lagwell carries (7.1, for Enhanced RTMP in
# FLV and crash-safe fragmented MP4, which Debian 12's 5.1 lacks), once per
# machine, into a folder outside the checkout named for a digest of this
# script and of the compiler and libraries it builds with; build/ffmpeg then
# names that folder, so every checkout and CI job on the machine shares one
# build. A second run with the same recipe does nothing. The source is
# Debian's own package of the next release, fetched through a private apt
# setup in the build's work folder so the machine's apt is left as it is; the
# mirror is the one the machine's own apt sources name.
# Usage: scripts/ffmpeg.sh [build folder, default the shared one]
# LAGWELL_FFMPEG_CACHE names another folder for the shared builds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

digest=$( {
  cat "$root/scripts/ffmpeg.sh"
  dpkg-query -W -f='${Package} ${Version}\n' gcc nasm libx264-dev libx265-dev libnuma-dev libsvtav1enc-dev \
    libdav1d-dev libva-dev zlib1g-dev 2>/dev/null || true
} | sha256sum | cut -c1-16)
if [[ $# -gt 0 ]]; then
  out=$1
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  link=""
else
  cache=${LAGWELL_FFMPEG_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lagwell}
  out=$cache/ffmpeg-$digest
  link=$root/build/ffmpeg
fi
mkdir -p "$(dirname "$out")"

# One builder at a time per folder; a second run waits and then finds it done.
exec 9>"$out.lock"
flock 9
point_link() {
  [[ -n "$link" ]] || return 0
  mkdir -p "$(dirname "$link")"
  # A folder of an older script's (built inside the checkout) gives way.
  [[ -L "$link" || ! -e "$link" ]] || rm -rf "$link"
  ln -sfn "$out" "$link"
}
if [[ -x "$out/bin/ffmpeg" && -x "$out/bin/ffprobe" && -f "$out/tools.xz" && -f "$out/stamp" && "$(cat "$out/stamp")" == "$digest" ]]; then
  point_link
  exit 0
fi
echo "== ffmpeg: building into $out (once per machine)" >&2
mkdir -p "$out"

# --- fetch the source -------------------------------------------------------
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
case "$codename" in
  bookworm) suite=trixie ;;   # Debian 13 carries FFmpeg 7.1
  trixie) suite=trixie ;;
  *) echo "ffmpeg.sh: no source suite known for '$codename'" >&2; exit 1 ;;
esac

# The first Debian archive URI of the machine's own sources (deb822 or one-line).
mirror=""
for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list /etc/apt/sources.list; do
  [[ -f "$f" ]] || continue
  if [[ "$f" == *.sources ]]; then
    uri=$(awk -v cn="$codename" '
      /^[[:space:]]*$/ { if (u != "" && s ~ ("(^| )" cn "( |$)")) { print u; exit } u=""; s=""; next }
      /^URIs:/ { u=$2 } /^Suites:/ { $1=""; s=$0 }
      END { if (u != "" && s ~ ("(^| )" cn "( |$)")) print u }' "$f" | head -n1)
  else
    uri=$(awk -v cn="$codename" '$1=="deb" { i=2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ } if ($(i+1)==cn) { print $i; exit } }' "$f")
  fi
  if [[ -n "$uri" ]]; then mirror=$uri; break; fi
done
[[ -n "$mirror" ]] || { echo "ffmpeg.sh: no Debian mirror for $codename in /etc/apt" >&2; exit 1; }

apt_dir=$out/apt
mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts" "$apt_dir/prefs"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" >"$apt_dir/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::Etc::Preferences=$apt_dir/prefs/none" -o "Dir::Etc::PreferencesParts=$apt_dir/prefs"
  -o "Dir::State=$apt_dir/state" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")

src=$out/src
if ! ls -d "$src"/ffmpeg-7.1* >/dev/null 2>&1; then
  echo "== ffmpeg: fetching the source of $suite" >&2
  apt-get "${apt_opts[@]}" -qq update
  rm -rf "$src" && mkdir -p "$src"
  (cd "$src" && apt-get "${apt_opts[@]}" -qq source "ffmpeg/$suite")
fi
srcdir=$(ls -d "$src"/ffmpeg-7.1* | head -n1)

# --- configure and build ----------------------------------------------------
# Hardware encoding is VA-API only: FFmpeg 7.1 needs NVIDIA codec headers newer
# (11.1.5.3 and up) than Debian 12's libffmpeg-nvenc-dev.
stage=$out/stage
rm -rf "$stage" && mkdir -p "$stage/static"
# Link statically where Debian ships the archive: a folder holding only the .a
# files, searched first, makes the linker take them over the shared ones.
for lib in libx264 libx265 libnuma libz; do
  for d in /usr/lib/x86_64-linux-gnu /usr/lib/aarch64-linux-gnu /usr/lib; do
    if [[ -f "$d/$lib.a" ]]; then ln -sf "$d/$lib.a" "$stage/static/$lib.a"; break; fi
  done
done

obj=$out/obj
rm -rf "$obj" && mkdir -p "$obj"
cd "$obj"
echo "== ffmpeg: configuring" >&2
"$srcdir/configure" \
  --disable-everything --disable-autodetect --disable-network --disable-doc \
  --disable-ffplay --disable-avdevice --disable-swresample --disable-postproc \
  --disable-debug --enable-gpl --pkg-config-flags=--static \
  --extra-ldflags="-L$stage/static" --extra-libs="-lstdc++ -lpthread -ldl -lm" \
  --enable-protocol=file,pipe \
  --enable-demuxer=image2,png_pipe,flv,live_flv \
  --enable-muxer=flv,image2,matroska,mp4,mov \
  --enable-parser=h264,hevc,av1,png \
  --enable-bsfs \
  --enable-filter=buffer,buffersink,format,scale,color,trim,geq,split,gblur,colorchannelmixer,overlay,rotate,xfade,setsar,null,copy \
  --enable-decoder=png,h264,hevc,libdav1d \
  --enable-encoder=png,libx264,libx265,libsvtav1,h264_vaapi,hevc_vaapi,av1_vaapi \
  --enable-zlib --enable-libx264 --enable-libx265 --enable-libsvtav1 --enable-libdav1d \
  --enable-vaapi \
  >"$out/configure.log" 2>&1 || { tail -n 30 "$out/configure.log" "$obj/ffbuild/config.log" >&2; exit 1; }
echo "== ffmpeg: building (-j${FFMPEG_JOBS:-$(nproc)})" >&2
nice make -j"${FFMPEG_JOBS:-$(nproc)}" ffmpeg ffprobe >"$out/make.log" 2>&1 || { tail -n 40 "$out/make.log" >&2; exit 1; }
mkdir -p "$out/bin"
for t in ffmpeg ffprobe; do
  strip -o "$out/bin/$t.tmp" "$obj/$t" && mv "$out/bin/$t.tmp" "$out/bin/$t"
done
rm -rf "$obj"

# What the program embeds: both executables in one xz stream (they share most
# of their code, which a large dictionary finds; 47 MB become about 4), and
# their sizes and the version folder name, 12 hex digits of the SHA-256 of
# ffmpeg's bytes followed by ffprobe's.
echo "== ffmpeg: packing" >&2
cat "$out/bin/ffmpeg" "$out/bin/ffprobe" | xz -9 -T1 -c >"$out/tools.xz.tmp"
mv "$out/tools.xz.tmp" "$out/tools.xz"
{
  echo "version $(cat "$out/bin/ffmpeg" "$out/bin/ffprobe" | sha256sum | cut -c1-12)"
  echo "ffmpeg $(stat -c %s "$out/bin/ffmpeg")"
  echo "ffprobe $(stat -c %s "$out/bin/ffprobe")"
} >"$out/tools.txt"

echo "$digest" >"$out/stamp"
point_link
"$out/bin/ffmpeg" -hide_banner -version | head -n1 >&2
