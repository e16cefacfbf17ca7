#include "core/log_control.h"
#include "device/drv_hid.h"

#include <hidapi.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/log.h"
#include "core/timer.h"
#include "core/utils.h"
#include "device/claim.h"
#include "protocol/proto.h"
#include "protocol/str_table.h"

namespace {

// The reader waits in slices this long so that close ends it promptly.
constexpr int read_slice_ms = 100;
// After a read error (device gone) the reader waits this long, or until close.
constexpr auto read_error_pause = std::chrono::milliseconds(100);
constexpr int read_buffer_size = 512;
// Largest input report of a full-speed interrupt endpoint: the reader keeps
// this much room so that a report is never cut.
constexpr int max_report_size = 64;
// The supervision stops waiting for answers once ticks exceeds this.
constexpr int supervision_max_ticks = 2;

hid_device* dev_of(void* handle)
{
    return static_cast<hid_device*>(handle);
}

}  // namespace

// ---------------------------------------------------------------------------
// CHidDriver: pass-through over hidapi

CHidDriver::CHidDriver(uint16_t v, uint16_t p)
{
    vid = v;
    pid = p;
    key = make_key(v, p);
}

int CHidDriver::write(void* handle, void* data, int len, unsigned int* /*next_send*/) const
{
    if (!handle || !data || len <= 0)
        return 0;
    // The reason is taken from errno, which is this thread's own: hidapi's
    // per-device error text is not looked at.
    errno = 0;
    int n = hid_write(dev_of(handle), static_cast<const unsigned char*>(data),
                      static_cast<size_t>(len));
    if (n < 0) {
        int err = errno;
        if (err != 0) {
            LOGD(3, "hid write failed: %s\n", strerror(err));
        } else {
            LOGD(3, "hid write failed\n");
        }
    }
    return n;
}

int CHidDriver::read(void* handle, void* buf, int len, int timeout) const
{
    if (!handle || !buf || len <= 0)
        return 0;
    return hid_read_timeout(dev_of(handle), static_cast<unsigned char*>(buf),
                            static_cast<size_t>(len), timeout);
}

void* CHidDriver::open(const char* path, CProtocol** protocol) const
{
    if (protocol)
        *protocol = CProtocol::get_prot_by_name(nullptr);
    LOGD(6, "HidDriver Base open\n");
    if (!path)
        return nullptr;
    return hid_open_path(path);
}

void CHidDriver::close(void* handle) const
{
    if (handle)
        hid_close(dev_of(handle));
}

bool CHidDriver::listed(const char* path) const
{
    if (!path)
        return false;
    hid_device_info* list = hid_enumerate(0, 0);
    bool found = false;
    for (const hid_device_info* rec = list; rec && !found; rec = rec->next)
        found = rec->path && strcmp(rec->path, path) == 0;
    hid_free_enumeration(list);
    return found;
}

