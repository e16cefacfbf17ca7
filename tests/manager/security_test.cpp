// The TCP event channel reaches only a listener of the library's own user:
// one of another user on the port is treated as no listener at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "fixture.h"
#include "foreign_socket.h"

using namespace mgrtest;
using sectest::OTHER_UID;

namespace {

// A listener of `uid` on `bind_to` (any port); the port in *port.
int listener_of(uid_t uid, const char* bind_to, int* port)
{
    const int fd = sectest::socket_of_user(uid, AF_INET);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, bind_to, &a.sin_addr);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// What arrives on the next connection of the listener until its peer closes
// it, `until` has arrived, or the timeout; nullopt when no connection comes.
std::optional<std::string> received(int listener, std::chrono::milliseconds timeout,
                                    const std::string& until = "")
{
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, int(timeout.count())) <= 0)
        return std::nullopt;
    const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0)
        return std::nullopt;
    std::string text;
    pollfd c{conn, POLLIN, 0};
    char buf[512];
    ssize_t n;
    while ((until.empty() || text.find(until) == std::string::npos) &&
           poll(&c, 1, int(timeout.count())) > 0 && (n = recv(conn, buf, sizeof buf, 0)) > 0)
        text.append(buf, size_t(n));
    close(conn);
    return text;
}

struct listen_form_t {
    const char* bind_to;
    const char* host;  // what the application passes
};
// The listener on the default host, and a wildcard one reached through
// another loopback address.
const listen_form_t FORMS[] = {{"127.0.0.1", nullptr}, {"0.0.0.0", "127.0.0.2"}};

class ManagerSecurity : public ManagerTest {
protected:
    void SetUp() override
    {
        if (!sectest::can_switch_user())
            GTEST_SKIP() << "needs root to listen as another user";
    }
};

TEST_F(ManagerSecurity, ListenerOfAnotherUserIsRefusedLikeNoListener)
{
    expect_error("refused: listened on by uid 65534");
    for (const auto& form : FORMS) {
        SCOPED_TRACE(form.bind_to);
        int port = 0;
        const int l = listener_of(OTHER_UID, form.bind_to, &port);
        ASSERT_GE(l, 0);
        const int threads = thread_count();
        StdoutCapture out;
        EXPECT_EQ(hid_server_start_tcp(port, form.host), ERR_FAIL);
        EXPECT_EQ(thread_count(), threads) << "nothing runs";
        EXPECT_TRUE(out.wait_for("event port " + std::to_string(port) +
                                     " refused: listened on by uid 65534, not by uid 0\n",
                                 1000ms))
            << out.text();
        // The library connected to find out, and closed without a byte.
        EXPECT_EQ(received(l, 1000ms), "");
        close(l);
    }
}

TEST_F(ManagerSecurity, WithACallbackTheEventsGoThereAndNotToTheListener)
{
    expect_error("refused: listened on by uid 65534");
    start();
    hid_server_stop();
    int port = 0;
    const int l = listener_of(OTHER_UID, "127.0.0.1", &port);
    ASSERT_GE(l, 0);
    ASSERT_EQ(hid_server_start_tcp(port, nullptr), 0);
    attached_phone_t p = attach();
    ASSERT_EQ(p.phone.press_key("7"), 0);
    EXPECT_TRUE(wait_event(is_key));
    EXPECT_EQ(received(l, 500ms), "");
    close(l);
}

TEST_F(ManagerSecurity, ListenerOfTheOwnUserGetsTheEvents)
{
    start();  // the callback stays for the next starts
    for (const auto& form : FORMS) {
        SCOPED_TRACE(form.bind_to);
        hid_server_stop();
        vtel::reset();
        int port = 0;
        const int l = listener_of(geteuid(), form.bind_to, &port);
        ASSERT_GE(l, 0);
        ASSERT_EQ(hid_server_start_tcp(port, form.host), 0);
        attached_phone_t p = attach();
        ASSERT_EQ(p.phone.press_key("3"), 0);
        ASSERT_TRUE(wait_event(is_key));
        const std::string key =
            "{\"dev\":" + std::to_string(p.dev) + ",\"event\":\"电话按键\",\"value\":\"3\"}\n";
        const std::optional<std::string> text = received(l, 2000ms, key);
        ASSERT_TRUE(text);
        EXPECT_NE(text->find(key), std::string::npos) << *text;
        close(l);
    }
}

}  // namespace
