// The socket owner lookup against real sockets of this host: the test's own
// (root) and ones created by a child switched to another user.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/sock_owner.h"
#include "foreign_socket.h"

using sectest::OTHER_UID;

namespace {

struct fd_t {
    int fd = -1;
    fd_t() = default;
    explicit fd_t(int f) : fd(f) {}
    fd_t(fd_t&& o) noexcept : fd(o.fd) { o.fd = -1; }
    fd_t& operator=(fd_t&& o) noexcept
    {
        std::swap(fd, o.fd);
        return *this;
    }
    ~fd_t()
    {
        if (fd >= 0)
            close(fd);
    }
};

sockaddr_storage make_addr(const std::string& text, unsigned port)
{
    sockaddr_storage ss{};
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(uint16_t(port));
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr), 1) << text;
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(uint16_t(port));
    }
    return ss;
}

socklen_t addr_len(const sockaddr_storage& ss)
{
    return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

const sockaddr* sa(const sockaddr_storage& ss)
{
    return reinterpret_cast<const sockaddr*>(&ss);
}

// A listener of this process on `addr` with a port of the kernel's choice.
fd_t listener_on(const std::string& addr, unsigned* port)
{
    sockaddr_storage ss = make_addr(addr, 0);
    fd_t l(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int off = 0;
    if (ss.ss_family == AF_INET6)
        setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    EXPECT_EQ(bind(l.fd, sa(ss), addr_len(ss)), 0) << addr << ": " << strerror(errno);
    EXPECT_EQ(listen(l.fd, 8), 0);
    socklen_t len = sizeof ss;
    getsockname(l.fd, reinterpret_cast<sockaddr*>(&ss), &len);
    *port = sock_port(sa(ss));
    return l;
}

// Connects `client` from `from` (any port) to `to`; false when it cannot.
bool connect_from(int client, const std::string& from, const std::string& to, unsigned port)
{
    sockaddr_storage src = make_addr(from, 0), dst = make_addr(to, port);
    return bind(client, sa(src), addr_len(src)) == 0 &&
           connect(client, sa(dst), addr_len(dst)) == 0;
}

bool ipv6_loopback_usable()
{
    fd_t s(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss = make_addr("::1", 0);
    return s.fd >= 0 && bind(s.fd, sa(ss), addr_len(ss)) == 0;
}

class SockOwner : public testing::Test {
protected:
    void SetUp() override
    {
        if (!sectest::can_switch_user())
            GTEST_SKIP() << "needs root to create sockets of another user";
    }
};

}  // namespace

// Each address form a local peer can connect with: the owner of the peer's
// socket is found from the accepted connection, and it is the child's user.
TEST_F(SockOwner, PeerOfAnAcceptedConnectionIsItsCreator)
{
    struct {
        const char* listen_on;
        const char* peer_from;
        const char* connect_to;
        int family;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", "127.0.0.1", AF_INET},
        {"127.0.0.1", "127.0.0.2", "127.0.0.1", AF_INET},
        {"127.0.0.1", "127.45.6.7", "127.0.0.1", AF_INET},
        // An IPv4 client of a dual-stack listener: the accepted socket sees
        // IPv4-mapped addresses.
        {"::", "127.0.0.1", "127.0.0.1", AF_INET},
        // An IPv6 client that speaks IPv4 through mapped addresses.
        {"::", "::ffff:127.0.0.3", "::ffff:127.0.0.1", AF_INET6},
        {"::1", "::1", "::1", AF_INET6},
    };
    const bool v6 = ipv6_loopback_usable();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.peer_from) + " -> " + c.connect_to + " on " + c.listen_on);
        if (!v6 && std::string(c.listen_on) == "::1")
            continue;
        unsigned port = 0;
        fd_t l = listener_on(c.listen_on, &port);
        for (uid_t uid : {OTHER_UID, uid_t(0)}) {
            fd_t client(sectest::socket_of_user(uid, c.family));
            ASSERT_GE(client.fd, 0);
            ASSERT_TRUE(connect_from(client.fd, c.peer_from, c.connect_to, port))
                << strerror(errno);
            fd_t served(accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC));
            ASSERT_GE(served.fd, 0);
            sock_owner_t owner{};
            ASSERT_EQ(sock_peer_owner(served.fd, &owner), 0);
            EXPECT_EQ(owner.uid, uid);
            EXPECT_NE(owner.inode, 0u) << "a socket a process holds";
            EXPECT_EQ(sock_owner_is(owner, geteuid()), uid == geteuid());
            EXPECT_EQ(sock_owner_is(owner, OTHER_UID), true) << "its own user, or root";
        }
    }
}

