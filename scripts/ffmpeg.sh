#!/usr/bin/env bash
# Builds the ffmpeg and ffprobe that Lagwell carries (7.1, for Enhanced RTMP in
# FLV and crash-safe fragmented MP4, which Debian 12's 5.1 lacks), once per
# machine, into a folder outside the checkout named for a digest of the
# recipe and of the compiler and libraries it builds with; build/ffmpeg (or
# build/ffmpeg-windows) then names that folder, so every checkout and CI job
# on the machine shares one build. A second run with the same recipe does
# nothing. The source is Debian's own package of the next release, fetched
# through a private apt setup in the build's work folder so the machine's apt
# is left as it is; the mirror is the one the machine's own apt sources name.
#
# Usage: scripts/ffmpeg.sh [linux|windows] [build folder, default the shared one]
#   linux    (the default) the tools of the Linux program
#   windows  ffmpeg.exe and ffprobe.exe, cross-built with MinGW-w64 (which
#            scripts/windows.sh installs) and linked statically, with the
#            libraries they need cross-built from Debian's sources too
# LAGWELL_FFMPEG_CACHE names another folder for the shared builds;
# FFMPEG_JOBS how many compiles run at once (all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/debian_sources.sh
source scripts/compiler_cache.sh
source scripts/lib.sh
target=linux
if [[ $# -gt 0 && ("$1" == linux || "$1" == windows) ]]; then
  target=$1
  shift
fi
jobs=${FFMPEG_JOBS:-$(nproc)}

# --- the recipe -------------------------------------------------------------
# The functions and lists from here to the end of the recipe go into the
# digest of the target's build, with its compilers' and libraries' package
# versions.

# What both systems' tools are made of: what recording, the delay screen and
# the audio stretch (AAC in ADTS, decoded, atempo, encoded again) run, and
# nothing else. atempo takes packed samples only and AAC's are planar: the
# graph converts with aresample, which is swresample's.
common_config=(
  --disable-everything --disable-autodetect --disable-network --disable-doc
  --disable-ffplay --disable-avdevice --disable-postproc
  --disable-debug --enable-gpl --pkg-config-flags=--static
  --enable-protocol=file,pipe
  --enable-demuxer=image2,png_pipe,flv,live_flv,aac
  --enable-muxer=flv,image2,matroska,mp4,mov,adts
  --enable-parser=h264,hevc,av1,png,aac
  --enable-bsfs
  --enable-filter=buffer,buffersink,format,scale,color,split,overlay,loop,setpts,setsar,null,copy
  --enable-filter=abuffer,abuffersink,atempo,aresample,aformat,asplit,atrim,asetpts,acrossfade
  --enable-decoder=png,h264,hevc,libdav1d,aac
  --enable-encoder=aac
  --enable-zlib --enable-libdav1d
)

# The source of the next release, in $out/src (kept: a changed recipe builds
# again without fetching it again).
fetch_ffmpeg() {
  local codename suite
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  case "$codename" in
    bookworm) suite=trixie ;;   # Debian 13 carries FFmpeg 7.1
    trixie) suite=trixie ;;
    *) echo "ffmpeg.sh: no source suite known for '$codename'" >&2; return 1 ;;
  esac
  src=$out/src
  if ! ls -d "$src"/ffmpeg-7.1* >/dev/null 2>&1; then
    echo "== ffmpeg: fetching the source of $suite" >&2
    source_apt "$out/apt" "$suite"
    rm -rf "$src"
    fetch_source "$src" "ffmpeg/$suite"
  fi
  srcdir=$(ls -d "$src"/ffmpeg-7.1* | head -n1)
}

# What the program embeds: both executables in one xz stream, and their sizes
# and the version folder name, 12 hex digits of the SHA-256 of ffmpeg's bytes
# followed by ffprobe's. The files in bin/ keep their system's names; the
# table names the tools. The dictionary is 8 MiB: the program unpacks through
# it, so it is what the unpacking adds to the program's memory for a moment
# (the 64 MiB of -9 made 47 MB into 3.8 instead of 6.5, for 47 MB more).
# Packing isn't part of the build's digest: a change here packs again.
pack_tools() {  # pack_tools <ffmpeg file> <ffprobe file>
  echo "== ffmpeg: packing" >&2
  cat "$1" "$2" | xz -T1 --lzma2=preset=9,dict=8MiB -c >"$out/tools.xz.tmp"
  mv "$out/tools.xz.tmp" "$out/tools.xz"
  {
    echo "version $(cat "$1" "$2" | sha256sum | cut -c1-12)"
    echo "ffmpeg $(stat -c %s "$1")"
    echo "ffprobe $(stat -c %s "$2")"
  } >"$out/tools.txt"
}

