#!/usr/bin/env bash
# The desktop guest: a Debian system of its own (systemd, logind, the user's
# D-Bus, PipeWire with WirePlumber) on an ext4 disk, booted with the same
# Debian kernel as the other groups, with a user logged in automatically on
# tty1 (seat0) and this tree's programs installed. It cannot share the
# host's root as the other groups do, so the project is copied into the disk.
#
#   tests/kernel/desktop.sh root              only the Debian root (below)
#   tests/kernel/desktop.sh image             build the disk (see below)
#   tests/kernel/desktop.sh run [OUT]         boot, run desktop_guest.sh, power off
#   tests/kernel/desktop.sh shell             boot to a root shell on the console
#
# The Debian root is made once by mmdebstrap from apt's own sources and kept
# in $VM_DIR/desktop (rebuilt when tests/kernel/desktop-packages changes);
# each image is that root plus the project, so it takes seconds. The project
# comes from `cmake --install` of build/release into /usr, or from the .deb
# files in $TELVM_DEBS when that names a folder.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
VM_DIR=${VM_DIR:-$ROOT/build/kernel}
VM_TIMEOUT=${VM_TIMEOUT:-600}
D=$VM_DIR/desktop
USER_NAME=telvm

. "$ROOT/tests/kernel/modules.sh"

die() {
  echo "desktop-vm: $*" >&2
  exit 1
}

# Modules the guest loads: the disk, the results share, the gadget
# telephones (whole ones too) and their drivers on the host side, and the
# socket owner lookups of telsnd and the library (loaded on first use).
MODULES=(virtio_pci virtio_blk ext4 9pnet_virtio 9p configfs dummy_hcd libcomposite usb_f_hid
  usbhid hid-generic vhci-hcd snd-usb-audio snd-aloop inet_diag tcp_diag)

base_root() {
  local stamp
  stamp=$(md5sum <"$ROOT/tests/kernel/desktop-packages" | cut -c1-32)
  if [ -f "$D/base/.done" ] && [ "$(cat "$D/base.stamp" 2>/dev/null)" = "$stamp" ]; then
    return
  fi
  echo "desktop-vm: building the Debian root (mmdebstrap, about a minute)"
  rm -rf "$D/base"
  mkdir -p "$D"
  local pkgs
  pkgs=$(grep -v '^#' "$ROOT/tests/kernel/desktop-packages" | paste -sd, -)
  mmdebstrap --variant=minbase --include="$pkgs" bookworm "$D/base" \
    /etc/apt/sources.list.d/debian.sources >"$D/mmdebstrap.log" 2>&1 ||
    die "mmdebstrap failed: $(tail -n3 "$D/mmdebstrap.log")"
  touch "$D/base/.done"
  echo "$stamp" >"$D/base.stamp"
}

