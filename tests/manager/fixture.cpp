/*
 * Implements the helpers shared by the manager tests. Predicates pick announcement and key events
 * out of the EventLog by name, and accept either language for attach and removal. TcpPeer listens
 * on a loopback port the kernel chooses, accepts one connection and reads it line by line against
 * deadlines, its reader keeping partial data between calls. ManagerTest::attach plugs a virtual
 * telephone and waits for that telephone's own announcement. TearDown stops the library before the
 * simulation is reset. The remaining functions build fake hot-plug messages, count the process's
 * threads and make temporary files that stand in for hidraw nodes.
 */
#include "fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace mgrtest {

bool is_attached(const event_t& e)
{
    return e.name() == kAttached[0] || e.name() == kAttached[1];
}

bool is_removed(const event_t& e)
{
    return e.name() == kRemoved[0] || e.name() == kRemoved[1];
}

bool is_key(const event_t& e)
{
    return e.name() == "电话按键";
}

TcpPeer::TcpPeer(int receive_buffer)
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before listen: the accepted connection takes it over.
    if (receive_buffer > 0)
        setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads it back into port_.
    addr.sin_port = 0;
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listen_fd_, 4);
    socklen_t len = sizeof(addr);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

TcpPeer::~TcpPeer()
{
    close_client();
    close_listener();
}

bool TcpPeer::accept_client(std::chrono::milliseconds timeout)
{
    pollfd p{listen_fd_, POLLIN, 0};
    // poll returns 0 on timeout and -1 on error, and both give false; accept runs only once the
    // listener is ready.
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1)
        return false;
    conn_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_fd_ >= 0;
}

std::optional<std::string> TcpPeer::read_line(std::chrono::milliseconds timeout)
{
    std::string line;
    // reader_ keeps the bytes read past a line end for the next call, so a line split over several
    // reads comes back whole and in order.
    if (reader_.next(conn_fd_, clock::now() + timeout, support::split_line, line) ==
        support::CDeadlineReader::result_t::piece)
        return line;
    return std::nullopt;
}

void TcpPeer::close_client()
{
    // Resetting to -1 makes repeated calls, and the destructor's call, close nothing twice.
    if (conn_fd_ >= 0)
        close(conn_fd_);
    conn_fd_ = -1;
}

void TcpPeer::close_listener()
{
    if (listen_fd_ >= 0)
        close(listen_fd_);
    listen_fd_ = -1;
}

void ManagerTest::TearDown()
{
    // The library is stopped first, so none of its threads is still running when the simulation is
    // reset.
    hid_server_stop();
    vtel::reset();
    set_language(0);
    // The simulation refuses and counts two hidapi calls at once on one
    // handle, which hidapi's handles are not safe for.
    EXPECT_EQ(vtel::concurrent_calls(), 0u) << "two hidapi calls at once on one handle";
    errors_.finish();
}

void ManagerTest::start()
{
    ASSERT_EQ(hid_server_start(&EventLog::callback, &log), 0);
}

attached_phone_t ManagerTest::attach(const vtel::phone_cfg_t& cfg)
{
    // Counting earlier announcements and waiting for the (before + 1)-th keeps an older
    // announcement from being taken for this telephone's. dev stays -1 if none comes within 5 s.
    size_t before = log.count(is_attached);
    attached_phone_t out;
    out.phone = vtel::plug(cfg);
    std::optional<event_t> e = log.wait(is_attached, 5000ms, before + 1);
    EXPECT_TRUE(e) << "telephone " << out.phone.id() << " was not announced";
    if (e)
        out.dev = e->dev();
    return out;
}

std::vector<std::string> hid_uevent(const std::string& action, const std::string& subsystem,
                                    const std::string& hid_id)
{
    const std::string devpath =
        "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.3/0003:0C76:1685.0009";
    // The first text is the "action@devpath" header and the rest are KEY=VALUE fields; only the
    // action, subsystem and HID_ID vary between calls.
    return {action + "@" + devpath,
            "ACTION=" + action,
            "DEVPATH=" + devpath,
            "SUBSYSTEM=" + subsystem,
            "HID_ID=" + hid_id,
            "HID_NAME=vtel",
            "MODALIAS=hid:b0003g0001v00000C76p00001685",
            "SEQNUM=4711"};
}

int thread_count()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

NodeFiles::NodeFiles()
{
    char tmpl[] = "/tmp/telhid-nodes-XXXXXX";
    // mkdtemp replaces the X's in place; on failure dir_ stays empty and the destructor removes
    // nothing.
    if (mkdtemp(tmpl))
        dir_ = tmpl;
    EXPECT_FALSE(dir_.empty()) << "no folder for the node files";
}

NodeFiles::~NodeFiles()
{
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::string NodeFiles::make(const std::string& name, unsigned mode)
{
    const std::string path = dir_ + "/" + name;
    // Without O_TRUNC an existing file keeps its contents. The creation mode is subject to the
    // umask and applies only on creation, so chmod then sets the requested mode exactly, including
    // 0.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0)
        ::close(fd);
    EXPECT_EQ(chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
    return path;
}

}  // namespace mgrtest
