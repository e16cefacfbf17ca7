// vtel-gadget: the virtual telephones as real USB devices. Run as root in a
// machine with configfs, libcomposite, usb_f_hid and dummy_hcd (num=N gives N
// controllers, one per telephone plugged at a time); drive it with the
// control language of vtelctl:
//
//   vtel-gadget /run/phones.sock [SCRIPT] &
//   vtelctl /run/phones.sock plug ht82r83x
//
// "plug" binds a HID gadget of the chip's ids and report descriptor, so the
// same kernel's USB host side makes a hidraw node and sends its hot-plug
// messages; "unplug" unbinds it. "plug CHIP sound=yes" makes a whole
// telephone, HID and sound card on one USB device, served by this program
// to the USB/IP host controller (vhci-hcd); "earpiece FILE" and
// "microphone FILE" are its handset. Runs until SIGINT or SIGTERM, then
// removes its gadgets.
#include "gadget.h"
#include "vtel.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include <cerrno>

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: vtel-gadget CONTROL-SOCKET [SCRIPT]\n");
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before any thread starts, so only sigwait below receives them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    vtel::detail::use_gadget_transport();
    int rc = 0;
    if (vtel::serve_control(argv[1]) < 0) {
        std::fprintf(stderr, "vtel-gadget: cannot serve %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    if (argc == 3 && vtel::run_script(argv[2]) < 0)
        rc = 1;
    if (rc == 0) {
        int sig = 0;
        sigwait(&stop, &sig);
    }
    vtel::stop_control();
    vtel::reset();
    vtel::detail::remove_gadgets();
    return rc;
}
