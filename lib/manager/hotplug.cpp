// The hot-plug thread: listens to the kernel's uevent messages and wakes the
// scan when a HID device that may be a telephone comes or goes.
#include "manager/hotplug.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/utils.h"
#include "manager/uevent.h"

CHotplugMonitor::CHotplugMonitor(relevant_fn relevant_, wake_fn wake_)
    : relevant(std::move(relevant_)), wake(std::move(wake_))
{}

CHotplugMonitor::~CHotplugMonitor()
{
    stop();
}

int CHotplugMonitor::init_pnp_socket()
{
    int sock = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (sock < 0) {
        LOGD(3, "netlink socket: %s\n", strerror(errno));
        return -1;
    }
    // Bursts of messages (a hub with several devices) must not overflow the
    // queue while the thread sleeps; failure (no privilege) is harmless.
    int size = 16 * 1024 * 1024;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));

    // Port 0: the kernel gives a free one. The process id is taken already
    // when the application (libudev, GUdev) made a netlink socket first, and
    // a socket whose bind failed receives nothing.
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 0;
    addr.nl_groups = 1;  // the kernel's uevent group
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        LOGD(3, "netlink bind: %s; telephones plugged later are not found\n", strerror(errno));
        close(sock);
        return -1;
    }
    socklen_t len = sizeof(addr);
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        LOGD(6, "Netlink on HID:%u\n", addr.nl_pid);
    return sock;
}

void CHotplugMonitor::start()
{
    // Lets stop end the thread's wait at once; without it the thread still
    // notices stop within its 100 ms poll.
    stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pnp_sock = init_pnp_socket();
    running = true;
    try {
        det_tid = std::thread([this] {
            mark_library_thread();
            det_thread();
        });
    } catch (const std::system_error&) {
        running = false;
        release();
        throw;
    }
}

void CHotplugMonitor::stop()
{
    running = false;
    if (stop_fd >= 0) {
        uint64_t one = 1;
        ssize_t ignored = write(stop_fd, &one, sizeof(one));
        (void)ignored;
    }
    if (det_tid.joinable())
        det_tid.join();
    release();
}

void CHotplugMonitor::release()
{
    // The thread closes its socket itself; this is for a start whose thread
    // never ran.
    int nl = pnp_sock.exchange(-1);
    if (nl >= 0)
        close(nl);
    if (stop_fd >= 0) {
        close(stop_fd);
        stop_fd = -1;
    }
}

void CHotplugMonitor::det_thread()
{
    const int sock = pnp_sock;
    if (sock >= 0) {
        timeval tv{0, 100 * 1000};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }

    char buf[4096];
    while (running) {
        // With the stop eventfd the thread sleeps until a message or stop;
        // without it, it looks at `running` every 100 ms, so stop never
        // waits longer.
        pollfd fds[2];
        nfds_t n = 0;
        if (stop_fd >= 0)
            fds[n++] = {stop_fd, POLLIN, 0};
        if (sock >= 0)
            fds[n++] = {sock, POLLIN, 0};
        int ready = poll(fds, n, stop_fd >= 0 ? -1 : 100);
        if (ready <= 0 || !running)
            continue;
        if (sock < 0 || !(fds[n - 1].revents & POLLIN))
            continue;

        ssize_t len = recv(sock, buf, sizeof(buf), MSG_DONTWAIT);
        if (len <= 0)
            continue;
        std::optional<uint32_t> key = parse_hid_uevent(buf, static_cast<size_t>(len));
        if (!key)
            continue;
        if (relevant(*key)) {
            LOGD(5, "driver change msg: [%X]\n", *key);
            wake();
        }
    }

    pnp_sock = -1;
    if (sock >= 0)
        close(sock);
    LOGD(6, "det exit\n");
}