build_linux() {
  fetch_ffmpeg
  # Hardware encoding is VA-API only: FFmpeg 7.1 needs NVIDIA codec headers
  # newer (11.1.5.3 and up) than Debian 12's libffmpeg-nvenc-dev.
  local stage=$out/stage obj=$out/obj lib d t
  rm -rf "$stage" && mkdir -p "$stage/static"
  # Link statically where Debian ships the archive: a folder holding only the
  # .a files, searched first, makes the linker take them over the shared ones.
  for lib in libx264 libx265 libnuma libz; do
    for d in /usr/lib/x86_64-linux-gnu /usr/lib/aarch64-linux-gnu /usr/lib; do
      if [[ -f "$d/$lib.a" ]]; then ln -sf "$d/$lib.a" "$stage/static/$lib.a"; break; fi
    done
  done
  rm -rf "$obj" && mkdir -p "$obj"
  cd "$obj"
  echo "== ffmpeg: configuring" >&2
  "$srcdir/configure" "${common_config[@]}" \
    --extra-ldflags="-L$stage/static" --extra-libs="-lstdc++ -lpthread -ldl -lm" \
    --enable-encoder=png,libx264,libx265,libsvtav1,h264_vaapi,hevc_vaapi,av1_vaapi \
    --enable-libx264 --enable-libx265 --enable-libsvtav1 --enable-vaapi \
    >"$out/configure.log" 2>&1 || { tail -n 30 "$out/configure.log" "$obj/ffbuild/config.log" >&2; return 1; }
  echo "== ffmpeg: building (-j$jobs)" >&2
  nice make -j"$jobs" ffmpeg ffprobe >"$out/make.log" 2>&1 || { tail -n 40 "$out/make.log" >&2; return 1; }
  mkdir -p "$out/bin"
  for t in ffmpeg ffprobe; do
    strip -o "$out/bin/$t.tmp" "$obj/$t" && mv "$out/bin/$t.tmp" "$out/bin/$t"
  done
  cd "$root"
  rm -rf "$obj"
  pack_tools "$out/bin/ffmpeg" "$out/bin/ffprobe"
}

# --- Windows ----------------------------------------------------------------
triple=x86_64-w64-mingw32

# The libraries ffmpeg.exe links, each from the newest Debian release whose
# source package the mirror serves whole, else the upstream tarball of the
# newest it has (fetch_source): the NVIDIA codec headers FFmpeg 7.1 needs are
# only in the next release, Intel's video processing library (Quick Sync)
# only in this one, as oneVPL. Built in this order, into $deps.
windows_libs=(
  nv-codec-headers/trixie win_nv_codec_headers
  dav1d/trixie win_dav1d
  x264/bookworm win_x264
  x265/bookworm win_x265
  onevpl/bookworm win_onevpl
)

win_cmake() {  # win_cmake <source folder> <name> [cmake options]
  local srcdir=$1 name=$2
  shift 2
  cmake -S "$srcdir" -B "$work/$name" -G Ninja "${compiler_cache[@]}" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DLAGWELL_MINGW_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" \
    -DBUILD_SHARED_LIBS=OFF "$@"
  nice cmake --build "$work/$name" -j "$jobs"
  cmake --install "$work/$name"
}

# Headers only: FFmpeg loads NVIDIA's driver library itself when it runs.
win_nv_codec_headers() { make -C "$1" PREFIX="$deps" install; }

win_dav1d() {
  cat >"$work/mingw.meson" <<EOF
[binaries]
c = ['ccache', '$triple-gcc-posix']
ar = '$triple-ar'
strip = '$triple-strip'
windres = '$triple-windres'
pkg-config = 'pkg-config'

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF
  meson setup "$work/dav1d" "$1" --cross-file "$work/mingw.meson" --prefix="$deps" --libdir=lib \
    --buildtype=release -Ddefault_library=static -Denable_tools=false -Denable_tests=false -Denable_examples=false
  nice ninja -C "$work/dav1d" -j "$jobs" install
}

