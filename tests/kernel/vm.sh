#!/usr/bin/env bash
# A small virtual machine with Debian's own kernel, in which the telephones are
# USB gadgets on the kernel's dummy USB controller (whole telephones, with a
# sound card, are vtel-gadget's own USB/IP devices on vhci-hcd) and the other sound cards
# are the kernel's loopback and dummy cards. The host's root is shared read-only into
# the guest and chrooted into, so the guest runs this tree's builds and the
# host's libraries unchanged; results come back through a writable share.
#
#   tests/kernel/vm.sh prepare              fetch the kernel, build the initramfs
#   tests/kernel/vm.sh accel                print the accelerator to use (kvm|tcg)
#   tests/kernel/vm.sh run GROUP [OUT]      boot once, run one group (guest.sh)
#   tests/kernel/vm.sh shell                boot to a shell in the guest
#
# Everything is cached under $VM_DIR (build/kernel): a second run starts in
# seconds. Every boot has a hard time-out ($VM_TIMEOUT seconds).
#
# Accelerator: TELVM_ACCEL=kvm|tcg forces one. Otherwise a machine whose
# /dev/kvm opens may still be unable to run a guest with it (nested
# virtualisation: qemu aborts setting an MSR, or the kernel hangs early), and
# qemu only falls back to emulation when /dev/kvm cannot be opened at all. So
# KVM is used only after a probe boot of the same kernel and initramfs
# reached init under a hard time-out ($TELVM_PROBE_TIMEOUT seconds).
# $TELVM_QEMU names the emulator (a stand-in in the tests of this choice).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
VM_DIR=${VM_DIR:-$ROOT/build/kernel}
VM_TIMEOUT=${VM_TIMEOUT:-300}
TELVM_QEMU=${TELVM_QEMU:-qemu-system-x86_64}
TELVM_PROBE_TIMEOUT=${TELVM_PROBE_TIMEOUT:-10}
TELVM_KVM_DEV=${TELVM_KVM_DEV:-/dev/kvm}

MODULES=(virtio_pci 9pnet_virtio 9p configfs dummy_hcd libcomposite usb_f_hid usbhid
  hid-generic uhid snd-aloop snd-dummy snd-usb-audio xhci-pci inet_diag tcp_diag
  vhci-hcd evdev)

. "$ROOT/tests/kernel/modules.sh"

die() {
  echo "kernel-vm: $*" >&2
  exit 1
}

need_packages() {
  bash "$ROOT/scripts/install-deps.sh" kernel-vm ||
    die "cannot install the test machine's packages; the machine cannot be built"
}

# The kernel package that linux-image-amd64 depends on today.
kernel_package() {
  local pkg try
  for try in 1 2; do
    pkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
      sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n1)
    [ -n "$pkg" ] && break
    # A machine whose package lists were never fetched (or were cleaned).
    [ $try = 1 ] && { apt-get update -qq >/dev/null 2>&1 || true; }
  done
  [ -n "$pkg" ] || die "apt-cache does not know linux-image-amd64, even after apt-get update"
  echo "$pkg"
}

