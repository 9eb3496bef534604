#!/usr/bin/env bash
# Installs what is missing, builds the media tools once and Lagwell, and runs
# it with its defaults.
# Extra arguments go to lagwell (for example -noopen or -test).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
source scripts/compiler_cache.sh
scripts/ffmpeg.sh
cmake -S . -B build/release -G Ninja "${compiler_cache[@]}" -DCMAKE_BUILD_TYPE=Release -DLAGWELL_TESTS=OFF -DLAGWELL_BENCH=OFF >/dev/null
cmake --build build/release --target lagwell
exec build/release/lagwell "$@"
