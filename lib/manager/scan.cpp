// The scan thread: enumerates the HID devices, mounts each telephone that is
// not open yet, and removes the ones that have gone. It scans once at start
// and then after every burst of relevant hot-plug messages.
#include <sys/stat.h>
#include <unistd.h>

#include <hidapi/hidapi.h>
#include <libudev.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/log_control.h"
#include "core/log.h"
#include "device/drv_hid.h"
#include "device/hid_telephony.h"
#include "manager/device_info.h"
#include "manager/hid_server.h"
#include "manager/mount.h"
#include "protocol/str_table.h"

namespace {

// While telephones wait (held by another process, or no access), the scan
// thread looks at them at least this often.
constexpr auto waiting_rescan = std::chrono::seconds(2);
// A node opened right after its hot-plug message may refuse access only
// because udev has not yet given the user its ACL: the access line waits
// until the refusal has lasted this long (the next periodic scan).
constexpr auto access_grace = std::chrono::milliseconds(1500);

// The key of a device in the map: the hidraw node's sysfs devpath, which is
// unique per node and stable while the device is attached. A node that udev
// does not know (not a character device on this machine) is keyed by its path.
std::string device_key(udev* ctx, const char* node)
{
    struct stat st;
    if (ctx && stat(node, &st) == 0 && S_ISCHR(st.st_mode)) {
        if (udev_device* dev = udev_device_new_from_devnum(ctx, 'c', st.st_rdev)) {
            const char* devpath = udev_device_get_devpath(dev);
            std::string key = devpath ? devpath : node;
            udev_device_unref(dev);
            return key;
        }
    }
    return node;
}

void print_record(const hid_device_info* rec, const std::string& key)
{
    log_progress(6,
                 "Device Found\n  type: %04hx %04hx\n  path: %s\n  serial_number: %ls\n"
                 "  Interface:    %d\n  Usage (page): 0x%hx (0x%hx)\n",
                 rec->vendor_id, rec->product_id, rec->path ? rec->path : "",
                 rec->serial_number ? rec->serial_number : L"", rec->interface_number, rec->usage,
                 rec->usage_page);
    LOGD(8, "Device: path:%s\n", key.c_str());
}

}  // namespace

const CHidDriver* CHidManagerServer::driver_for(const hid_device_info* rec) const
{
    uint32_t id = CHidConfig::make_key(rec->vendor_id, rec->product_id);
    const CHidDriver* driver = find_driver(id);
    if (!driver)
        driver = find_driver(id & 0xFFFF0000u);
    // A chip's ids belong to its driver on every interface: one that the
    // driver does not take (a chip telephone's Telephony page beside its own)
    // is the same desk telephone, not a second one.
    if (driver)
        return driver->match_device(rec) ? driver : nullptr;
    if (telephony_enabled && hid_telephony_driver->match_device(rec))
        return hid_telephony_driver;
    return nullptr;
}

void* CHidManagerServer::usb_watch_proc(void* arg)
{
    while (running) {
        scan_devices();
        removal_pass();
        wait_for_hotplug();
    }
    LOGD(6, "USB watch exit!\n");
    return arg;
}

void CHidManagerServer::scan_devices()
{
    hid_device_info* list = hid_enumerate(0, 0);
    udev* ctx = udev_new();
    device_ptr newest;
    std::vector<std::string> listed;
    bool whole = true;
    for (hid_device_info* rec = list; rec; rec = rec->next) {
        if (!running) {
            whole = false;
            break;
        }
        if (!rec->path)
            continue;
        std::string key = device_key(ctx, rec->path);
        print_record(rec, key);
        listed.push_back(key);

        const CHidDriver* driver = driver_for(rec);
        if (!driver)
            continue;

        {
            CMutexLock lock(dev_mutex);
            auto it = devices.find(key);
            if (it != devices.end()) {
                it->second->chk_mount(1);
                continue;
            }
        }
        if (device_ptr mounted = mount_record(rec, driver, key))
            newest = std::move(mounted);
    }
    if (ctx)
        udev_unref(ctx);
    hid_free_enumeration(list);
    // A waiting telephone that is gone is forgotten: plugged again, it is
    // logged again.
    for (auto it = waiting.begin(); whole && it != waiting.end();) {
        if (std::find(listed.begin(), listed.end(), it->first) == listed.end())
            it = waiting.erase(it);
        else
            ++it;
    }
    // The queries go to every telephone: one round reaches all that this
    // scan mounted. A round per telephone would grow with the square of a
    // burst (and TL8258 frames are paced 100 ms apart across telephones).
    if (newest)
        query_dev_info(newest.get());
}

