#!/usr/bin/env bash
# Runs clang-tidy with warnings as errors on the files named, against the
# compile commands of a build folder, skipping every file it has already
# passed with the same text, the same project headers, the same settings
# and the same clang-tidy: the passes are noted in a folder of the machine's
# cache, so a new checkout or CI job checks only what changed.
# Usage: scripts/tidy.sh BUILD_DIR [--extra-arg=... ...] -- FILE...
# LAGWELL_TIDY_CACHE names another folder for the notes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
shift
extra=()
while [[ $# -gt 0 && "$1" != "--" ]]; do
  extra+=("$1")
  shift
done
[[ "${1:-}" == "--" ]] && shift
[[ $# -gt 0 ]] || exit 0

notes=${LAGWELL_TIDY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lagwell/tidy}
mkdir -p "$notes"
# What every file's result depends on besides its own text.
common=$( {
  clang-tidy --version
  cat .clang-tidy
  printf '%s\n' "${extra[@]}"
  git ls-files 'src/*.h' | xargs cat
} | sha256sum | cut -c1-32)

todo=()
keys=()
for f in "$@"; do
  key=$(cat "$f" | sha256sum | cut -c1-32)
  key=$(echo "$common $f $key" | sha256sum | cut -c1-32)
  [[ -f "$notes/$key" ]] && continue
  todo+=("$f")
  keys+=("$key")
done
echo "clang-tidy: ${#todo[@]} of $# files changed since their last pass" >&2
[[ ${#todo[@]} -gt 0 ]] || exit 0

# One clang-tidy per file, so each pass can be noted on its own.
failed=0
run_one() {
  clang-tidy -p "$build" --quiet --warnings-as-errors='*' "${extra[@]}" "$1" 2>/dev/null
}
jobs=$(nproc)
pids=()
for i in "${!todo[@]}"; do
  (run_one "${todo[i]}" && touch "$notes/${keys[i]}") &
  pids+=($!)
  if [[ ${#pids[@]} -ge $jobs ]]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit $failed
