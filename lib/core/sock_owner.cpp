#include "core/sock_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The kernel answers within the send; the limit only keeps a caller's
// accept loop from hanging should it ever not.
constexpr int ANSWER_WAIT_MS = 1000;

struct diag_addr_t {
    int family;
    uint16_t port;  // network order
    uint32_t addr[4];
};

bool is_v4_mapped(const in6_addr& a)
{
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return memcmp(a.s6_addr, prefix, sizeof prefix) == 0;
}

// An IPv4-mapped IPv6 address is taken as the IPv4 address it carries: the
// kernel keeps such connections in its IPv4 tables.
bool to_diag_addr(const sockaddr* sa, diag_addr_t* out)
{
    *out = {};
    if (!sa)
        return false;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        out->family = AF_INET;
        out->port = in->sin_port;
        memcpy(&out->addr[0], &in->sin_addr, 4);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        out->port = in6->sin6_port;
        if (is_v4_mapped(in6->sin6_addr)) {
            out->family = AF_INET;
            memcpy(&out->addr[0], in6->sin6_addr.s6_addr + 12, 4);
        } else {
            out->family = AF_INET6;
            memcpy(out->addr, in6->sin6_addr.s6_addr, 16);
        }
        return true;
    }
    return false;
}

bool unspecified(const diag_addr_t& a)
{
    return a.port == 0 && !a.addr[0] && !a.addr[1] && !a.addr[2] && !a.addr[3];
}

// One answer: the socket's record, or the kernel's error (ENOENT when no
// socket has the four-tuple).
int read_answer(int nl, uint32_t seq, const diag_addr_t& local, const diag_addr_t& remote,
                sock_owner_t* owner)
{
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        sockaddr_nl from{};
        socklen_t from_len = sizeof from;
        const ssize_t n =
            recvfrom(nl, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? -ETIMEDOUT : -errno;
        if (from.nl_pid != 0)
            continue;  // not from the kernel
        for (size_t off = 0; off + sizeof(nlmsghdr) <= size_t(n);) {
            const auto* h = reinterpret_cast<const nlmsghdr*>(buf + off);
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size_t(n) - off)
                return -EPROTO;
            off += NLMSG_ALIGN(h->nlmsg_len);
            if (h->nlmsg_seq != seq)
                continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return -EPROTO;
                const int error = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                return error < 0 ? error : -EPROTO;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return -EPROTO;
            const auto* d = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // Only the socket that was asked for may answer for it.
            if (d->id.idiag_sport != local.port ||
                (!unspecified(remote) && d->id.idiag_dport != remote.port))
                return -EPROTO;
            owner->uid = d->idiag_uid;
            owner->inode = d->idiag_inode;
            return 0;
        }
    }
}

int query(const diag_addr_t& local, const diag_addr_t& remote, sock_owner_t* owner)
{
    const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return -errno;
    const timeval wait{ANSWER_WAIT_MS / 1000, (ANSWER_WAIT_MS % 1000) * 1000};
    setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // No NLM_F_DUMP: the kernel looks up exactly this four-tuple.
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = 1;
    msg.req.sdiag_family = uint8_t(local.family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = local.port;
    msg.req.id.idiag_dport = remote.port;
    memcpy(msg.req.id.idiag_src, local.addr, sizeof local.addr);
    memcpy(msg.req.id.idiag_dst, remote.addr, sizeof remote.addr);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int rc;
    if (sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        ssize_t(sizeof msg)) {
        rc = -errno;
        close(nl);
        return rc;
    }
    rc = read_answer(nl, msg.nlh.nlmsg_seq, local, remote, owner);
    close(nl);
    return rc;
}

}  // namespace

int sock_owner_lookup(const sockaddr* local, const sockaddr* remote, sock_owner_t* owner)
{
    diag_addr_t l, r;
    if (!to_diag_addr(local, &l) || !to_diag_addr(remote, &r))
        return -EAFNOSUPPORT;
    // An unspecified remote (a listener's) takes the family of the local side.
    if (l.family != r.family && !unspecified(r))
        return -EAFNOSUPPORT;
    r.family = l.family;
    return query(l, r, owner);
}

int sock_peer_owner(int fd, sock_owner_t* owner)
{
    sockaddr_storage ours{}, peer{};
    socklen_t ours_len = sizeof ours, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
        return -errno;
    // The peer's socket sees the same pair from the other side.
    return sock_owner_lookup(reinterpret_cast<sockaddr*>(&peer), reinterpret_cast<sockaddr*>(&ours),
                             owner);
}

int sock_listener_owner(const sockaddr* to, sock_owner_t* owner)
{
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    return sock_owner_lookup(to, reinterpret_cast<sockaddr*>(&any), owner);
}

bool sock_owner_is(const sock_owner_t& owner, uid_t uid)
{
    // A socket no process holds may be reported as uid 0 whoever owned it, so
    // that 0 proves nothing, not even to a service that runs as root.
    if (owner.uid == 0)
        return owner.inode != 0;
    return owner.uid == uid;
}

bool sock_is_loopback(const sockaddr* addr)
{
    diag_addr_t a;
    if (!to_diag_addr(addr, &a))
        return false;
    if (a.family == AF_INET)
        return (ntohl(a.addr[0]) >> 24) == 127;
    const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&in6);
}

unsigned sock_port(const sockaddr* addr)
{
    diag_addr_t a;
    return to_diag_addr(addr, &a) ? ntohs(a.port) : 0;
}