CHidManagerServer::device_ptr CHidManagerServer::mount_record(const hid_device_info* rec,
                                                              const CHidDriver* driver,
                                                              const std::string& key)
{
    CHidTiming timing;
    {
        CMutexLock lock(dev_mutex);
        timing = device_timing;
    }
    auto device = std::make_shared<CManagedDevice>(driver, rec->path, timing);
    record_identity(*device, rec, key);
    {
        // Checked under the lock that a stop takes to cancel the mount.
        CMutexLock lock(dev_mutex);
        if (!running)
            return nullptr;
        mounting = device;
    }
    uint16_t number = dev_seq++;
    // Opening may take up to 10 s for a node that is listed but does not
    // open (one that goes away ends the attempts, and so does a stop); no
    // lock is held meanwhile, so commands to the other telephones go on.
    const int opened = device->mount(this, dev_mount_event, number);
    CMutexLock lock(dev_mutex);
    mounting.reset();
    if (opened < 0) {
        lock.unlock();
        device->close();
        if (opened == HID_OPEN_HELD || opened == HID_OPEN_DENIED) {
            // Tried every 2 s for as long as it waits: these attempts use up
            // no numbers (a day of them would wrap the 16-bit count).
            dev_seq = number;
            note_waiting(*device, opened);
        }
        return nullptr;  // tried again on the next scan
    }
    devices.emplace(key, device);
    lock.unlock();
    if (auto it = waiting.find(key); it != waiting.end()) {
        if (it->second.logged)
            LOGD(5, "telephone %04X:%04X (%s) opened now\n", device->usb_vid, device->usb_pid,
                 device->path.c_str());
        waiting.erase(it);
    }
    return device;
}

void CHidManagerServer::note_waiting(const CManagedDevice& device, int reason)
{
    const auto now = std::chrono::steady_clock::now();
    auto [it, fresh] = waiting.try_emplace(device.devpath);
    waiting_t& w = it->second;
    if (fresh || w.reason != reason)
        w = waiting_t{reason, now, false};
    if (w.logged)
        return;
    const char* serial = device.serial.c_str();
    if (reason == HID_OPEN_HELD) {
        if (device.holder > 0)
            LOGD(3,
                 "telephone %04X:%04X serial \"%s\" (%s) is held by another process (pid %d): "
                 "not opened until it lets go\n",
                 device.usb_vid, device.usb_pid, serial, device.path.c_str(),
                 static_cast<int>(device.holder));
        else
            LOGD(3,
                 "telephone %04X:%04X serial \"%s\" (%s) is held by another process: not "
                 "opened until it lets go\n",
                 device.usb_vid, device.usb_pid, serial, device.path.c_str());
        w.logged = true;
    } else if (now - w.since >= access_grace) {
        // The rules list the chips' ids; a standard telephony device (found
        // by its report descriptor) needs a rule of the user's own.
        const bool listed = device.driver != hid_telephony_driver;
        LOGD(3,
             "telephone %04X:%04X serial \"%s\" (%s): this user has no access to the node "
             "(permission denied); %s\n",
             device.usb_vid, device.usb_pid, serial, device.path.c_str(),
             listed ? "the udev rules file 70-telhid.rules gives it"
                    : "the udev rules file 70-telhid.rules does not list its ids: a rule for them "
                      "with TAG+=\"uaccess\" gives it");
        w.logged = true;
    }
}

void CHidManagerServer::removal_pass()
{
    std::vector<device_ptr> gone;
    {
        CMutexLock lock(dev_mutex);
        for (auto it = devices.begin(); it != devices.end();) {
            if (it->second->chk_mount(0) == 0) {
                gone.push_back(std::move(it->second));
                it = devices.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (device_ptr& device : gone) {
        // A device still mounting swallows its removal like any other event.
        announce(device.get(), STR_PHONE_REMOVED);
        device->close();
        device.reset();
    }
}

bool CHidManagerServer::wakes_scan(uint32_t key) const
{
    // Standard telephony devices have any ids: with their driver on, every
    // HID device's coming and going is looked at.
    return find_driver(key) || find_driver(key & 0xFFFF0000u) || telephony_enabled;
}

void CHidManagerServer::wake_scan(uint32_t delay_ms)
{
    CMutexLock lock(pnp_mutex);
    pnp_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    pnp_wake = true;
    pnp_cond.notify_all();
}

void CHidManagerServer::wait_for_hotplug()
{
    CMutexLock lock(pnp_mutex);
    if (!running)
        return;
    LOGD(6, "Wait usb pnp event...\n");
    if (waiting.empty())
        pnp_cond.wait(lock,
                      [this]() TELHID_TSA_REQUIRES(pnp_mutex) { return pnp_wake || !running; });
    else
        pnp_cond.wait_for(lock, waiting_rescan,
                          [this]() TELHID_TSA_REQUIRES(pnp_mutex) { return pnp_wake || !running; });
    // Settle: every relevant message moves the deadline to 100 ms after
    // itself, so the messages of one plug or unplug give one scan, 100 ms
    // after the last of them.
    for (;;) {
        const auto until = pnp_deadline;
        if (!running || std::chrono::steady_clock::now() >= until)
            break;
        pnp_cond.wait_until(lock, until, [this] { return !running; });
    }
    // Messages of the burst are covered by the scan that follows.
    pnp_wake = false;
}

int CHidManagerServer::remount_devices()
{
    // Not during a stop: the protocol objects that a stop destroys may be
    // the ones these devices decode with.
    CMutexLock life(lifecycle_mutex);
    std::vector<device_ptr> all = device_snapshot();
    for (device_ptr& device : all)
        announce(device.get(), STR_PHONE_ATTACHED);
    return static_cast<int>(all.size());
}