bool CHidDriver::match_device(const hid_device_info* record) const
{
    LOGD(6, "driver matched (%X)\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(record)));
    return true;
}

// ---------------------------------------------------------------------------
// CHidDevice

CHidDevice::CHidDevice(const CHidDriver* drv, const std::string& node, const CHidTiming& t)
    : driver(drv), timing(t), path(node)
{
    vid = drv->vid;
    pid = drv->pid;
    usage_page = drv->usage_page;
    key = make_key(vid, pid);
    LOGD(6, "new hid device:%04X:%04X\n", vid, pid);
}

CHidDevice::~CHidDevice()
{
    // Destroying a running device would leave its reader and timer using
    // freed memory: close it instead of trusting the owner.
    if (left_open()) {
        LOGD(4, "HID device[%04X:%04X] destroyed while open\n", vid, pid);
        close();
    }
}

int CHidDevice::mount(void* p, hid_report_handler h, unsigned short number)
{
    LOGD(6, "mount hid %d\n", number);
    handler.store(h);
    parent = p;
    devinfo.id = number;
    present = 1;
    return open(path.c_str());
}

int CHidDevice::open(const char* node)
{
    if (left_open())
        close();
    {
        CMutexLock g(send_lock);
        handle = nullptr;
        next_send = 0;
    }
    read_handle = nullptr;

    LOGD(6, "open HID %s [max:%d:", driver->drv_name.c_str(), timing.open_attempts);
    const open_result_t opened = open_node(node);
    if (!opened.write) {
        release_claim(claim_fd);
        claim_fd = -1;
        if (opened.refused == HID_OPEN_HELD)
            LOGD(6, "open: claimed by another process\n");
        else if (opened.refused == HID_OPEN_DENIED)
            LOGD(6, "open: permission denied\n");
        else if (open_cancelled)
            LOGD(6, "open cancelled\n");
        else if (opened.unplugged)
            LOGD(6, "device unplugged while opening\n");
        else
            LOGD(3, "unable to open device\n");
        return opened.refused ? opened.refused : HID_OPEN_FAILED;
    }
    if (claim_fd < 0)
        LOGD(6, "%s opened without a claim\n", node);

    adopt_handles(opened);
    start_supervision();
    reading.store(true);
    try {
        reader = std::thread(hid_drv_read_entry, this);
    } catch (const std::system_error& e) {
        LOGD(3, "reader thread not created: %s\n", e.what());
        close();
        return -1;
    }
    return 0;
}

CHidDevice::open_result_t CHidDevice::open_node(const char* node)
{
    open_result_t opened;
    holder = 0;
    for (int attempt = 0; attempt < timing.open_attempts && !open_cancelled; ++attempt) {
        log_progress(6, ",%d", attempt);
        opened.refused = claim(node);
        if (opened.refused)
            break;
        if (open_handles(node, opened))
            break;
        // A telephone unplugged while it mounts would otherwise hold up the
        // mounts after it (the scan opens one node at a time) for 10 s.
        if (!driver->listed(node)) {
            opened.unplugged = true;
            break;
        }
        CMutexLock lock(wake_lock);
        wake.wait_for(lock, timing.open_retry_pause, [this] { return open_cancelled.load(); });
    }
    log_progress(6, ".]\nDone!\n");
    if (opened.write && open_cancelled) {
        driver->close(opened.read);
        driver->close(opened.write);
        opened.write = nullptr;
        opened.read = nullptr;
    }
    return opened;
}

int CHidDevice::claim(const char* node)
{
    // The claim comes first: a telephone that another process drives is
    // not opened at all (its hidraw node would give this process every
    // report and interleave both processes' commands). Neither that nor
    // a node this user may not open gets better by waiting here; the
    // owner decides when to look again.
    if (claim_fd >= 0)
        return 0;
    const claim_t result = claim_node(node);
    if (result.status == claim_status::held) {
        holder = result.holder;
        return HID_OPEN_HELD;
    }
    if (result.status == claim_status::denied)
        return HID_OPEN_DENIED;
    claim_fd = result.fd;
    return 0;
}

bool CHidDevice::open_handles(const char* node, open_result_t& opened) const
{
    // Two handles on the node: the reader's and the writers'. A hidapi
    // handle is not safe for a read and a write at once (both replace
    // and free the handle's error text); hidraw gives every open handle
    // every input report, and the writers' handle is never read (the
    // kernel bounds its queue).
    opened.write = driver->open(node, &opened.protocol);
    if (!opened.write)
        return false;
    opened.read = driver->open(node, nullptr);
    if (opened.read)
        return true;
    driver->close(opened.write);
    opened.write = nullptr;
    return false;
}

void CHidDevice::adopt_handles(const open_result_t& opened)
{
    // Settled here, before any thread can decode with it, so that nobody
    // has to fill it in later while the reader and the timer run.
    protocol = opened.protocol ? opened.protocol : ptr_prot_qm;
    read_handle = opened.read;
    CMutexLock g(send_lock);
    handle = opened.write;
}

void CHidDevice::start_supervision()
{
    devinfo.reset();
    {
        CMutexLock g(state_lock);
        pending = HID_PENDING_VERSION;
        version = -1;
        ticks = 0;
        online = false;
    }
    // The timer exists before the reader starts: an answer read at once
    // stops it from the reader thread.
    online_timer =
        std::make_unique<timer>(timing.supervision_interval_s, hid_dev_timer_entry, this, 1);
    online_timer->timer_start();
}

bool CHidDevice::left_open()
{
    bool writers;
    {
        CMutexLock g(send_lock);
        writers = handle != nullptr;
    }
    return writers || reader.joinable() || read_handle || online_timer || claim_fd >= 0;
}

void CHidDevice::cancel_open()
{
    {
        CMutexLock g(wake_lock);
        open_cancelled.store(true);
    }
    wake.notify_all();
}

void CHidDevice::stop_reading()
{
    {
        CMutexLock g(wake_lock);
        reading.store(false);
    }
    wake.notify_all();
}

void CHidDevice::close()
{
    if (!reading.load() && !reader.joinable())
        LOGD(6, "HID device[%04X:%04X] closed.\n", vid, pid);
    stop_reading();

    // The reader goes first: it may stop the timer itself (an answer
    // completing the mount), so the timer must outlive it.
    if (reader.joinable()) {
        if (reader.get_id() == std::this_thread::get_id()) {
            LOGD(3, "HID device[%04X:%04X] closed from its own reader\n", vid, pid);
            reader.detach();
        } else {
            reader.join();
        }
    }
    if (online_timer) {
        // Waits for a supervision callback in progress; none starts after.
        online_timer->timer_stop();
        online_timer.reset();
    }
    // The reader has ended: its handle is free.
    if (read_handle) {
        driver->close(read_handle);
        read_handle = nullptr;
    }
    {
        CMutexLock g(send_lock);
        if (handle) {
            driver->close(handle);
            handle = nullptr;
        }
    }
    // Last: another process may take the telephone from here on.
    release_claim(claim_fd);
    claim_fd = -1;
}

int CHidDevice::send(unsigned char* bytes, int count)
{
    if (!bytes || count < 0)
        count = 0;
    CMutexLock g(send_lock);
    return driver->write(handle, bytes, count, &next_send);
}

int CHidDevice::get_prop(int id)
{
    CMutexLock g(state_lock);
    switch (id) {
    case HID_PROP_VERSION: return version;
    case HID_PROP_PENDING: return pending;
    default: return 0;
    }
}

void CHidDevice::set_prop(int id, void* value)
{
    switch (id) {
    case HID_PROP_VERSION:
        if (value) {
            bool answered;
            {
                CMutexLock g(state_lock);
                version = *static_cast<const int*>(value);
                pending &= static_cast<uint8_t>(~HID_PENDING_VERSION);
                answered = pending == 0;
            }
            if (answered)
                tmr_online_proc(0);
        }
        break;
    case HID_PROP_PENDING:
        if (value) {
            {
                CMutexLock g(state_lock);
                pending = static_cast<uint8_t>(*static_cast<const int*>(value));
                // Queries outstanding again: their end is a new transition.
                if (pending != 0)
                    online = false;
            }
            tmr_online_proc(0);
        }
        break;
    case HID_PROP_HANDLER: handler.store(reinterpret_cast<hid_report_handler>(value)); break;
    default: break;
    }
    LOGD(5, "Device Set_prop [%s]\n", str_text(id));
}

int CHidDevice::chk_mount(int mark)
{
    int previous = present;
    present = mark;
    return previous;
}

void* CHidDevice::get_parent()
{
    return parent;
}

int CHidDevice::tmr_online_proc(int increment)
{
    bool call;
    bool stop = false;
    {
        CMutexLock g(state_lock);
        ticks += increment;
        if (ticks > supervision_max_ticks)
            pending = 0;
        if (pending != 0) {
            call = true;  // the manager repeats its queries
        } else if (!online) {
            // A tick and an answer may get here at the same moment; only the
            // first takes the device online.
            online = true;
            call = stop = true;
        } else {
            call = false;
        }
    }
    // Neither is done under state_lock: stopping waits for a running tick,
    // which takes state_lock, and the handler sends and sets properties.
    if (stop && online_timer)
        online_timer->timer_stop();
    if (call) {
        hid_report_handler h = handler.load();
        if (h)
            h(this, nullptr, 0);
    }
    return 0;
}

int CHidDevice::read_proc()
{
    unsigned char buf[read_buffer_size];
    int used = 0;
    bool failing = false;
    while (reading.load()) {
        int n = driver->read(read_handle, buf + used, read_buffer_size - used, read_slice_ms);
        if (n < 0) {
            // A vanished telephone fails every read at once: wait instead of
            // spinning, until close ends the loop.
            if (!failing)
                LOGD(3, "HID device[%04X:%04X] read failed (%d)\n", vid, pid, n);
            failing = true;
            CMutexLock lk(wake_lock);
            wake.wait_for(lk, read_error_pause, [this] { return !reading.load(); });
            continue;
        }
        failing = false;
        if (n == 0)
            continue;
        if (n > read_buffer_size - used)
            n = read_buffer_size - used;
        used += n;

        hid_report_handler h = handler.load();
        int taken = h ? h(this, buf, used) : used;
        if (taken < 0 || taken >= used) {  // a negative result keeps nothing either
            used = 0;
        } else if (taken > 0) {
            memmove(buf, buf + taken, static_cast<size_t>(used - taken));
            used -= taken;
        }
        if (read_buffer_size - used < max_report_size) {
            LOGD(4, "HID device[%04X:%04X] %d unconsumed bytes dropped\n", vid, pid, used);
            used = 0;
        }
    }
    return 0;
}

void* hid_drv_read_entry(void* device)
{
    mark_library_thread();
    auto* dev = static_cast<CHidDevice*>(device);
    if (!dev)
        return nullptr;
    const std::string node = dev->path;
    LOGD(6, "reader start %s\n", node.c_str());
    dev->read_proc();
    LOGD(6, "reader exit %s\n", node.c_str());
    return nullptr;
}

int hid_dev_timer_entry(void* device)
{
    LOGD(5, "device timer \n");
    if (device)
        static_cast<CHidDevice*>(device)->tmr_online_proc(1);
    return 0;
}
