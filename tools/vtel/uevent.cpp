// Kernel-style hot-plug messages, sent to the process's own netlink ports.
//
// The kernel multicasts its uevents to every NETLINK_KOBJECT_UEVENT socket
// that joined group 1. The simulation reaches the same sockets of this
// process only: it finds them in /proc/self/net/netlink (protocol 15, group
// bit 1, matched to the process's descriptors by their inode) and sends each
// one a unicast datagram addressed to its port, whatever port the kernel gave
// it (the process id, or another one when that was taken). Sending to the
// uevent multicast group instead would reach every listener on the machine,
// udev included, so the messages are never multicast.
#include "registry.h"

#include <dirent.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace vtel::detail {
namespace {

std::mutex g_sock_mu;
int g_sock = -1;

// The sending socket needs a port of its own that is not the process id:
// unbound, the kernel would give it exactly that port on the first send and
// the program's own hot-plug socket could no longer bind it.
int sender_locked()
{
    if (g_sock >= 0)
        return g_sock;
    int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (s < 0)
        return -1;
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    for (uint32_t k = 0; k < 64; ++k) {
        a.nl_pid = 0x40000000u + static_cast<uint32_t>(getpid()) + k * 0x01000000u;
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            g_sock = s;
            return s;
        }
        if (errno != EADDRINUSE)
            break;
    }
    close(s);
    return -1;
}

// Inodes of the sockets among this process's descriptors.
std::set<unsigned long> own_socket_inodes()
{
    std::set<unsigned long> inodes;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return inodes;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char link[64];
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n <= 0)
            continue;
        link[n] = 0;
        unsigned long inode = 0;
        if (std::sscanf(link, "socket:[%lu]", &inode) == 1)
            inodes.insert(inode);
    }
    closedir(d);
    return inodes;
}

// Ports of this process's uevent sockets that joined the uevent group,
// except the sender `self`.
std::vector<uint32_t> listening_ports(int self)
{
    std::vector<uint32_t> ports;
    struct stat own {};
    if (fstat(self, &own) != 0)
        return ports;
    const std::set<unsigned long> mine = own_socket_inodes();
    std::ifstream table("/proc/self/net/netlink");
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
        // sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode
        std::istringstream in(line);
        std::string sk;
        int protocol = -1;
        unsigned long port = 0, rmem, wmem, dump, locks, drops, inode = 0;
        std::string groups;
        if (!(in >> sk >> protocol >> port >> groups >> rmem >> wmem >> dump >> locks >> drops >>
              inode))
            continue;
        unsigned long mask = std::strtoul(groups.c_str(), nullptr, 16);
        if (protocol != NETLINK_KOBJECT_UEVENT || !(mask & 1u) || port == 0 ||
            inode == own.st_ino || !mine.count(inode))
            continue;
        ports.push_back(static_cast<uint32_t>(port));
    }
    return ports;
}

std::string hex(const char* fmt, unsigned a, unsigned b = 0, unsigned c = 0)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

}  // namespace

int send_datagram(const std::vector<std::string>& texts)
{
    std::string msg;
    for (const std::string& t : texts) {
        msg += t;
        msg.push_back('\0');
    }
    std::lock_guard lock(g_sock_mu);
    int s = sender_locked();
    if (s < 0)
        return -1;
    int reached = 0;
    for (uint32_t port : listening_ports(s)) {
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_pid = port;
        ssize_t n = sendto(s, msg.data(), msg.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&to), sizeof to);
        reached += n == static_cast<ssize_t>(msg.size());
    }
    return reached > 0 ? 0 : -1;
}

void announce(const phone& ph, bool added, unsigned seq)
{
    const std::string dev =
        hex("/devices/virtual/vtel/0003:%04X:%04X.%04X", ph.vid, ph.pid, ph.id & 0xFFFF);
    const std::string raw = dev + "/hidraw/hidraw" + std::to_string(ph.id);
    const std::string hid_id = hex("HID_ID=0003:%08X:%08X", ph.vid, ph.pid);
    const std::string modalias = hex("MODALIAS=hid:b0003g0001v%08Xp%08X", ph.vid, ph.pid);
    const std::string name = std::string("HID_NAME=vtel ") + ph.chip.name;
    const std::string uniq = "HID_UNIQ=" + ph.serial;
    std::string node = ph.path.rfind("/dev/", 0) == 0 ? ph.path.substr(5) : ph.path;
    auto seqnum = [&seq] { return "SEQNUM=" + std::to_string(seq++); };

    // The order the kernel uses: the hid device, its hidraw node, then the
    // driver binding; the reverse on removal.
    if (added) {
        send_datagram({"add@" + dev, "ACTION=add", "DEVPATH=" + dev, "SUBSYSTEM=hid", hid_id, name,
                       uniq, modalias, seqnum()});
        send_datagram({"add@" + raw, "ACTION=add", "DEVPATH=" + raw, "SUBSYSTEM=hidraw",
                       "MAJOR=240", "MINOR=" + std::to_string(ph.id), "DEVNAME=" + node, seqnum()});
        send_datagram({"bind@" + dev, "ACTION=bind", "DEVPATH=" + dev, "SUBSYSTEM=hid",
                       "DRIVER=hid-generic", hid_id, name, uniq, modalias, seqnum()});
    } else {
        send_datagram({"remove@" + raw, "ACTION=remove", "DEVPATH=" + raw, "SUBSYSTEM=hidraw",
                       "MAJOR=240", "MINOR=" + std::to_string(ph.id), "DEVNAME=" + node, seqnum()});
        send_datagram({"unbind@" + dev, "ACTION=unbind", "DEVPATH=" + dev, "SUBSYSTEM=hid", hid_id,
                       name, uniq, modalias, seqnum()});
        send_datagram({"remove@" + dev, "ACTION=remove", "DEVPATH=" + dev, "SUBSYSTEM=hid", hid_id,
                       name, uniq, modalias, seqnum()});
    }
}

}  // namespace vtel::detail

int vtel::send_uevent(const std::vector<std::string>& texts)
{
    return detail::send_datagram(texts);
}
