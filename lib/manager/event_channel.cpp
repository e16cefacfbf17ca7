#include "manager/event_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/log.h"
#include "core/log_control.h"
#include "manager/event_peer.h"

namespace {
// Depth of event callback calls on the calling thread.
thread_local int t_callback_depth = 0;
}  // namespace

bool CEventChannel::in_callback()
{
    return t_callback_depth > 0;
}

CEventChannel::~CEventChannel()
{
    // The owner's stop has logged and closed already; this is for a channel
    // destroyed while connected.
    int sock = client_sock.exchange(-1);
    if (sock >= 0)
        close(sock);
}

void CEventChannel::set_event_callback(hid_event_cb cb, void* user)
{
    event_callback = cb;
    user_data = user;
}

int CEventChannel::connect_client(int port, const std::string& host)
{
    if (port <= 0)
        return -1;
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        log_perror("socket create failed!");
        client_sock = -1;
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr(host.c_str());
    addr.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        log_perror("connect failed!");
        close(sock);
        client_sock = -1;
        return -1;
    }
    if (!event_peer_trusted(sock)) {
        close(sock);
        client_sock = -1;
        return -1;
    }
    client_sock = sock;
    LOGD(6, "connect host success!\n");
    return 0;
}

void CEventChannel::shutdown_client()
{
    if (int sock = client_sock.load(); sock >= 0)
        shutdown(sock, SHUT_RDWR);
}

void CEventChannel::close_client()
{
    int sock = client_sock.exchange(-1);
    if (sock >= 0)
        close(sock);
    CMutexLock lock(tcp_mutex);
    tcp_log_rest_of_drops();
}

void CEventChannel::deliver(const char* text, size_t length, bool to_tcp)
{
    if (hid_event_cb cb = event_callback) {
        ++t_callback_depth;
        cb(user_data, text, static_cast<int>(length));
        --t_callback_depth;
    }
    if (!to_tcp)
        return;
    int sock = client_sock.load();
    if (sock < 0)
        return;
    // A peer that went away must neither kill the process with SIGPIPE nor
    // stop the delivery to the callback.
    CMutexLock lock(tcp_mutex);
    constexpr int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
    // First the rest of a line that the socket took only in part, so that
    // the peer always receives whole lines.
    if (!tcp_rest.empty()) {
        ssize_t n = send(sock, tcp_rest.data(), tcp_rest.size(), flags);
        if (n > 0)
            tcp_rest.erase(0, static_cast<size_t>(n));
        if (!tcp_rest.empty()) {
            if (n > 0 || errno == EAGAIN || errno == EWOULDBLOCK)
                tcp_line_dropped();
            return;
        }
    }
    ssize_t n = send(sock, text, length, flags);
    if (n >= 0 && static_cast<size_t>(n) < length)
        tcp_rest.assign(text + n, length - static_cast<size_t>(n));
    else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        tcp_line_dropped();
}

// With tcp_mutex held.
void CEventChannel::tcp_line_dropped()
{
    ++tcp_dropped;
    const auto now = std::chrono::steady_clock::now();
    if (tcp_logged != std::chrono::steady_clock::time_point{} &&
        now - tcp_logged < std::chrono::seconds(1))
        return;
    LOGD(3, "TCP event peer does not read: %llu event lines dropped\n",
         static_cast<unsigned long long>(tcp_dropped));
    tcp_logged = now;
    tcp_dropped = 0;
}

// With tcp_mutex held, when the channel ends: logs the lines dropped since the
// last log line, and forgets the channel's state.
void CEventChannel::tcp_log_rest_of_drops()
{
    if (!tcp_rest.empty())
        ++tcp_dropped;  // a line the peer got only in part
    if (tcp_dropped > 0)
        LOGD(3, "TCP event peer does not read: %llu event lines dropped\n",
             static_cast<unsigned long long>(tcp_dropped));
    tcp_dropped = 0;
    tcp_logged = {};
    tcp_rest.clear();
}
