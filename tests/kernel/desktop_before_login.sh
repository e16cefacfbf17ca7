#!/bin/bash
# Runs in the desktop guest before the user is logged in
# (telvm-before-login.service, ordered before the login on tty1): starts the
# gadget telephones and plugs a whole telephone, so that the seat's ACL has
# to reach a device that was there before the session began. The checks
# (desktop_guest.sh) use the same vtel-gadget afterwards.
T=/opt/telvm
mount -t configfs none /sys/kernel/config 2>/dev/null
for m in libcomposite usb_f_hid vhci-hcd "dummy_hcd num=2"; do
  modprobe $m || echo "modprobe $m failed"
done
LD_LIBRARY_PATH=$T $T/vtel-gadget /run/phones.sock >/run/telvm-gadget.log 2>&1 &
for _ in $(seq 100); do [ -S /run/phones.sock ] && break; sleep 0.05; done
LD_LIBRARY_PATH=$T $T/vtelctl /run/phones.sock plug tl8258 sound=yes >/run/telvm-before-login.plug
udevadm settle -t 30
# When the telephone was there, in microseconds since boot (logind's clock).
read -r up _ </proc/uptime
echo "${up/./}0000" >/run/telvm-before-login.time
