#!/bin/sh
# First process of the test machine (busybox): loads the modules, mounts the
# host's root read-only and the results share, and runs one group of tests
# (or a shell) chrooted into the host's root. Always powers off at the end.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
# The accelerator probe (vm.sh): reaching this line is all it asks.
if grep -q 'telvm_mode=probe' /proc/cmdline; then
  echo "telvm: probe reached init"
  poweroff -f
fi
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
# telsnd and the library's event connection talk over 127.0.0.1.
ip link set lo up

arg() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
MODE=$(arg telvm_mode)
ROOT=$(arg telvm_root)

fail() {
  echo "telvm: $*"
  echo "telvm: $*" >/host/tmp/out/boot-error 2>/dev/null
  poweroff -f
}

# inet_diag and tcp_diag answer telsnd's and the library's socket owner
# lookups (a desktop's kernel loads them on the first lookup); evdev gives
# the input event nodes a desktop reads.
for m in virtio_pci 9pnet_virtio 9p configfs libcomposite usb_f_hid usbhid hid-generic uhid \
  xhci-pci inet_diag tcp_diag evdev; do
  modprobe "$m" || fail "modprobe $m failed"
done
# One controller per telephone, one for a device that is not a telephone.
modprobe dummy_hcd num=4 || fail "modprobe dummy_hcd failed"
# Whole telephones (HID and sound card): vtel-gadget serves them to the
# USB/IP host controller.
modprobe vhci-hcd || fail "modprobe vhci-hcd failed"
# The dummy card first: card 0, whose Master control setvolume reaches.
modprobe snd-dummy || fail "modprobe snd-dummy failed"
modprobe snd-aloop || fail "modprobe snd-aloop failed"
modprobe snd-usb-audio || fail "modprobe snd-usb-audio failed"

H=/host
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,ro,cache=loose hostroot $H ||
  fail "cannot mount the host's root"
mount -t tmpfs tmpfs $H/tmp
mount -t tmpfs tmpfs $H/run
# The tree on a share of its own: a clone under /tmp or /run would be
# hidden by the tmpfs mounted there.
mkdir -p "$H$ROOT" 2>/dev/null
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,ro,cache=loose tree "$H$ROOT" ||
  fail "cannot mount the tree's share"
mkdir -p $H/tmp/out
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 out $H/tmp/out ||
  fail "cannot mount the results share"
mount -t configfs none /sys/kernel/config
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount --rbind /proc $H/proc
mount --rbind /sys $H/sys
mount --rbind /dev $H/dev
echo "telvm: up after $(cut -d' ' -f1 /proc/uptime) s"
echo "$(cut -d' ' -f1 /proc/uptime)" >$H/tmp/out/boot-seconds

export HOME=/tmp TERM=${TERM:-linux} LANG=C.UTF-8
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
if [ "$MODE" = shell ]; then
  cd $H
  setsid cttyhack chroot $H /bin/bash -c "cd '$ROOT' && exec /bin/bash -i"
else
  chroot $H /bin/bash "$ROOT/tests/kernel/guest.sh" "$MODE" /tmp/out
  echo "telvm: group $MODE ended with $?"
fi
sync
poweroff -f
