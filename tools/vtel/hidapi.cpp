// hidapi's functions over the simulated bus. Compiled against the system's
// hidapi header so records and signatures are the real ones; exported with
// default visibility so they take the place of libhidapi's definitions.
#include "registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

using namespace vtel::detail;

// hidapi only declares this tag, so deriving it from handle makes every hid_device* the program
// holds a handle, with its queue, busy flag and error text.
struct hid_device_ : handle {};

namespace {

// hid_error's text for failures without a handle; per thread, so a pointer
// handed out stays valid while other threads fail.
thread_local std::wstring t_global_error;
// hid_error copies a handle's text here while holding the lock, so the pointer it returns does not
// point into the handle's string, which a later call may replace; it stays valid until this thread
// calls hid_error again.
thread_local std::wstring t_error_copy;

// Copies each char into a wchar_t one at a time with no multibyte decoding, so "VTEL3" becomes
// L"VTEL3".
std::wstring widen(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

// The copy is made with malloc and includes the terminator, because hid_free_enumeration releases
// these strings with free; returns null if allocation fails.
wchar_t* wdup(const std::wstring& s)
{
    auto* p = static_cast<wchar_t*>(std::malloc((s.size() + 1) * sizeof(wchar_t)));
    if (p)
        std::wmemcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// calloc zeroes next and every unset field, so the new record ends the list until append links
// another one. The record owns its separately allocated strings. If a strdup or wdup fails, that
// field is left null.
hid_device_info* new_record(const phone& ph, uint16_t usage_page, uint16_t usage)
{
    auto* d = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    if (!d)
        return nullptr;
    d->path = strdup(ph.path.c_str());
    d->vendor_id = ph.vid;
    d->product_id = ph.pid;
    d->serial_number = wdup(widen(ph.serial));
    d->release_number = 0x0100;
    d->manufacturer_string = wdup(L"vtel");
    d->product_string = wdup(ph.chip.product);
    d->usage_page = usage_page;
    d->usage = usage;
    d->interface_number = ph.interface_number;
    d->bus_type = HID_API_BUS_USB;
    return d;
}

// Truncates to maxlen - 1 characters and always terminates: L"vtel" with maxlen 3 gives L"vt" and
// returns 0. A null buffer or a maxlen of 0 gives -1.
int copy_string(const std::wstring& s, wchar_t* out, size_t maxlen)
{
    if (!out || maxlen == 0)
        return -1;
    size_t n = std::min(s.size(), maxlen - 1);
    std::wmemcpy(out, s.c_str(), n);
    out[n] = 0;
    return 0;
}

// With the registry lock held when dev is given.
int fail(hid_device* dev, const wchar_t* why)
{
    // Always returns -1 so callers can return it directly; without a handle, the text goes to this
    // thread's global error.
    if (dev)
        dev->error = why;
    else
        t_global_error = why;
    return -1;
}

// One call on a handle, with the registry lock held when it is made and when
// it ends. hidapi's handles are not safe for two calls at once (hidapi 0.13's
// hidraw backend replaces and frees the handle's error text in every read and
// write without a lock), so a call that comes while another one on the same
// handle is in progress (a read waiting included) is counted and refused.
class call_on {
public:
    // Must run with registry().mu held, because busy and concurrent_calls are guarded by it. A
    // refused call leaves busy untouched so the first call's mark survives. A null dev is neither
    // marked nor refused.
    explicit call_on(hid_device* dev) : dev_(dev)
    {
        if (dev_ && dev_->busy) {
            ++registry().concurrent_calls;
            std::fprintf(stderr, "vtel: two calls at once on one hidapi handle (%s)\n",
                         dev_->info_path.c_str());
            refused_ = true;
        } else if (dev_) {
            dev_->busy = true;
        }
    }
    // Each caller declares the guard after its lock, so the guard is destroyed first and busy is
    // cleared while the lock is still held.
    ~call_on()
    {
        if (dev_ && !refused_)
            dev_->busy = false;
    }
    call_on(const call_on&) = delete;
    call_on& operator=(const call_on&) = delete;
    bool refused() const { return refused_; }

private:
    hid_device* dev_;
    bool refused_ = false;
};

// Waits for an input report: the handle's condition variable is signalled
// when a report is queued or the telephone goes away.
int read_report(hid_device* dev, unsigned char* data, size_t length, int milliseconds)
{
    if (!dev)
        return fail(nullptr, L"no device");
    auto& reg = registry();
    std::unique_lock lock(reg.mu);
    // cv.wait below releases the lock but leaves busy set, so any other call on this handle during
    // a waiting read is refused.
    call_on call(dev);
    if (call.refused())
        return -1;
    auto ready = [dev] { return dev->dead || !dev->queue.empty(); };
    // A negative timeout waits without limit, zero does not wait at all, and a positive value
    // waits up to that many milliseconds.
    if (milliseconds < 0)
        dev->cv.wait(lock, ready);
    else if (milliseconds > 0)
        dev->cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
    // unplug_locked empties the queue when it marks a handle dead, so a dead handle never has
    // reports left to return.
    if (dev->dead)
        return fail(dev, L"device disconnected");
    if (dev->queue.empty())
        return 0;
    queued_report q = std::move(dev->queue.front());
    dev->queue.pop_front();
    // A report from the telephone passes through the chip model's deliver, with the telephone's
    // chip_state, only when it is dequeued; injected raw reports skip it.
    if (!q.raw)
        dev->ph->chip.deliver(q.bytes, dev->ph->chip_state);
    // The report has already been popped, so a short buffer loses the tail: a 64-byte report read
    // into 32 bytes returns 32 and the rest is gone.
    size_t n = std::min(length, q.bytes.size());
    if (n)
        std::memcpy(data, q.bytes.data(), n);
    return static_cast<int>(n);
}

}  // namespace

extern "C" {

// There is nothing to set up or tear down: registry() creates the bus state on first use.
int hid_init(void)
{
    return 0;
}
int hid_exit(void)
{
    return 0;
}

// A zero vendor_id or product_id matches any value. Each plugged match yields one record for its
// main usage, then one per extra usage, all with the same path, in registry order. tail always
// points at the last next field, so appending costs O(1). A failed allocation is skipped by
// append.
struct hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    auto& reg = registry();
    std::lock_guard lock(reg.mu);
    hid_device_info* head = nullptr;
    hid_device_info** tail = &head;
    auto append = [&tail](hid_device_info* d) {
        if (d) {
            *tail = d;
            tail = &d->next;
        }
    };
    for (const auto& ph : reg.phones) {
        if (!ph->plugged || (vendor_id && vendor_id != ph->vid) ||
            (product_id && product_id != ph->pid))
            continue;
        append(new_record(*ph, ph->usage_page, ph->usage));
        for (const vtel::usage_t& u : ph->extra_usages)
            append(new_record(*ph, u.page, u.usage));
    }
    if (!head)
        t_global_error = L"No HID devices found in the system.";
    return head;
}

// Frees exactly the strings new_record allocated. A null list does nothing. Do not pass the record
// from hid_get_device_info here, because its strings belong to the handle.
void hid_free_enumeration(struct hid_device_info* devs)
{
    while (devs) {
        hid_device_info* next = devs->next;
        std::free(devs->path);
        std::free(devs->serial_number);
        std::free(devs->manufacturer_string);
        std::free(devs->product_string);
        std::free(devs);
        devs = next;
    }
}

// Only a plugged telephone with this path matches; an unplugged one counts as no such device.
// open_calls counts every attempt, including ones refused because openable is false. The handle's
// info points into the handle's own strings and the chip's product text, so it lives exactly as
// long as the handle. Notifying changed wakes wait_open.
hid_device* hid_open_path(const char* path)
{
    if (!path) {
        fail(nullptr, L"no path");
        return nullptr;
    }
    auto& reg = registry();
    std::lock_guard lock(reg.mu);
    for (const auto& ph : reg.phones) {
        if (!ph->plugged || ph->path != path)
            continue;
        ++ph->open_calls;
        if (!ph->openable) {
            fail(nullptr, L"Failed to open a device with path: permission denied");
            return nullptr;
        }
        auto* dev = new hid_device;
        dev->ph = ph;
        dev->info_path = ph->path;
        dev->info_serial = widen(ph->serial);
        hid_device_info& i = dev->info;
        i.path = dev->info_path.data();
        i.vendor_id = ph->vid;
        i.product_id = ph->pid;
        i.serial_number = dev->info_serial.data();
        i.release_number = 0x0100;
        i.manufacturer_string = const_cast<wchar_t*>(L"vtel");
        i.product_string = const_cast<wchar_t*>(ph->chip.product);
        i.usage_page = ph->usage_page;
        i.usage = ph->usage;
        i.interface_number = ph->interface_number;
        i.bus_type = HID_API_BUS_USB;
        ph->handles.push_back(dev);
        ph->changed.notify_all();
        return dev;
    }
    fail(nullptr, L"Failed to open a device with path: no such device");
    return nullptr;
}

// The first plugged match is chosen under the lock, which is then released, because hid_open_path
// takes the same non-recursive mutex. If the telephone is unplugged in between, hid_open_path
// reports no such device. A null serial matches any telephone.
hid_device* hid_open(unsigned short vendor_id, unsigned short product_id,
                     const wchar_t* serial_number)
{
    std::string path;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mu);
        for (const auto& ph : reg.phones) {
            if (ph->plugged && ph->vid == vendor_id && ph->pid == product_id &&
                (!serial_number || widen(ph->serial) == serial_number)) {
                path = ph->path;
                break;
            }
        }
    }
    if (path.empty()) {
        fail(nullptr, L"Device with requested VID/PID/(SerialNumber) not found");
        return nullptr;
    }
    return hid_open_path(path.c_str());
}

