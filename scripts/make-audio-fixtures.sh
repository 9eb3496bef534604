#!/usr/bin/env bash
# Makes the AAC the audio stretch's tests feed on every system (Windows has
# no ffmpeg of Debian's to make it at run time): one second of a 1 kHz tone,
# faded in and out over 20 ms, 48 kHz stereo at 160 kb/s, in ADTS.
# Usage: scripts/make-audio-fixtures.sh   (needs ffmpeg)
set -euo pipefail
cd "$(dirname "$0")/.."
out=tests/tools/fixtures
mkdir -p "$out"
ffmpeg -v error -y -f lavfi \
  -i "sine=frequency=1000:sample_rate=48000:duration=1,afade=t=in:d=0.02,afade=t=out:st=0.98:d=0.02" \
  -ac 2 -c:a aac -b:a 160k -f adts "$out/tone-48k-stereo.aac"