# The project into the root at $1: Debian packages when given, else an
# install of the release build.
install_project() {
  local r=$1
  if [ -n "${TELVM_DEBS:-}" ]; then
    mkdir -p "$r/tmp/debs"
    cp "$TELVM_DEBS"/*.deb "$r/tmp/debs/"
    chroot "$r" sh -c 'dpkg -i /tmp/debs/*.deb' || die "the packages do not install"
    rm -rf "$r/tmp/debs"
    return
  fi
  DESTDIR=$r cmake --install "$ROOT/build/release" --prefix /usr >/dev/null
  install -D -m644 "$ROOT/dist/70-telhid.rules" "$r/usr/lib/udev/rules.d/70-telhid.rules"
  mkdir -p "$r/usr/lib/systemd/user"
  sed "s|@TELSND_PATH@|/usr/bin/telsnd|" "$ROOT/dist/telsnd@.service.in" \
    >"$r/usr/lib/systemd/user/telsnd@.service"
  sed "s|@TELREC_PATH@|/usr/bin/telrec|" "$ROOT/dist/telrec.service.in" \
    >"$r/usr/lib/systemd/user/telrec.service"
}

image() {
  bash "$ROOT/tests/kernel/vm.sh" prepare >&2
  base_root
  local kver tree r
  kver=$(cat "$VM_DIR/kver")
  tree=$VM_DIR/linux-image-$kver
  r=$D/root
  rm -rf "$r"
  cp -a "$D/base" "$r"

  # The kernel's modules that the guest needs, with their dependencies.
  copy_modules "$tree" "$kver" "$r" "${MODULES[@]}" || die "cannot put the modules into the root"

  install_project "$r"
  # The test tools and checks (never part of an installation).
  mkdir -p "$r/opt/telvm"
  cp "$ROOT"/build/release/tools/vtel/{vtel-gadget,vtelctl,libvtel.so} "$r/opt/telvm/"
  cp "$ROOT"/tests/kernel/{desktop_guest.sh,desktop_before_login.sh,desktop_test.py,signals.py} \
    "$r/opt/telvm/"
  mkdir -p "$r/opt/telvm/python"
  cp -r "$ROOT/python/telhid" "$r/opt/telvm/python/"
  chroot "$r" ldconfig

  # A user with no group that grants sound or USB: access comes from the
  # seat. Logged in on tty1 (seat0); the console gets a root shell.
  chroot "$r" useradd -m -u 1000 -s /bin/bash "$USER_NAME"
  mkdir -p "$r/etc/systemd/system/getty@tty1.service.d" \
    "$r/etc/systemd/system/serial-getty@ttyS0.service.d"
  printf '[Service]\nExecStart=\nExecStart=-/sbin/agetty --autologin %s --noclear %%I $TERM\n' \
    "$USER_NAME" >"$r/etc/systemd/system/getty@tty1.service.d/autologin.conf"
  printf '[Service]\nExecStart=\nExecStart=-/sbin/agetty --autologin root --keep-baud 115200 %%I $TERM\n' \
    >"$r/etc/systemd/system/serial-getty@ttyS0.service.d/autologin.conf"
  echo telvm >"$r/etc/hostname"
  cat >"$r/etc/systemd/system/telvm-checks.service" <<EOF
[Unit]
Description=The desktop group's checks
After=getty@tty1.service systemd-logind.service
ConditionKernelCommandLine=telvm_mode=run

[Service]
Type=oneshot
ExecStart=/opt/telvm/desktop_guest.sh $USER_NAME
StandardOutput=journal+console
StandardError=journal+console

[Install]
WantedBy=multi-user.target
EOF
  # A telephone plugged before the user logs in (the login waits for it).
  cat >"$r/etc/systemd/system/telvm-before-login.service" <<EOF
[Unit]
Description=The desktop group's telephone plugged before the login
Before=getty@tty1.service
After=systemd-udevd.service
ConditionKernelCommandLine=telvm_mode=run

[Service]
Type=oneshot
# vtel-gadget, started here, runs on for the checks.
RemainAfterExit=yes
TimeoutStartSec=90
ExecStart=/opt/telvm/desktop_before_login.sh

[Install]
WantedBy=multi-user.target
EOF
  chroot "$r" systemctl enable telvm-checks.service telvm-before-login.service >/dev/null 2>&1

  rm -f "$D/disk.img"
  mke2fs -q -t ext4 -d "$r" "$D/disk.img" 2500M || die "mke2fs failed"
  rm -rf "$r"

  # A tiny initramfs: load the disk's drivers, mount it, switch_root.
  local ir=$D/initramfs
  rm -rf "$ir"
  mkdir -p "$ir"/{bin,dev,proc,sys,newroot}
  cp /bin/busybox "$ir/bin/busybox"
  ln -s busybox "$ir/bin/sh"
  # (ext4 asks for crc32c only at mount time: a soft dependency.)
  copy_modules "$tree" "$kver" "$ir" virtio_pci virtio_blk crc32c_generic ext4 ||
    die "cannot build the initramfs"
  cat >"$ir/init" <<'EOF'
#!/bin/sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in virtio_pci virtio_blk crc32c_generic ext4; do modprobe $m; done
for _ in $(seq 50); do [ -b /dev/vda ] && break; sleep 0.1; done
mount -t ext4 -o rw /dev/vda /newroot || { echo "telvm: cannot mount /dev/vda"; poweroff -f; }
umount /proc /sys
mount --move /dev /newroot/dev
exec switch_root /newroot /sbin/init
EOF
  chmod 755 "$ir/init"
  (cd "$ir" && find . | /bin/busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$D/initramfs.cpio.gz"
  rm -rf "$ir"
}

boot() { # mode, out
  local mode=$1 out=$2 kver accel
  kver=$(cat "$VM_DIR/kver")
  accel=$(bash "$ROOT/tests/kernel/vm.sh" accel)
  mkdir -p "$out"
  local qemu=(qemu-system-x86_64 -machine "q35,accel=$accel" -cpu max -smp 2 -m 2048
    -nographic -monitor none -no-reboot -nic none
    -kernel "$VM_DIR/linux-image-$kver/boot/vmlinuz-$kver" -initrd "$D/initramfs.cpio.gz"
    -append "console=ttyS0 quiet panic=-1 telvm_mode=$mode"
    -drive "file=$D/disk.img,format=raw,if=virtio"
    -virtfs "local,path=$out,mount_tag=out,security_model=none")
  if [ "$mode" = shell ]; then
    "${qemu[@]}" -serial mon:stdio
    return
  fi
  local rc=0
  timeout --kill-after=10 "$VM_TIMEOUT" "${qemu[@]}" -serial stdio </dev/null \
    >"$out/console.log" 2>&1 || rc=$?
  if ((rc == 124 || rc == 137)); then
    tail -n 40 "$out/console.log" >&2
    die "the desktop guest did not finish within $VM_TIMEOUT s (killed)"
  fi
  ((rc == 0)) || die "qemu failed ($rc)"
}

case "${1:-}" in
root) base_root ;;
image) image ;;
run)
  out=${2:-$VM_DIR/out-desktop}
  rm -rf "$out"
  image
  boot run "$out"
  ;;
shell)
  image
  echo "desktop-vm: root shell on the console; the user $USER_NAME is logged in on tty1" \
    "(poweroff to leave, or Ctrl-A X)"
  boot shell "$VM_DIR/out-desktop-shell"
  ;;
*) die "usage: desktop.sh root | image | run [OUT] | shell" ;;
esac