// The inner block makes the call guard's destructor clear busy before the handle is deleted. A
// refused close leaves the handle allocated and still listed on its telephone.
void hid_close(hid_device* dev)
{
    if (!dev)
        return;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mu);
        call_on call(dev);
        if (call.refused())
            return;  // freeing it under the other call would crash; it is left open
        auto& hs = dev->ph->handles;
        hs.erase(std::remove(hs.begin(), hs.end(), dev), hs.end());
        dev->ph->changed.notify_all();
    }
    delete dev;
}

// On success returns the full length. A -1 from the chip's check still leaves the report recorded
// in the telephone's written list.
int hid_write(hid_device* dev, const unsigned char* data, size_t length)
{
    if (!dev)
        return fail(nullptr, L"no device");
    auto& reg = registry();
    std::lock_guard lock(reg.mu);
    call_on call(dev);
    if (call.refused())
        return -1;
    if (!data || length == 0)
        return fail(dev, L"nothing to write");
    if (dev->dead)
        return fail(dev, L"device disconnected");
    int n = record_write_locked(*dev->ph, {data, length});
    if (n < 0)
        return fail(dev, L"not an output report of this device");
    return n;
}

int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds)
{
    return read_report(dev, data, length, milliseconds);
}

// The flag is read under a short lock, then read_report takes the lock again: nonblocking mode
// reads with timeout 0, otherwise it waits without limit.
int hid_read(hid_device* dev, unsigned char* data, size_t length)
{
    bool nonblocking = false;
    if (dev) {
        std::lock_guard lock(registry().mu);
        nonblocking = dev->nonblocking;
    }
    return read_report(dev, data, length, nonblocking ? 0 : -1);
}

