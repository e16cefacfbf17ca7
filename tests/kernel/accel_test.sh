#!/usr/bin/env bash
# The real-stack stage's choice of accelerator (vm.sh accel), against stand-in
# emulators: one whose KVM aborts at once, one whose KVM hangs before init,
# one whose KVM boots, and TELVM_ACCEL forcing either way.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export VM_DIR=$work/vm TELVM_PROBE_TIMEOUT=3
mkdir -p "$VM_DIR"
echo test >"$VM_DIR/kver"
touch "$work/kvm"

standin() { # name, what its KVM does
  cat >"$work/$1" <<STANDIN
#!/usr/bin/env bash
case "\$*" in *accel=kvm*) ;; *) echo "telvm: probe reached init"; exit 0 ;; esac
$2
STANDIN
  chmod +x "$work/$1"
}
standin aborts 'echo "qemu-system-x86_64: error: failed to set MSR 0x10a to 0x69" >&2; kill -ABRT $$'
standin hangs 'echo "Booting from ROM..."; exec sleep 600'
standin quits 'echo "Booting from ROM..."; exit 0'
standin boots 'grep -q telvm_mode=probe <<<"$*" && echo "telvm: probe reached init"; exit 0'

failures=0
# stand-in | /dev/kvm | TELVM_ACCEL | expected
while read -r qemu dev forced want; do
  [ "$dev" = yes ] && dev=$work/kvm || dev=$work/no-kvm
  [ "$forced" = - ] && forced=
  t0=$SECONDS
  got=$(TELVM_QEMU=$work/$qemu TELVM_KVM_DEV=$dev TELVM_ACCEL=$forced \
    bash "$here/vm.sh" accel 2>"$work/why") || got="failed($?)"
  took=$((SECONDS - t0))
  if [ "$got" != "$want" ] || ((took > TELVM_PROBE_TIMEOUT + 4)); then
    echo "FAIL: $qemu, kvm device $dev, TELVM_ACCEL='$forced': got $got in $took s, want $want"
    cat "$work/why"
    failures=$((failures + 1))
  else
    echo "ok: $qemu, TELVM_ACCEL='$forced' -> $got ($(cat "$work/why"))"
  fi
done <<'CASES'
aborts yes - tcg
hangs  yes - tcg
quits  yes - tcg
boots  yes - kvm
boots  no  - tcg
aborts yes kvm kvm
boots  yes tcg tcg
CASES

# A wrong TELVM_ACCEL is refused, not taken as "emulation".
if TELVM_QEMU=$work/boots TELVM_KVM_DEV=$work/kvm TELVM_ACCEL=fast \
  bash "$here/vm.sh" accel >/dev/null 2>&1; then
  echo "FAIL: TELVM_ACCEL=fast was accepted"
  failures=$((failures + 1))
fi
exit $((failures > 0))
