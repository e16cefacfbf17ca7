// A loopback listener whose owner cannot be looked up gets no events: the
// check fails closed. The lookups of this process are denied for good, so
// these cases live in an executable of their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixture.h"
#include "owner_lookup_denied.h"

using namespace mgrtest;

namespace {

class ManagerOwnerUnknown : public ManagerTest {};

TEST_F(ManagerOwnerUnknown, ListenerWhoseOwnerCannotBeFoundIsRefused)
{
    expect_error("refused: its owner cannot be found (Permission denied)");
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(l, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 4), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int port = ntohs(a.sin_port);

    ASSERT_EQ(sectest::deny_owner_lookups(), 0) << strerror(errno);
    StdoutCapture out;
    EXPECT_EQ(hid_server_start_tcp(port, nullptr), ERR_FAIL);
    EXPECT_TRUE(out.wait_for("event port " + std::to_string(port) +
                                 " refused: its owner cannot be found (Permission denied)\n",
                             1000ms))
        << out.text();
    // The library connected to find out, and closed without a byte.
    pollfd p{l, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    const int conn = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    pollfd c{conn, POLLIN, 0};
    ASSERT_EQ(poll(&c, 1, 2000), 1) << "the connection was kept";
    char byte;
    EXPECT_EQ(recv(conn, &byte, 1, 0), 0);
    close(conn);
    close(l);
}

}  // namespace
