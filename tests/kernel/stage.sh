#!/usr/bin/env bash
# The real-stack stage: one boot of the test machine per group of tests, each
# with a hard time-out; the guest writes its results to a shared folder and
# this side decides. Builds what the groups need in build/release and
# build/asan (configuring them when missing), so it also runs alone:
#
#   bash tests/kernel/stage.sh              the test command's groups
#   bash tests/kernel/stage.sh sound        only some
#   bash tests/kernel/stage.sh desktop      the desktop guest (about 3.5
#                                           min; its Debian root, when not
#                                           cached, takes 3 more)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
VM_DIR=${VM_DIR:-$ROOT/build/kernel}
export VM_DIR

groups=("$@")
((${#groups[@]})) || groups=(library library-asan sound whole desktop)

bash tests/kernel/vm.sh prepare
# KVM or emulation, found out once for every machine of this run.
TELVM_ACCEL=$(bash tests/kernel/vm.sh accel)
export TELVM_ACCEL

targets=(telhid_realstack_test vtel-gadget vtelctl telhid-monitor)
build() { # dir, targets...
  local dir=$1
  shift
  # Configure again (cheap when nothing changed): a build tree made before
  # these targets existed has no rule for them.
  [ -f "$dir/CMakeCache.txt" ] ||
    cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake "$dir" >/dev/null
  cmake --build "$dir" -j "$JOBS" --target "$@" >/dev/null
}
for g in "${groups[@]}"; do
  case "$g" in
  library) build build/release "${targets[@]}" ;;
  library-asan)
    [ -f build/asan/CMakeCache.txt ] ||
      cmake --preset asan >/dev/null
    build build/asan "${targets[@]}"
    ;;
  sound) build build/release telsnd ;;
  whole | desktop) build build/release "${targets[@]}" telsnd telrec ;;
  *)
    echo "kernel stage: unknown group $g" >&2
    exit 2
    ;;
  esac
done

# One group on one machine; its report goes to stdout.
run_group() { # group
  local g=$1 out=$VM_DIR/out-$1 t0=$SECONDS
  local timeout=${VM_TIMEOUT:-420}
  # (Whole telephones: a second per plug, and sound in real time.)
  case "$g" in library-asan | whole | desktop) timeout=${VM_TIMEOUT:-600} ;; esac
  # The desktop guest is a Debian system of its own (desktop.sh).
  local machine=(bash tests/kernel/vm.sh run "$g" "$out")
  [ "$g" = desktop ] && machine=(bash tests/kernel/desktop.sh run "$out")
  if ! VM_TIMEOUT=$timeout "${machine[@]}"; then
    echo "kernel stage: group $g: the machine failed (console: $out/console.log)"
    return 1
  fi
  local result
  result=$(cat "$out/$g.result" 2>/dev/null || echo "no result")
  grep -h '^figure:' "$out/$g.log" 2>/dev/null | sed "s/^/  [$g] /" || true
  echo "  [$g] figure: boot $(cat "$out/boot-seconds" 2>/dev/null || echo '?') s to init," \
    "whole machine $((SECONDS - t0)) s"
  if [ "$result" != pass ]; then
    grep -h '^FAIL\|Failure' -A6 "$out/$g.log" 2>/dev/null | head -n 80 || true
    [ -f "$out/boot-error" ] && cat "$out/boot-error"
    echo "kernel stage: group $g: $result (log: $out/$g.log)"
    return 1
  fi
  echo "kernel stage: group $g passed"
}

# A machine spends about a third of its time waiting (sound in real time, a
# second per plug), so machines run side by side, one per core (TELVM_LANES),
# the longest first; each report is printed whole when its machine ends. The
# desktop guest runs alone, last: its emulated sound server loses seconds of
# audio when another machine shares the cores.
lanes=${TELVM_LANES:-$JOBS}
order=()
for g in library-asan library whole sound desktop; do
  for want in "${groups[@]}"; do [ "$want" = "$g" ] && order+=("$g"); done
done
declare -A report=()
status=0
finish_one() {
  local pid rc=0
  wait -n -p pid || rc=$?
  cat "${report[$pid]}"
  rm -f "${report[$pid]}"
  unset "report[$pid]"
  ((rc == 0)) || status=1
}
for g in "${order[@]}"; do
  room=$lanes
  [ "$g" = desktop ] && room=1
  while ((${#report[@]} >= room)); do finish_one; done
  echo "kernel stage: group $g started (at ${SECONDS}s)"
  file=$(mktemp)
  run_group "$g" >"$file" 2>&1 &
  report[$!]=$file
done
while ((${#report[@]} > 0)); do finish_one; done
exit $status
