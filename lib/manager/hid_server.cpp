// Manager lifecycle (start, stop) and the single path from a telephone
// report to the application.
#include <unistd.h>

#include <hidapi/hidapi.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/log.h"
#include "core/log_control.h"
#include "core/utils.h"
#include "device/drv_hid.h"
#include "manager/hid_server.h"
#include "protocol/proto.h"

CHidManagerServer::CHidManagerServer()
{
    LOGD(8, "Load server version %s.\n", hid_server_version());
    hid_init();
}

CHidManagerServer::~CHidManagerServer()
{
    // The hot-plug and scan threads read the driver map without a lock: it
    // stays as it is until stop has joined them. A process that ends while
    // the library runs gets here from the static manager's destruction.
    stop();
    hid_exit();
}

int CHidManagerServer::regist_driver(const CHidDriver* driver)
{
    LOGD(5, "regist %s %04X:%04X\n", driver->drv_name.c_str(), driver->vid, driver->pid);
    drivers[driver->key] = driver;
    return 0;
}

void CHidManagerServer::regist_protocol(CProtocol* protocol)
{
    protocols.emplace(protocol->name(), protocol);
}

void CHidManagerServer::set_device_timing(const CHidTiming& timing)
{
    CMutexLock lock(dev_mutex);
    device_timing = timing;
}

const CHidDriver* CHidManagerServer::find_driver(uint32_t key) const
{
    auto it = drivers.find(key);
    return it == drivers.end() ? nullptr : it->second;
}

int CHidManagerServer::connect_client()
{
    return channel.connect_client(client_port, client_host);
}

bool in_library_context()
{
    return on_library_thread() || CEventChannel::in_callback();
}

static void report_thread_failure(const std::system_error& e)
{
    errno = e.code().value();
    log_perror("pthread create failed");
}

int CHidManagerServer::start(int port, const char* host)
{
    CMutexLock life(lifecycle_mutex);
    return start_locked(port, host);
}

int CHidManagerServer::start(hid_event_cb callback, void* user)
{
    CMutexLock life(lifecycle_mutex);
    if (running) {
        LOGD(3, "already running\n");
        return -1;
    }
    channel.set_event_callback(callback, user);
    return start_locked(-1, nullptr);
}

int CHidManagerServer::start_locked(int port, const char* host)
{
    if (running) {
        LOGD(3, "already running\n");
        return -1;
    }
    client_port = port;
    client_host = host ? host : "127.0.0.1";
    {
        CMutexLock lock(pnp_mutex);
        pnp_deadline = {};
        pnp_wake = false;
    }
    waiting.clear();  // a new start logs the telephones it cannot open again

    load_config();

    LOGD(5, "Connect client\n");
    int rc = connect_client();
    if (rc != 0 && !channel.callback())
        return rc;

    running = true;
    try {
        hotplug.start();
    } catch (const std::system_error& e) {
        report_thread_failure(e);
        running = false;
        release_start_resources();
        return -1;
    }
    try {
        watch_tid = std::thread([this] {
            mark_library_thread();
            usb_watch_proc(this);
        });
    } catch (const std::system_error& e) {
        report_thread_failure(e);
        running = false;
        hotplug.stop();
        release_start_resources();
        return -1;
    }
    return 0;
}

void CHidManagerServer::release_start_resources()
{
    channel.close_client();
}

void CHidManagerServer::stop()
{
    CMutexLock life(lifecycle_mutex);
    LOGD(6, "stop:%d/%d\n", running ? 1 : 0, hotplug.socket());
    if (!running)
        return;

    // The manager threads end first, so that no device is mounted or removed
    // while the devices are being closed.
    running = false;
    // No thread to be joined may wait on the event peer: the channel is
    // shut down before any join (events from now on go to the callback only).
    channel.shutdown_client();
    hotplug.stop();
    {
        CMutexLock lock(pnp_mutex);
        pnp_deadline = {};
        pnp_cond.notify_all();
    }
    {
        CMutexLock lock(dev_mutex);
        if (mounting)
            mounting->cancel_open();
    }
    if (watch_tid.joinable())
        watch_tid.join();

    close_all_devices();
    release_start_resources();
    CProtocol::freeAll();
}

void CHidManagerServer::close_all_devices()
{
    std::map<std::string, device_ptr> gone;
    {
        CMutexLock lock(dev_mutex);
        gone.swap(devices);
    }
    // Closing joins each reader thread, which may itself be waiting for
    // dev_mutex inside send_cmd: the map lock is not held here. All readers
    // are told first, so that they end within the same read slice.
    for (auto& entry : gone)
        entry.second->stop_reading();
    for (auto& entry : gone)
        entry.second->close();
}

std::vector<CHidManagerServer::device_ptr> CHidManagerServer::device_snapshot()
{
    CMutexLock lock(dev_mutex);
    std::vector<device_ptr> out;
    out.reserve(devices.size());
    for (auto& entry : devices)
        out.push_back(entry.second);
    return out;
}

// The device may go online between two events of one report (its version
// answer), so the state is looked at per event. Each event is its own
// callback call and TCP line, in order.
class CHidManagerServer::CDeviceSink final : public CEventSink {
public:
    CDeviceSink(CHidManagerServer& manager, CHidDevice* device)
        : m_manager(manager), m_device(device)
    {}
    void put(te_STR_ID row, const std::string& text, const int* value) override
    {
        const int pending = m_device->get_prop(HID_PROP_PENDING);
        LOGD(5, "on evt [%s] online:%d, cb:%p\n", text.c_str(), pending,
             reinterpret_cast<void*>(m_manager.channel.callback()));
        if (pending != 0)
            m_manager.on_mount_event(m_device, row, text, value);
        else
            m_manager.channel.deliver(text.c_str(), text.size(), true);
    }

private:
    CHidManagerServer& m_manager;
    CHidDevice* m_device;
};

static CProtocol* protocol_of(CHidDevice* device)
{
    return device->protocol ? device->protocol : ptr_prot_qm;
}

int CHidManagerServer::on_hid_event(CHidDevice* device, unsigned char* data, int length)
{
    if (!data || !device)
        return length;
    CDeviceSink sink(*this, device);
    protocol_of(device)->decode(&device->devinfo, data, length, sink);
    return length;
}

void CHidManagerServer::announce(CHidDevice* device, te_STR_ID row)
{
    CDeviceSink sink(*this, device);
    protocol_of(device)->announce(&device->devinfo, row, sink);
}