prepare() {
  need_packages
  command -v "$TELVM_QEMU" >/dev/null || die "$TELVM_QEMU not found"
  [ -x /bin/busybox ] || die "/bin/busybox (busybox-static) not found"
  local pkg kver tree
  pkg=$(kernel_package)
  kver=${pkg#linux-image-}
  tree=$VM_DIR/$pkg
  mkdir -p "$VM_DIR"
  if [ ! -f "$tree/.unpacked" ]; then
    echo "kernel-vm: fetching $pkg"
    rm -rf "$tree" "$VM_DIR"/*.deb
    (cd "$VM_DIR" && apt-get download -qq "$pkg") >"$VM_DIR/download.log" 2>&1 ||
      die "apt-get download $pkg failed; the machine cannot be built: $(tail -n3 "$VM_DIR/download.log")"
    dpkg-deb -x "$VM_DIR"/"${pkg}"_*.deb "$tree" || die "cannot unpack $pkg"
    rm -f "$VM_DIR"/"${pkg}"_*.deb
    # The package's modules.dep is only made when it is installed.
    depmod -b "$tree" "$kver" || die "depmod failed on $tree"
    touch "$tree/.unpacked"
  fi
  [ -f "$tree/boot/vmlinuz-$kver" ] || die "no kernel image in $tree"

  local initrd=$VM_DIR/initramfs-$kver.cpio.gz
  local stamp
  stamp=$(cat "$ROOT/tests/kernel/init.sh" <(printf '%s\n' "${MODULES[@]}") | md5sum | cut -c1-32)
  if [ ! -f "$initrd" ] || [ "$(cat "$initrd.stamp" 2>/dev/null)" != "$stamp" ]; then
    echo "kernel-vm: building the initramfs"
    local ir=$VM_DIR/initramfs
    rm -rf "$ir"
    mkdir -p "$ir"/{bin,dev,proc,sys,host,lib/modules/"$kver"}
    cp /bin/busybox "$ir/bin/busybox"
    ln -s busybox "$ir/bin/sh"
    cp "$ROOT/tests/kernel/init.sh" "$ir/init"
    chmod 755 "$ir/init"
    copy_modules "$tree" "$kver" "$ir" "${MODULES[@]}" || die "cannot build the initramfs from $pkg"
    (cd "$ir" && find . | /bin/busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$initrd.tmp"
    mv "$initrd.tmp" "$initrd"
    echo "$stamp" >"$initrd.stamp"
    rm -rf "$ir"
  fi
  echo "$kver" >"$VM_DIR/kver"
}

# The guest's kernel and initramfs, as qemu options.
kernel_args() { # mode
  local kver
  kver=$(cat "$VM_DIR/kver")
  printf '%s\n' -kernel "$VM_DIR/linux-image-$kver/boot/vmlinuz-$kver" \
    -initrd "$VM_DIR/initramfs-$kver.cpio.gz" \
    -append "console=ttyS0 quiet panic=-1 telvm_mode=$1 telvm_root=$ROOT"
}

# Prints kvm or tcg, and on stderr why. The probe boots the real kernel and
# initramfs to init (which powers off at once in "probe" mode) with KVM.
choose_accel() {
  case "${TELVM_ACCEL:-}" in
  kvm | tcg)
    echo "kernel-vm: accelerator $TELVM_ACCEL (TELVM_ACCEL)" >&2
    echo "$TELVM_ACCEL"
    return
    ;;
  "") ;;
  *) die "TELVM_ACCEL must be kvm or tcg, not '$TELVM_ACCEL'" ;;
  esac
  if ! [ -r "$TELVM_KVM_DEV" ] || ! [ -w "$TELVM_KVM_DEV" ]; then
    echo "kernel-vm: accelerator tcg (no usable /dev/kvm)" >&2
    echo tcg
    return
  fi
  local log rc=0 t0=$SECONDS
  log=$(mktemp)
  local args
  mapfile -t args < <(kernel_args probe)
  # (The braces keep bash's own "Aborted" line about the stand-in out of the output.)
  { timeout --kill-after=2 "$TELVM_PROBE_TIMEOUT" "$TELVM_QEMU" -machine q35,accel=kvm -cpu max \
    -smp 2 -m 512 -nographic -monitor none -serial stdio -no-reboot -nic none "${args[@]}" \
    </dev/null >"$log" 2>&1; } 2>/dev/null || rc=$?
  if ((rc == 0)) && grep -q 'telvm: probe reached init' "$log"; then
    echo "kernel-vm: accelerator kvm (a probe boot reached init in $((SECONDS - t0)) s)" >&2
    echo kvm
  else
    local why="qemu exited with $rc"
    ((rc == 124 || rc == 137)) && why="no init within $TELVM_PROBE_TIMEOUT s"
    ((rc == 0)) && why="qemu ended before init"
    echo "kernel-vm: accelerator tcg (KVM cannot run the guest here: $why;" \
      "$(grep -v '^\s*$' "$log" | tail -n1 | cut -c1-120))" >&2
    echo tcg
  fi
  rm -f "$log"
}

# boot MODE OUTDIR: MODE is a group name for guest.sh, or "shell".
boot() {
  local mode=$1 out=$2 accel
  mkdir -p "$out"
  accel=$(choose_accel)
  local args
  mapfile -t args < <(kernel_args "$mode")
  local qemu=("$TELVM_QEMU" -machine "q35,accel=$accel" -cpu max -smp 2 -m 1024
    -nographic -no-reboot -nic none "${args[@]}"
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap
    -virtfs "local,path=$ROOT,mount_tag=tree,security_model=none,readonly=on,multidevs=remap"
    -virtfs "local,path=$out,mount_tag=out,security_model=none"
    -device qemu-xhci -device usb-audio,audiodev=a,id=usbaudio
    -audiodev "wav,id=a,path=$out/qemu-usb-audio.wav"
    -monitor "unix:$out/monitor.sock,server=on,wait=off")
  if [ "$mode" = shell ]; then
    qemu+=(-serial mon:stdio)
    "${qemu[@]}"
    return
  fi
  qemu+=(-serial stdio)
  local rc=0
  timeout --kill-after=10 "$VM_TIMEOUT" "${qemu[@]}" </dev/null >"$out/console.log" 2>&1 || rc=$?
  if ((rc == 124 || rc == 137)); then
    tail -n 40 "$out/console.log" >&2
    die "group $mode: the machine did not finish within $VM_TIMEOUT s (killed)"
  fi
  ((rc == 0)) || {
    tail -n 40 "$out/console.log" >&2
    die "group $mode: qemu failed ($rc)"
  }
}

cmd=${1:-}
case "$cmd" in
prepare) prepare ;;
accel)
  [ -f "$VM_DIR/kver" ] || prepare >&2
  choose_accel
  ;;
run)
  [ -n "${2:-}" ] || die "usage: vm.sh run GROUP [OUTDIR]"
  prepare >&2
  out=${3:-$VM_DIR/out-$2}
  rm -rf "$out"
  boot "$2" "$out"
  ;;
shell)
  prepare
  out=$VM_DIR/out-shell
  mkdir -p "$out"
  echo "kernel-vm: guest shell (the tree is at $ROOT, results in /tmp/out; leave it with exit," \
    "or Ctrl-A X)"
  boot shell "$out"
  ;;
*) die "usage: vm.sh prepare | run GROUP [OUTDIR] | shell" ;;
esac
