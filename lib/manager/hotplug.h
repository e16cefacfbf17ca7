// The hot-plug monitor: listens to the kernel's uevent messages on a netlink
// socket and wakes the scan when a HID device that may be a telephone comes
// or goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

// Threads: start and stop are the owner's, one at a time (the manager's
// start and stop); the monitor's own thread calls `relevant` and `wake`.
class CHotplugMonitor {
public:
    // Whether a HID device's vid << 16 | pid key is worth a scan.
    using relevant_fn = std::function<bool(uint32_t key)>;
    // Wakes the scan (called on the monitor's thread).
    using wake_fn = std::function<void()>;

    CHotplugMonitor(relevant_fn relevant, wake_fn wake);
    ~CHotplugMonitor();
    CHotplugMonitor(const CHotplugMonitor&) = delete;
    CHotplugMonitor& operator=(const CHotplugMonitor&) = delete;

    // Opens the netlink socket and starts the thread. Without the socket
    // (no netlink, bind refused) the thread still runs but hears nothing:
    // only hot-plug is lost, the scans at start and on request still find
    // the telephones. Throws std::system_error when the thread cannot be
    // started (nothing is left open then). Not while running.
    void start();
    // Ends the thread's wait at once and joins it. Harmless when not running.
    // Must not be called from the monitor's thread.
    void stop();

    // The netlink socket, -1 when there is none or the thread has ended.
    int socket() const { return pnp_sock.load(); }

private:
    static int init_pnp_socket();
    void det_thread();
    void release();

    const relevant_fn relevant;
    const wake_fn wake;
    std::atomic<bool> running{false};
    // Made by start, so that start knows whether hot-plug works; the thread
    // owns it from then on and closes it when it ends.
    std::atomic<int> pnp_sock{-1};
    // eventfd that ends the thread's wait at once (owner only; -1: the thread
    // looks at `running` every 100 ms instead).
    int stop_fd = -1;
    std::thread det_tid;
};
