#!/usr/bin/env bash
# Makes the decoder configuration records the picture-size tests read: one
# frame per codec and size, encoded by ffmpeg, with the record cut out of the
# MP4 and the size ffprobe reports written beside it.
# Usage: scripts/make-video-fixtures.sh   (needs ffmpeg, ffprobe, python3)
set -euo pipefail
cd "$(dirname "$0")/.."
out=tests/media/fixtures/video
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
: > "$out/sizes.txt"

make() {  # name encoder size pix_fmt extra-args...
  local name=$1 enc=$2 size=$3 pix=$4
  shift 4
  ffmpeg -v error -y -f lavfi -i "testsrc=size=$size:rate=25" -frames:v 1 -c:v "$enc" -pix_fmt "$pix" "$@" "$tmp/$name.mp4"
  python3 - "$tmp/$name.mp4" "$out/$name.bin" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
for box in (b'avcC', b'hvcC', b'av1C'):
    at = data.find(box)
    if at >= 4:
        size = int.from_bytes(data[at - 4:at], 'big')
        open(sys.argv[2], 'wb').write(data[at + 4:at - 4 + size])
        break
else:
    sys.exit('no decoder configuration record in ' + sys.argv[1])
PY
  echo "$name $(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$tmp/$name.mp4" | tr ',' ' ')" >> "$out/sizes.txt"
}

for size in 1920x1080 1080x1920 1280x720 854x480; do
  make "h264-$size" libx264 "$size" yuv420p
  make "h265-$size" libx265 "$size" yuv420p -x265-params log-level=error
  make "av1-$size" libaom-av1 "$size" yuv420p -cpu-used 8
done
# Odd sizes (4:4:4 allows them), scaling lists, interlacing, 10-bit.
make h264-333x197-444 libx264 333x197 yuv444p
make h265-333x197-444 libx265 333x197 yuv444p -x265-params log-level=error
make av1-333x197 libaom-av1 333x197 yuv420p -cpu-used 8
make h264-1280x720-cqm libx264 1280x720 yuv420p -x264-params cqm=jvt
make h264-1920x1080-interlaced libx264 1920x1080 yuv420p -flags +ildct+ilme -x264-params interlaced=1
make h265-1920x1080-main10 libx265 1920x1080 yuv420p10le -x265-params log-level=error
