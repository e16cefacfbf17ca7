// A connection whose owner cannot be looked up is refused before any command
// is read: the check fails closed. The lookups of this process (and of the
// telsnd it starts) are denied for good, so this case lives in an executable
// of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "owner_lookup_denied.h"
#include "telsnd_fixture.h"

using namespace telsnd_test;

namespace {

TEST(TelsndOwnerUnknown, ConnectionWhoseOwnerCannotBeFoundIsRefused)
{
    ASSERT_EQ(sectest::deny_owner_lookups(), 0) << strerror(errno);
    Telsnd t;
    t.expect_error("refused: uid unknown (Permission denied)");
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(t.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len), 0);
    const std::string cmd = R"({"cmd":"get_snd_play"})";
    ASSERT_EQ(send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL), ssize_t(cmd.size()));

    // Closed without an answer.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char c;
    const ssize_t n = recv(fd, &c, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n;
    close(fd);
    EXPECT_NE(t.stderr_text().find("connection from port " + std::to_string(ntohs(mine.sin_port)) +
                                   " refused: uid unknown (Permission denied)\n"),
              std::string::npos)
        << t.stderr_text();
    EXPECT_EQ(t.stdout_text().find("get_snd_play"), std::string::npos) << "no command was read";
    EXPECT_TRUE(t.alive());
}

}  // namespace