// Any nonzero nonblock value turns nonblocking mode on.
int hid_set_nonblocking(hid_device* dev, int nonblock)
{
    if (!dev)
        return -1;
    std::lock_guard lock(registry().mu);
    call_on call(dev);
    if (call.refused())
        return -1;
    dev->nonblocking = nonblock != 0;
    return 0;
}

// The telephones use no feature reports and no input reports by request.
int hid_send_feature_report(hid_device* dev, const unsigned char*, size_t)
{
    // A null dev passes the guard unmarked, so the failure text goes to this thread's global
    // error.
    std::lock_guard lock(registry().mu);
    call_on call(dev);
    if (call.refused())
        return -1;
    return fail(dev, L"feature reports are not supported");
}

int hid_get_feature_report(hid_device* dev, unsigned char*, size_t)
{
    std::lock_guard lock(registry().mu);
    call_on call(dev);
    if (call.refused())
        return -1;
    return fail(dev, L"feature reports are not supported");
}

int hid_get_input_report(hid_device* dev, unsigned char*, size_t)
{
    std::lock_guard lock(registry().mu);
    call_on call(dev);
    if (call.refused())
        return -1;
    return fail(dev, L"input reports by request are not supported");
}

int hid_get_manufacturer_string(hid_device* dev, wchar_t* string, size_t maxlen)
{
    if (!dev)
        return -1;
    std::lock_guard lock(registry().mu);
    call_on call(dev);
    // The manufacturer is always "vtel", matching the enumeration records.
    return call.refused() ? -1 : copy_string(L"vtel", string, maxlen);
}

int hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen)
{
    if (!dev)
        return -1;
    std::lock_guard lock(registry().mu);
    call_on call(dev);
    return call.refused() ? -1 : copy_string(dev->ph->chip.product, string, maxlen);
}

int hid_get_serial_number_string(hid_device* dev, wchar_t* string, size_t maxlen)
{
    if (!dev)
        return -1;
    std::lock_guard lock(registry().mu);
    call_on call(dev);
    // Uses the widened serial stored at open, the same text the handle's info points to.
    return call.refused() ? -1 : copy_string(dev->info_serial, string, maxlen);
}

struct hid_device_info* hid_get_device_info(hid_device* dev)
{
    if (!dev)
        return nullptr;
    std::lock_guard lock(registry().mu);
    call_on call(dev);
    // Points into the handle, so it is valid only until hid_close.
    return call.refused() ? nullptr : &dev->info;
}

int hid_get_indexed_string(hid_device* dev, int, wchar_t*, size_t)
{
    std::lock_guard lock(registry().mu);
    call_on call(dev);
    if (call.refused())
        return -1;
    return fail(dev, L"indexed strings are not supported");
}

const wchar_t* hid_error(hid_device* dev)
{
    // Without a handle, the text is this thread's last global failure, or "Success" if there has
    // been none.
    if (!dev)
        return t_global_error.empty() ? L"Success" : t_global_error.c_str();
    std::lock_guard lock(registry().mu);
    call_on call(dev);
    // A refused call reports that a call is in progress and leaves the handle's own error text
    // unchanged.
    if (call.refused())
        t_error_copy = L"another call on this handle is in progress";
    else
        t_error_copy = dev->error.empty() ? L"Success" : dev->error;
    return t_error_copy.c_str();
}

// hidapi 0.14's call, which the older header does not declare: the node's
// report descriptor, as the telephone shows it.
int hid_get_report_descriptor(hid_device* dev, unsigned char* buf, size_t buf_size);

int hid_get_report_descriptor(hid_device* dev, unsigned char* buf, size_t buf_size)
{
    if (!dev || !buf)
        return -1;
    std::lock_guard lock(registry().mu);
    call_on call(dev);
    if (call.refused())
        return -1;
    if (dev->dead)
        return fail(dev, L"device disconnected");
    const std::vector<uint8_t> d = dev->ph->chip.descriptor_for(*dev->ph);
    // A descriptor longer than the buffer is cut to buf_size bytes without any error, and the cut
    // length is returned.
    const size_t n = std::min(d.size(), buf_size);
    std::memcpy(buf, d.data(), n);
    return static_cast<int>(n);
}

const struct hid_api_version* hid_version(void)
{
    // Built from the macros of the hidapi header this file is compiled against; being static, the
    // returned pointer never dangles.
    static const hid_api_version v{HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR,
                                   HID_API_VERSION_PATCH};
    return &v;
}

const char* hid_version_str(void)
{
    return HID_API_VERSION_STR;
}

}  // extern "C"