# 8- and 10-bit in one library, as Debian builds it.
win_x264() {
  mkdir -p "$work/x264" && cd "$work/x264"
  CC=$triple-gcc-posix "$1/configure" --host=$triple --cross-prefix=$triple- --prefix="$deps" \
    --enable-static --disable-cli --disable-opencl
  nice make -j"$jobs"
  make install
}

# 8-bit only: a 10-bit HEVC stream's delay screen needs a hardware encoder
# (the three-depth build costs three times the time).
win_x265() { win_cmake "$1/source" x265 -DENABLE_SHARED=OFF -DENABLE_CLI=OFF; }

# The dispatcher, which finds the GPU's runtime when ffmpeg.exe runs.
win_onevpl() {
  win_cmake "$1" onevpl -DBUILD_TOOLS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTS=OFF -DINSTALL_EXAMPLES=OFF \
    -DBUILD_DISPATCHER_ONEVPL_EXPERIMENTAL=OFF
}

# What ffmpeg.exe and ffprobe.exe may import: Windows' own DLLs only, so
# they run from any folder.
windows_dlls=(advapi32.dll bcrypt.dll gdi32.dll kernel32.dll msvcrt.dll ole32.dll oleaut32.dll shell32.dll
  user32.dll)

build_windows() {
  fetch_ffmpeg
  work=$out/work
  deps=$out/deps
  rm -rf "$work" "$deps" && mkdir -p "$work/logs" "$deps/lib/pkgconfig"
  # Paths below the build's folder hashed relative to it: a changed recipe
  # (a new folder) compiles from the compiler cache what it didn't change.
  export CCACHE_BASEDIR=$out
  local codename i pkg step libsrc log rc start t dll
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  source_apt "$work/apt" "$codename" trixie
  for ((i = 0; i < ${#windows_libs[@]}; i += 2)); do
    pkg=${windows_libs[i]} step=${windows_libs[i + 1]}
    fetch_source "$work/src/${pkg%/*}" "$pkg" >>"$work/logs/fetch.log" 2>&1 ||
      { tail -n 20 "$work/logs/fetch.log" >&2; return 1; }
    libsrc=$(find "$work/src/${pkg%/*}" -mindepth 1 -maxdepth 1 -type d | head -n1)
    log=$work/logs/${pkg%/*}.log
    echo "== ffmpeg for Windows: building $(basename "$libsrc")" >&2
    start=$SECONDS
    # In a condition, set -e would not stop the step at its first failure.
    set +e
    (
      set -e
      export PKG_CONFIG_LIBDIR=$deps/lib/pkgconfig:/usr/$triple/lib/pkgconfig PKG_CONFIG_PATH=""
      "$step" "$libsrc"
    ) >"$log" 2>&1
    rc=$?
    set -e
    if [[ $rc -ne 0 ]]; then
      tail -n 40 "$log" >&2
      echo "ffmpeg.sh: ${pkg%/*} failed; its log is $log" >&2
      return 1
    fi
    echo "== ffmpeg for Windows: ${pkg%/*} took $((SECONDS - start)) s" >&2
  done

  mkdir -p "$work/ffmpeg" && cd "$work/ffmpeg"
  echo "== ffmpeg for Windows: configuring" >&2
  start=$SECONDS
  # No AMD AMF: Debian has its headers only as a copy inside GStreamer's
  # source, 1.4.24 in this release (FFmpeg 7.1 needs 1.4.33), and the next
  # release's isn't on the mirror.
  PKG_CONFIG_LIBDIR=$deps/lib/pkgconfig:/usr/$triple/lib/pkgconfig PKG_CONFIG_PATH="" \
    "$srcdir/configure" "${common_config[@]}" \
    --enable-cross-compile --target-os=mingw32 --arch=x86_64 --cross-prefix=$triple- \
    --cc="ccache $triple-gcc-posix" --cxx="ccache $triple-g++-posix" --pkg-config=pkg-config \
    --extra-ldflags=-static \
    --enable-encoder=png,libx264,libx265,h264_nvenc,hevc_nvenc,av1_nvenc,h264_qsv,hevc_qsv,av1_qsv,h264_mf,hevc_mf \
    --enable-libx264 --enable-libx265 --enable-w32threads --enable-ffnvcodec --enable-nvenc --enable-libvpl \
    --enable-mediafoundation --enable-d3d11va --enable-dxva2 \
    >"$out/configure.log" 2>&1 || { tail -n 30 "$out/configure.log" "$work/ffmpeg/ffbuild/config.log" >&2; return 1; }
  echo "== ffmpeg for Windows: building (-j$jobs)" >&2
  nice make -j"$jobs" ffmpeg.exe ffprobe.exe >"$out/make.log" 2>&1 || { tail -n 40 "$out/make.log" >&2; return 1; }
  echo "== ffmpeg for Windows: configured and built in $((SECONDS - start)) s" >&2
  for t in ffmpeg ffprobe; do
    for dll in $($triple-objdump -p "$t.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '[:upper:]' '[:lower:]'); do
      [[ " ${windows_dlls[*]} " == *" $dll "* ]] || { echo "ffmpeg.sh: $t.exe imports $dll" >&2; return 1; }
    done
  done
  mkdir -p "$out/bin"
  for t in ffmpeg ffprobe; do
    $triple-strip -o "$out/bin/$t.exe.tmp" "$t.exe" && mv "$out/bin/$t.exe.tmp" "$out/bin/$t.exe"
  done
  cd "$root"
  # The logs stay; the libraries' sources and build trees go.
  rm -rf "$out/logs" && mv "$work/logs" "$out/logs"
  rm -rf "$work" "$deps"
  pack_tools "$out/bin/ffmpeg.exe" "$out/bin/ffprobe.exe"
}
# --- end of the recipe ------------------------------------------------------

if [[ "$target" == linux ]]; then
  recipe_fns=(build_linux)
  recipe_pkgs=(gcc nasm libx264-dev libx265-dev libnuma-dev libsvtav1enc-dev libdav1d-dev libva-dev zlib1g-dev)
  name=ffmpeg
  tools=(bin/ffmpeg bin/ffprobe)
else
  recipe_fns=(build_windows win_cmake win_nv_codec_headers win_dav1d win_x264 win_x265 win_onevpl)
  recipe_pkgs=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev nasm meson cmake)
  name=ffmpeg-windows
  tools=(bin/ffmpeg.exe bin/ffprobe.exe)
fi
digest=$( {
  declare -f fetch_ffmpeg "${recipe_fns[@]}"
  declare -p common_config
  [[ "$target" == linux ]] || declare -p windows_libs windows_dlls
  [[ "$target" == linux ]] || cat "$root/cmake/mingw-w64.cmake"
  cat "$root/scripts/debian_sources.sh"
  dpkg-query -W -f='${Package} ${Version}\n' "${recipe_pkgs[@]}" 2>/dev/null || true
} | sha256sum | cut -c1-16)
if [[ $# -gt 0 ]]; then
  out=$1
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  link=""
else
  cache=${LAGWELL_FFMPEG_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lagwell}
  out=$cache/$name-$digest
  link=$root/build/$name
fi
mkdir -p "$(dirname "$out")"

point_link() {
  [[ -n "$link" ]] || return 0
  mkdir -p "$(dirname "$link")"
  # A folder of an older script's (built inside the checkout) gives way.
  [[ -L "$link" || ! -e "$link" ]] || rm -rf "$link"
  ln -sfn "$out" "$link"
}
packing=$(declare -f pack_tools | sha256sum | cut -c1-16)
# A build packs its tools as its last step.
build_tools() {
  "build_$target"
  echo "$packing" >"$out/packed"
  echo "== $name: built with $jobs jobs on $(nproc) cores" >&2
  if [[ "$target" == linux ]]; then "$out/bin/ffmpeg" -hide_banner -version | head -n1 >&2; fi
}
build_once "$out/stamp" "$digest" "$name" build_tools
build_once "$out/packed" "$packing" "$name packed" pack_tools "$out/${tools[0]}" "$out/${tools[1]}"
point_link
