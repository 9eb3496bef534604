#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the plain build, then
# the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

jobs=$(nproc)

echo "== build"
cmake -S . -B build/debug -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/debug -j "$jobs"
echo "== tests"
ctest --test-dir build/debug --output-on-failure -j "$jobs" --timeout 300

echo "== relay tests under ThreadSanitizer"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAGWELL_TSAN=ON -DLAGWELL_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target relay_tests
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/relay_tests

echo "== tests under ASan+UBSan"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLAGWELL_SANITIZE=ON -DLAGWELL_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600
