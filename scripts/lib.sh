# shellcheck shell=bash
# Sourced by the scripts: Debian packages installed when missing, builds done
# once per machine, timed stages, and test cases that passed only when run
# once more.

# install_missing <package>...: apt-get installs those not installed yet
# (through sudo when not root); nothing at all when every one is there.
install_missing() {
  local p status missing=() sudo=()
  for p in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
  done
  [[ ${#missing[@]} -gt 0 ]] || return 0
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  echo "Installing: ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# build_once STAMP DIGEST WHAT COMMAND...: runs COMMAND, which builds into
# the folder STAMP is in, unless STAMP holds DIGEST already; then writes
# DIGEST there. One builder at a time per folder: a second run waits, then
# finds it done. COMMAND runs as a plain statement, never as a condition, so
# that set -e still stops it at its first failing step (and the script with it).
build_once() {
  local stamp=$1 digest=$2 what=$3 dir lock start
  shift 3
  dir=$(dirname "$stamp")
  mkdir -p "$(dirname "$dir")"
  exec {lock}>"$dir.lock"
  flock "$lock"
  if [[ "$(cat "$stamp" 2>/dev/null)" == "$digest" ]]; then
    echo "$what: $dir" >&2
  else
    echo "== $what: building into $dir (once per machine)" >&2
    start=$SECONDS
    mkdir -p "$dir"
    "$@"
    echo "$digest" >"$stamp"
    echo "== $what: done in $((SECONDS - start)) s" >&2
  fi
  exec {lock}>&-
}

# stage NAME: the start of a stage of a run; stage_report prints how long each
# took.
stage_names=()
stage_secs=()
stage_current=""
stage_started=0
stage() {
  stage_done
  stage_current=$1
  stage_started=$SECONDS
  echo "== $1"
}
stage_done() {
  [[ -n "$stage_current" ]] || return 0
  stage_names+=("$stage_current")
  stage_secs+=($((SECONDS - stage_started)))
  stage_current=""
}
stage_report() {
  local i total=0
  stage_done
  echo "== time by stage"
  for i in "${!stage_names[@]}"; do
    printf '%6d s  %s\n' "${stage_secs[i]}" "${stage_names[i]}"
    total=$((total + stage_secs[i]))
  done
  printf '%6d s  in all\n' "$total"
}

# The cases that failed and then passed when run once more are written, one
# "stage: case" a line, to the file LAGWELL_RETRIED names, which a run shares
# with the scripts it starts.
retried_init() {
  [[ -n "${LAGWELL_RETRIED:-}" ]] && return 0
  LAGWELL_RETRIED=$(mktemp)
  export LAGWELL_RETRIED
}

# ctest_once_more <ctest arguments>: ctest, where a case that fails runs once
# more; those that passed only then are noted.
ctest_once_more() {
  local out rc errexit=0
  retried_init
  out=$(mktemp)
  [[ $- == *e* ]] && errexit=1
  set +e
  ctest "$@" --repeat until-pass:2 2>&1 | tee "$out"
  rc=${PIPESTATUS[0]}
  ((errexit)) && set -e
  # "Test #12: Name ....   Passed": a case with a line that isn't Passed
  # before its line that is.
  sed -n 's/^.*Test  *#[0-9]*: \([^ ]*\) \.*[ *]*\([A-Za-z]*\).*$/\1 \2/p' "$out" |
    awk -v stage="${stage_current:-tests}" '$2 != "Passed" { bad[$1] = 1 } $2 == "Passed" && bad[$1] { print stage ": " $1; delete bad[$1] }' \
      >>"$LAGWELL_RETRIED"
  rm -f "$out"
  return "$rc"
}

# skip_reasons <ctest build folder>: each case the last CTest run skipped,
# with what it said of why.
skip_reasons() {
  local log=$1/Testing/Temporary/LastTest.log
  [[ -f "$log" ]] || return 0
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 } / Skipped$/ { getline why; print "  " name ": " why }' "$log" | sort -u
}

# once_more <command ...> <--gtest_filter=...>: a GoogleTest program, whose
# failed cases run once more on their own; those that pass then are noted.
once_more() {
  local out failed
  retried_init
  out=$(mktemp)
  if "$@" 2>&1 | tee "$out"; then
    rm -f "$out"
    return 0
  fi
  failed=$(sed -n 's/^\[  FAILED  \] \([^ ]*\.[^ ]*\).*/\1/p' "$out" | sort -u | paste -sd: -)
  rm -f "$out"
  [[ -n "$failed" ]] || return 1
  echo "== once more: $failed" >&2
  "${@:1:$#-1}" --gtest_filter="$failed" || return 1
  tr ':' '\n' <<<"$failed" | sed "s/^/${stage_current:-tests}: /" >>"$LAGWELL_RETRIED"
}

# retried_report: lists the cases that passed only when run once more, and
# fails when one of them needed that twice in the run: a case that is flaky
# in two stages is a fault to look at, not luck.
retried_report() {
  local file twice
  retried_init
  file=$LAGWELL_RETRIED
  if [[ ! -s "$file" ]]; then
    echo "== no case needed to run once more"
    return 0
  fi
  echo "== passed only when run once more:"
  sed 's/^/  /' "$file"
  twice=$(sed 's/^[^:]*: //' "$file" | sort | uniq -d)
  if [[ -n "$twice" ]]; then
    echo "== these needed to run once more twice in this run:" >&2
    sed 's/^/  /' <<<"$twice" >&2
    return 1
  fi
}
