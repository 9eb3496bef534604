#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the plain build with
# its unit, end-to-end and page tests; clang's lock-discipline check; the
# relay under ThreadSanitizer; every test again under AddressSanitizer and
# UndefinedBehaviorSanitizer; the Windows build under Wine; and a short run of
# each fuzz target. At the end it prints each stage's time and every case
# that passed only when run once more.
#
# Usage: scripts/test.sh [quick]
#   quick  the format and naming checks, the plain build and its tests: the
#          loop to run before a commit, minutes instead of an hour
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
mode=${1:-all}
case "$mode" in
  all | quick) ;;
  *) echo "usage: $0 [quick]" >&2; exit 2 ;;
esac
retried_init
trap 'stage_report; retried_report || true' EXIT
stage "packages"
scripts/deps.sh test
source scripts/compiler_cache.sh
# ffmpeg and ffprobe that the program carries: built once per machine, shared
# by every build folder below; and the rtmpdump the encrypted handshake is
# tested with.
stage "tools"
scripts/ffmpeg.sh
scripts/rtmpdump.sh

jobs=$(nproc)

stage "format"
# Every C++ file as clang-format leaves it.
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

stage "build"
cmake -S . -B build/debug -G Ninja "${compiler_cache[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/debug -j "$jobs"
stage "naming"
# Every name in src/ as the naming rule in .clang-tidy says.
scripts/tidy.sh build/debug -- $(git ls-files 'src/*.cpp' ':!src/*_windows.cpp')

stage "tests"
ctest_once_more --test-dir build/debug --output-on-failure -j "$jobs" --timeout 300
if [[ "$mode" == quick ]]; then
  trap - EXIT
  stage_report
  retried_report
  exit 0
fi

stage "pages in chromium"
# The dashboard's ES modules, parsed as modules (a plain --check would read them as scripts).
for f in web/dashboard/*.js; do node --input-type=module --check <"$f" || { echo "$f does not parse" >&2; exit 1; }; done
(cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
LAGWELL_BINARY="$PWD/build/debug/lagwell" LAGWELL_SCREENSHOTS="$PWD/build/screenshots" \
  timeout 900 node --test --test-concurrency=1 tests/web/


stage "lock discipline (clang's thread-safety analysis, compile only)"
cmake -S . -B build/locks -G Ninja "${compiler_cache[@]}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror" -DLAGWELL_TESTS=OFF -DLAGWELL_BENCH=OFF >/dev/null
cmake --build build/locks -j "$jobs" --target lagwell_app

stage "relay tests under ThreadSanitizer"
cmake -S . -B build/tsan -G Ninja "${compiler_cache[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAGWELL_TSAN=ON -DLAGWELL_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target media_tests tools_tests slate_tests relay_tests e2e_tests
# The layers the relay was split into, as when they were one.
for t in media_tests tools_tests slate_tests relay_tests; do
  TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/$t
done
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/e2e_tests --gtest_filter='Relay*'


stage "tests under ASan+UBSan"
cmake -S . -B build/asan -G Ninja "${compiler_cache[@]}" -DCMAKE_BUILD_TYPE=Debug -DLAGWELL_SANITIZE=ON -DLAGWELL_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
# At most eight at a time: the end-to-end cases run in real time beside their
# peers, and a sanitized program with many beside it has been seen to miss
# their times. For the same reason a case that fails runs once more, as
# under Wine (the GTK message box of a sanitized program was once seen not to
# appear within a minute beside seven others; alone it passes). A fault the
# sanitizers find fails both times.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest_once_more --test-dir build/asan --output-on-failure -j "$((jobs < 8 ? jobs : 8))" --timeout 600

stage "Windows: cross-built with MinGW-w64, tests under Wine"
LAGWELL_LINUX_E2E=$PWD/build/debug/tests/e2e_tests scripts/windows.sh test
stage "Windows: naming"
# The Windows files' names, read as the cross compiler sees them.
mingw_cxx=$(echo /usr/lib/gcc/x86_64-w64-mingw32/*-posix/include/c++)
scripts/tidy.sh build/windows --extra-arg=--target=x86_64-w64-mingw32 --extra-arg=-isystem"$mingw_cxx" \
  --extra-arg=-isystem"$mingw_cxx/x86_64-w64-mingw32" -- $(git ls-files 'src/*_windows.cpp')

stage "fuzzing (chunk reader, AMF0 decoder, media tags)"
cmake -S . -B build/fuzz -G Ninja "${compiler_cache[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" \
  -DLAGWELL_FUZZ=ON -DLAGWELL_TESTS=OFF -DLAGWELL_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target chunk_reader_fuzz amf0_decoder_fuzz flv_fuzz
for target in chunk_reader amf0_decoder flv; do
  work=$(mktemp -d)
  # What the fuzzer finds (crashes, slow inputs) goes to a folder of the run's,
  # never into the checkout; a failing input is kept for a look.
  found=build/fuzz/found/$target
  rm -rf "$found" && mkdir -p "$found"
  ASAN_OPTIONS=detect_leaks=1 build/fuzz/fuzz/${target}_fuzz -max_total_time=30 -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$found/" "$work" "fuzz/corpus/$target" 2>&1 | tail -n 5
  rc=${PIPESTATUS[0]}
  rm -rf "$work"
  [[ $rc -eq 0 ]] || { echo "fuzzing $target failed; its input is in $found" >&2; exit 1; }
done

trap - EXIT
stage_report
retried_report
