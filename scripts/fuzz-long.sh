#!/usr/bin/env bash
# Long fuzzing, not part of the test command: every fuzz target runs for
# FUZZ_MINUTES (10) minutes, one after the other at the lowest priority,
# starting from its committed corpus in fuzz/corpus/<target>/. Prints each
# target's coverage (libFuzzer's "cov:" edges) before and after. A crash
# stops the run; its input is kept in build/fuzz/findings/.
#
#   scripts/fuzz-long.sh                  # all targets
#   scripts/fuzz-long.sh fuzz_uevent      # some targets
#   FUZZ_MERGE=1 scripts/fuzz-long.sh     # then add what the run found that
#                                         # covers something new to fuzz/corpus
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
MINUTES=${FUZZ_MINUTES:-10}
JOBS=${JOBS:-2}
BUILD=build/fuzz

CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTELHID_FUZZ=ON -DTELHID_TESTS=OFF -DTELHID_BENCH=OFF >/dev/null
mapfile -t all < <(cmake --build "$BUILD" --target help | sed -n 's/^\.\.\. \(fuzz_[A-Za-z0-9_]*\).*/\1/p' | sort)
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")
cmake --build "$BUILD" -j "$JOBS" --target "${targets[@]}" >/dev/null

cov() { # fuzzer, corpus dir: edges covered by the corpus
  "$1" "$2" -runs=0 2>&1 | sed -n 's/.*INITED cov: \([0-9]*\).*/\1/p' | tail -n 1
}

findings=$ROOT/$BUILD/findings
mkdir -p "$findings"
summary=()
for name in "${targets[@]}"; do
  f=$(find "$BUILD/fuzz" -type f -executable -name "$name" | head -n 1)
  [ -n "$f" ] || { echo "no fuzz target $name"; exit 1; }
  committed=fuzz/corpus/$name
  mkdir -p "$committed"
  work=$(mktemp -d)
  cp -r "$committed/." "$work/"
  before=$(cov "$f" "$work")
  echo "== $name: ${MINUTES} min from $(ls "$committed" | wc -l) inputs, cov $before"
  start=$SECONDS
  if ! nice -n 19 "$f" "$work" -max_total_time=$((MINUTES * 60)) -rss_limit_mb=2048 \
       -close_fd_mask=1 -artifact_prefix="$findings/$name-" -print_final_stats=1 \
       2>"$work.log"; then
    tail -n 60 "$work.log"
    echo "$name failed: input kept in $findings/"
    exit 1
  fi
  after=$(cov "$f" "$work")
  if [ "${FUZZ_MERGE:-0}" = 1 ]; then
    "$f" -set_cover_merge=1 "$committed" "$work" >/dev/null 2>&1
  fi
  summary+=("$(printf '%-22s %4ds  cov %5s -> %5s  inputs: %s found, %s committed' "$name" \
    $((SECONDS - start)) "$before" "$after" "$(ls "$work" | wc -l)" "$(ls "$committed" | wc -l)")")
  rm -rf "$work" "$work.log"
done
printf '%s\n' "${summary[@]}"
