#!/usr/bin/env bash
# Checks the format of the C and C++ files, then builds (warnings are errors)
# and runs every test: the plain suite, the suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, each fuzz target for a short, bounded time, the Debian
# packages installed and used in a clean root (tests/packages), and the
# library and telsnd on a real kernel in a virtual machine (tests/kernel).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}

# Every run ends with the time each stage took (also a run that failed).
stage_times=()
current_stage=""
stage_started=0
end_stage() {
  [ -n "$current_stage" ] &&
    stage_times+=("$(printf '%6d s  %s' $((SECONDS - stage_started)) "$current_stage")")
  current_stage=""
}
stage() {
  end_stage
  current_stage="$*"
  stage_started=$SECONDS
  printf '\n==== %s (at %ds) ====\n' "$*" "$SECONDS"
}
print_stage_times() {
  end_stage
  printf '\n==== time per stage ====\n'
  printf '%s\n' "${stage_times[@]}"
  printf '%6d s  in all\n' "$SECONDS"
}
desktop_root=""
trap '[ -z "$desktop_root" ] || kill "$desktop_root" 2>/dev/null || true; print_stage_times' EXIT

stage "packages this machine lacks (apt-get)"
bash scripts/install-deps.sh kernel-vm

# The desktop guest's Debian root (tests/kernel/desktop.sh) is mostly a
# download: it is made while the builds below run, and the real-stack stage
# waits for it. Cached in build/kernel/desktop, so usually a no-op.
mkdir -p build/kernel
bash tests/kernel/desktop.sh root >build/kernel/desktop-root.log 2>&1 &
desktop_root=$!

# The builds are the presets of CMakePresets.json (release, asan, tsan,
# fuzz), each in build/PRESET: `cmake --preset asan` gives a contributor the
# same build.
configure_build() {   # preset
  local dir=build/$1
  cmake --preset "$1" >/dev/null
  cmake --build "$dir" -j "$JOBS" 2>&1 | grep -E 'error|warning|Error' || true
  cmake --build "$dir" -j "$JOBS" >/dev/null   # fails the script on a build error
}

# Most tests wait on paced virtual hardware rather than compute: at four per
# core the cores are still less than half busy (the release suite takes 50 s
# instead of 100 s at two per core), far from the tests' generous time bounds.
run_ctest() {         # dir, ctest options...
  local dir=$1; shift
  ctest --test-dir "$dir" -j "$((JOBS * 4))" --output-on-failure --timeout 300 "$@"
}

stage "format (clang-format-14)"
# The tracked C and C++ files match .clang-format; `clang-format-14 -i FILE`
# fixes a file the check names.
git ls-files -z '*.c' '*.h' '*.cpp' '*.hpp' | xargs -0 -r clang-format-14 --dry-run -Werror

stage "release: build"
configure_build release
stage "release: tests"
run_ctest build/release

stage "Python package (pytest) and examples"
bash scripts/test-python.sh build/release

stage "AddressSanitizer + UndefinedBehaviorSanitizer: build"
configure_build asan
stage "AddressSanitizer + UndefinedBehaviorSanitizer: tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build/asan

stage "ThreadSanitizer (concurrency tests)"
# (tests/tsan.supp: races reported inside libraries built without TSan.)
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/tests/tsan.supp"
# Only what runs under it: the concurrency tests and the soak programs.
cmake --preset tsan >/dev/null
cmake --build build/tsan -j "$JOBS" --target telhid_concurrency_tests telhid_soak telsnd_soak \
  >build/tsan/build.log 2>&1 ||
  { grep -E -A4 'error|warning' build/tsan/build.log | head -n 80; echo "the TSan build failed"; exit 1; }
# TSan needs a low-entropy address space layout on kernels with large mmap_rnd_bits.
TSAN_OPTIONS="$TSAN_OPTIONS" \
  setarch "$(uname -m)" -R ctest --test-dir build/tsan -j "$((JOBS * 4))" --output-on-failure \
  --timeout 300 -L concurrency

stage "soak programs, quick mode (release, ASan + UBSan, TSan)"
for soak in soak/hid/telhid_soak soak/telsnd/telsnd_soak; do
  build/release/$soak --quick
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build/asan/$soak --quick
  TSAN_OPTIONS="$TSAN_OPTIONS" setarch "$(uname -m)" -R build/tsan/$soak --quick
done

stage "fuzzing (${FUZZ_SECONDS}s per target)"
cmake --preset fuzz >/dev/null
# Only the fuzz targets (and what they link) are built here, and the library
# and telsnd: clang's lock analysis checks them (warnings are errors).
mapfile -t targets < <(cmake --build build/fuzz --target help | sed -n 's/^\.\.\. \(fuzz_[A-Za-z0-9_]*\).*/\1/p')
cmake --build build/fuzz -j "$JOBS" --target telhid telsnd "${targets[@]}" >build/fuzz/build.log 2>&1 ||
  { grep -E -A4 'error|warning' build/fuzz/build.log | head -n 80; echo "the clang build failed"; exit 1; }
mapfile -t fuzzers < <(find build/fuzz/fuzz -type f -executable -name 'fuzz_*' | sort)
# One target per core at a time: each runs alone on its own corpus copy.
fuzz_target() {   # executable
  local name corpus
  name=$(basename "$1")
  corpus=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
  if ! "$1" "$corpus" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -print_final_stats=0 \
    2>"$corpus.log"; then
    tail -n 60 "$corpus.log"
    echo "fuzz target $name failed"
    return 1
  fi
  echo "fuzzed $name"
  rm -rf "$corpus" "$corpus.log"
}
export -f fuzz_target
export FUZZ_SECONDS
printf '%s\0' "${fuzzers[@]}" | xargs -0 -r -n 1 -P "$JOBS" bash -c 'fuzz_target "$1"' _
echo "fuzz targets run: ${#fuzzers[@]}"

stage "Debian packages: built, lintian, installed and used in a clean root (tests/packages)"
# Uses build/release's virtual telephone; builds the packages without their
# test suite (the stages above ran it).
JOBS=$JOBS bash tests/packages/stage.sh

stage "real stack: Debian's kernel in a virtual machine (tests/kernel)"
# Uses build/release and build/asan from above, and the packages just built
# for the desktop guest; every machine has a hard time-out, and a machine
# that cannot be built fails the stage.
if ! wait "$desktop_root"; then
  tail -n 20 build/kernel/desktop-root.log
  echo "the desktop guest's Debian root could not be made"
  exit 1
fi
cat build/kernel/desktop-root.log
TELVM_DEBS=$ROOT/build/packages JOBS=$JOBS bash tests/kernel/stage.sh

end_stage
echo "all stages passed"