TEST_F(SockOwner, ListenerOwnerIsFoundFromTheAddressItServes)
{
    fd_t foreign(sectest::socket_of_user(OTHER_UID, AF_INET));
    ASSERT_GE(foreign.fd, 0);
    sockaddr_storage any = make_addr("0.0.0.0", 0);
    ASSERT_EQ(bind(foreign.fd, sa(any), addr_len(any)), 0);
    ASSERT_EQ(listen(foreign.fd, 4), 0);
    socklen_t len = sizeof any;
    getsockname(foreign.fd, reinterpret_cast<sockaddr*>(&any), &len);
    const unsigned port = sock_port(sa(any));

    // A wildcard listener serves every loopback address, mapped ones too.
    for (const char* to : {"127.0.0.1", "127.9.9.9", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(to);
        sock_owner_t owner{};
        sockaddr_storage dst = make_addr(to, port);
        ASSERT_EQ(sock_listener_owner(sa(dst), &owner), 0);
        EXPECT_EQ(owner.uid, OTHER_UID);
        EXPECT_FALSE(sock_owner_is(owner, geteuid()));
    }

    // The socket at the other end of our connection, not yet accepted, is
    // the listener's user's too (or unknown on kernels that report uid 0
    // without a process): never this test's user.
    fd_t client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(connect_from(client.fd, "127.0.0.1", "127.0.0.1", port));
    sock_owner_t peer{};
    ASSERT_EQ(sock_peer_owner(client.fd, &peer), 0);
    EXPECT_FALSE(sock_owner_is(peer, geteuid()));
}

// Nothing is ever reported for a socket that is not there.
TEST_F(SockOwner, MissingSocketsAndOtherFamiliesFail)
{
    unsigned port = 0;
    sock_owner_t owner{};
    {
        fd_t l = listener_on("127.0.0.1", &port);
    }
    sockaddr_storage to = make_addr("127.0.0.1", port);
    EXPECT_EQ(sock_listener_owner(sa(to), &owner), -ENOENT) << "closed listener";

    sockaddr_storage from = make_addr("127.0.0.1", port ^ 1);
    EXPECT_EQ(sock_owner_lookup(sa(from), sa(to), &owner), -ENOENT) << "no such connection";

    fd_t l = listener_on("127.0.0.1", &port);
    fd_t client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(connect_from(client.fd, "127.0.0.1", "127.0.0.1", port));
    {
        fd_t served(accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC));
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        getpeername(served.fd, reinterpret_cast<sockaddr*>(&peer), &len);
        // The peer's process lets go of its socket: the kernel still knows
        // the connection, but no longer a process owning it.
        client = fd_t();
        ASSERT_EQ(sock_peer_owner(served.fd, &owner), 0);
        EXPECT_EQ(owner.inode, 0u);
    }

    sockaddr_storage un{};
    un.ss_family = AF_UNIX;
    EXPECT_EQ(sock_owner_lookup(sa(un), sa(to), &owner), -EAFNOSUPPORT);
    sockaddr_storage v6 = make_addr("::1", port);
    EXPECT_EQ(sock_owner_lookup(sa(v6), sa(to), &owner), -EAFNOSUPPORT) << "mixed families";
    EXPECT_EQ(sock_peer_owner(-1, &owner), -EBADF);
}

TEST(SockOwnerRules, RootOnlyWhenAProcessHoldsTheSocket)
{
    struct {
        sock_owner_t owner;
        uid_t user;
        bool trusted;
    } cases[] = {
        {{1000, 12}, 1000, true},
        {{1000, 0}, 1000, true},  // closed by its own user
        {{0, 12}, 1000, true},
        {{0, 0}, 1000, false},  // owner unknown
        {{OTHER_UID, 12}, 1000, false},
        {{OTHER_UID, 0}, 1000, false},
        {{0, 12}, 0, true},
        {{0, 0}, 0, false},  // a service run as root
    };
    for (const auto& c : cases)
        EXPECT_EQ(sock_owner_is(c.owner, c.user), c.trusted)
            << c.owner.uid << "/" << c.owner.inode << " for " << c.user;
}

TEST(SockOwnerRules, LoopbackAddresses)
{
    struct {
        const char* addr;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},        {"127.255.1.2", true}, {"::1", true},
        {"::ffff:127.0.0.5", true}, {"128.0.0.1", false},  {"10.0.0.1", false},
        {"::ffff:10.0.0.1", false}, {"::", false},         {"0.0.0.0", false},
        {"::127.0.0.1", false},     {"fe80::1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sock_is_loopback(sa(make_addr(c.addr, 1))), c.loopback) << c.addr;
    sockaddr_storage un{};
    un.ss_family = AF_UNIX;
    EXPECT_FALSE(sock_is_loopback(sa(un)));
    EXPECT_EQ(sock_port(sa(make_addr("::ffff:127.0.0.1", 4242))), 4242u);
}
