// Report handlers the manager gives its devices, and the device type the
// manager creates.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "device/drv_hid.h"

// The report handler of every device the manager mounts: reports go through
// on_hid_event (to the mount logic while the device mounts, to the
// application once it is online); a call without data repeats the queries
// or, once the device is online, announces it. The device calls it without
// data only while it mounts and once when it goes online: nothing makes an
// online device mount again (a reopen is a new device), so it serves for
// good. -1 for a null device.
int dev_mount_event(void* device, unsigned char* data, int length);

// A device as the manager keeps it: the device object plus whether it has
// been announced. Going online can be reached from two threads (the version
// answer on the reader, a query pass on the scan or timer thread); the flag
// makes the announcement happen once.
//
// The identity fields are set by the scan before the device is mounted and
// not changed afterwards (telhid_get_device_info reads them from any thread).
class CManagedDevice : public CHidDevice {
public:
    using CHidDevice::CHidDevice;
    std::atomic<bool> announced{false};

    uint16_t usb_vid = 0;
    uint16_t usb_pid = 0;
    std::string serial;   // UTF-8
    std::string product;  // UTF-8
    std::string devpath;  // sysfs devpath of the hidraw node, or the node path
};
