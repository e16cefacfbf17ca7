// USB reset of a telephone through libusb, for applications that need to
// recover a telephone that stopped answering.
#include <libusb.h>
#include <unistd.h>

#include <cstdio>

#include "core/log_control.h"
#include "manager/telhid.h"

void reset_device(int vendor, int product)
{
    log_progress(5, "try reset device\n");
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) < 0) {
        log_progress(3, "Init libusb Error\n");
        return;
    }
    libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, 3);

    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &list);
    if (count < 0) {
        log_progress(3, "Get Device Error\n");
        list = nullptr;
    }

    const uint16_t vid = static_cast<uint16_t>(vendor & 0xFFFF);
    const uint16_t pid = static_cast<uint16_t>(product & 0xFFFF);
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(ctx, vid, pid);
    if (!handle) {
        log_progress(3, "open device(VID:PID[%X:%X]) fail!\n", vid, pid);
    } else {
        bool detached = false;
        if (libusb_kernel_driver_active(handle, 0) == 1) {
            log_progress(5, "Device Opened\n");
            detached = libusb_detach_kernel_driver(handle, 0) == 0;
            if (detached)
                log_progress(5, "Kernel Driver Detached!\n");
        }
        const bool claimed = libusb_claim_interface(handle, 0) == 0;
        if (!claimed)
            log_progress(3, "Cannot Claim Interface\n");
        libusb_reset_device(handle);
        log_progress(5, "reset device(VID:PID[%X:%X]) done!\n", vid, pid);
        usleep(100 * 1000);
        // The kernel does not bind its driver again by itself when the
        // interface is let go: without this the telephone (its HID or sound
        // interface) stays without a driver until it is plugged again.
        if (claimed)
            libusb_release_interface(handle, 0);
        if (detached)
            libusb_attach_kernel_driver(handle, 0);
        libusb_close(handle);
    }
    if (list)
        libusb_free_device_list(list, 1);
    libusb_exit(ctx);
}
