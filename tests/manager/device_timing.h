// For the tests linked with the manager's archive: the timing of the
// telephones the manager mounts, for as long as the object lives (the
// manager outlives the test; the next test gets the defaults again).
#pragma once

#include "device/drv_hid.h"
#include "manager/hid_server.h"

namespace mgrtest {

class DeviceTiming {
public:
    explicit DeviceTiming(const CHidTiming& timing) { get_server()->set_device_timing(timing); }
    ~DeviceTiming() { get_server()->set_device_timing({}); }
    DeviceTiming(const DeviceTiming&) = delete;
    DeviceTiming& operator=(const DeviceTiming&) = delete;
};

}  // namespace mgrtest
