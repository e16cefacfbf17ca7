// The device manager: the one object through which the library works. It
// registers the chip drivers, keeps the opened telephones, runs the hot-plug
// and scan threads, and turns every telephone report into event texts for
// the application's callback and TCP connection.
//
// Ownership: the manager owns its devices (shared, so that a command being
// written on an application thread keeps a device alive while the scan thread
// removes it); drivers and protocol objects are static and only pointed to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/drv_hid.h"
#include "core/mutex.h"
#include "manager/event_channel.h"
#include "manager/hotplug.h"
#include "manager/telhid.h"
#include "protocol/str_table.h"

class CHidDriver;
class CHidDevice;
class CManagedDevice;
class CProtocol;
struct hid_device_info;

class CHidManagerServer {
public:
    CHidManagerServer();
    ~CHidManagerServer();
    CHidManagerServer(const CHidManagerServer&) = delete;
    CHidManagerServer& operator=(const CHidManagerServer&) = delete;

    // Registration: only by get_server, before the manager is published
    // (every other thread reads these maps without a lock).
    int regist_driver(const CHidDriver* driver);
    void regist_protocol(CProtocol* protocol);
    // How the telephones mounted from now on open and supervise their mount
    // (CHidTiming's defaults until changed). Any thread.
    void set_device_timing(const CHidTiming& timing);

    // 0, or -1 (also when already running: nothing is changed then).
    int start(int port, const char* host) TELHID_TSA_EXCLUDES(lifecycle_mutex);
    // Sets the event callback and starts without a TCP channel, in one step:
    // of two starts at once, the one that loses leaves the callback of the
    // one that runs alone.
    int start(hid_event_cb callback, void* user) TELHID_TSA_EXCLUDES(lifecycle_mutex);
    int connect_client();
    // Harmless when not running. Must not be called from a device thread.
    void stop();
    bool is_running() const { return running.load(); }

    // The one path from a report to the application. Returns length.
    int on_hid_event(CHidDevice* device, unsigned char* data, int length);
    // The event `row` ("Phone attached", "Phone removed") that no report
    // carried, on the same path: to the mount while the device mounts, else
    // to the callback and the TCP peer.
    void announce(CHidDevice* device, te_STR_ID row);

    // Scanning.
    void* usb_watch_proc(void* arg);
    int remount_devices();

    // Mount and information query.
    int query_dev_info(CHidDevice* device);
    // An event of a mounting device: the version answer (row STR_VERSION
    // with an integer value) takes it online; the others are held back.
    void on_mount_event(CHidDevice* device, te_STR_ID row, const std::string& text,
                        const int* value);

    // What the application may know of its telephones (device_info.cpp):
    // the JSON object of device `number`, or of all ({"devices":[...]}).
    // 0, or ERR_DEVICE for an unknown number.
    int describe_device(int number, std::string& json);
    void describe_devices(std::string& json);

    // Command dispatch and status.
    int send_cmd(const char* name, const char* param, int device);
    int get_status(char* buffer, int size);

    // User configuration file, read by start.
    void load_config();

    const CHidDriver* find_driver(uint32_t key) const;
    // The driver that takes an enumeration record: a chip driver by its ids,
    // else, when the configuration enables it, the standard telephony driver
    // by the record's report descriptor. Null when none does.
    const CHidDriver* driver_for(const hid_device_info* record) const;

private:
    using device_ptr = std::shared_ptr<CHidDevice>;
    // Hands a device's decoded events on, one by one (hid_server.cpp).
    class CDeviceSink;

    void scan_devices();
    void removal_pass();
    void wait_for_hotplug();
    // Opens and enters a found telephone; null when it does not open. The
    // scan then sends the mount queries once for all it mounted.
    device_ptr mount_record(const hid_device_info* record, const CHidDriver* driver,
                            const std::string& key);
    // Keeps a telephone that mount_record could not open for a reason that
    // waiting here does not mend (HID_OPEN_HELD, HID_OPEN_DENIED), and logs
    // it once.
    void note_waiting(const CManagedDevice& device, int reason);
    // Whether a hot-plug message about the HID device `key` (vid << 16 |
    // pid) is worth a scan: a registered driver's, or any with the standard
    // telephony driver on.
    bool wakes_scan(uint32_t key) const;
    int start_locked(int port, const char* host) TELHID_TSA_REQUIRES(lifecycle_mutex);
    void wake_scan(uint32_t delay_ms) TELHID_TSA_EXCLUDES(pnp_mutex);
    std::vector<device_ptr> device_snapshot() TELHID_TSA_EXCLUDES(dev_mutex);
    void close_all_devices();
    void release_start_resources();

    std::map<uint32_t, const CHidDriver*> drivers;
    // The user's opt-in to standard HID telephony devices, set by load_config
    // at start, before the threads that read it run.
    std::atomic<bool> telephony_enabled{false};
    // Start, stop and remount one at a time. The outermost lock of a manager.
    CMutex lifecycle_mutex;
    // The devices map and the device being mounted only. Never held while a
    // device is opened, closed or written.
    CMutex dev_mutex TELHID_TSA_ACQUIRED_AFTER(lifecycle_mutex);
    std::map<std::string, device_ptr> devices TELHID_TSA_GUARDED_BY(dev_mutex);
    // The device the scan is opening: a stop cancels its open attempts
    // instead of waiting up to 10 s for them.
    device_ptr mounting TELHID_TSA_GUARDED_BY(dev_mutex);
    CHidTiming device_timing TELHID_TSA_GUARDED_BY(dev_mutex);
    // Telephones found but not opened, by device key: another process drives
    // them, or this user may not open their nodes. Each scan tries them once
    // (so they never hold up the others), and while there are any the scan
    // thread scans at least every 2 s. Scan thread only (start empties it
    // before the thread runs).
    struct waiting_t {
        int reason = 0;  // HID_OPEN_HELD or HID_OPEN_DENIED
        std::chrono::steady_clock::time_point since;
        bool logged = false;
    };
    std::map<std::string, waiting_t> waiting;
    std::map<const char*, CProtocol*> protocols;

    std::atomic<bool> running{false};
    std::thread watch_tid;
    // Wakes the scan thread for hot-plug messages; started and stopped with
    // the manager.
    CHotplugMonitor hotplug{[this](uint32_t key) { return wakes_scan(key); },
                            [this] { wake_scan(100); }};

    // The scan thread's wake-up. Taken under lifecycle_mutex or with no lock
    // held; nothing but the log is used under it.
    CMutex pnp_mutex TELHID_TSA_ACQUIRED_AFTER(lifecycle_mutex);
    CCondition pnp_cond;
    // The scan waits until this time (the last relevant message plus the
    // settle time), and a wake-up not yet consumed.
    std::chrono::steady_clock::time_point pnp_deadline TELHID_TSA_GUARDED_BY(pnp_mutex){};
    bool pnp_wake TELHID_TSA_GUARDED_BY(pnp_mutex) = false;

    int client_port = 0;
    uint16_t dev_seq = 1;  // scan thread only (and start/stop, when it is not running)
    std::string client_host;
    // Where every event goes; connected by start, closed by stop.
    CEventChannel channel;
};

// Whether the calling thread is one the library started, or is inside the
// event callback: the start, stop and remount functions refuse to run there.
bool in_library_context();

// Created by the first call; start functions only.
std::shared_ptr<CHidManagerServer> get_server();
// The manager if one was created, else null.
std::shared_ptr<CHidManagerServer> current_server();
