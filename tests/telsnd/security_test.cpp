// Who may drive telsnd: its own user (and root) only, unless it was started
// with --allow-any-user; and no more than its cap of connections at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "foreign_socket.h"
#include "telsnd_fixture.h"

using namespace telsnd_test;
using sectest::OTHER_UID;

namespace {

constexpr int MAX_CONNECTIONS = 32;  // the service's cap
const char LIST_PLAY[] = R"({"cmd":"get_snd_play"})";

struct peer_form_t {
    const char* name;
    int family;
    const char* from;  // the client's own address
    const char* to;    // where it connects (the service is on 127.0.0.1)
};

// The address forms a local client can reach the service with.
const peer_form_t PEER_FORMS[] = {
    {"plain", AF_INET, "127.0.0.1", "127.0.0.1"},
    {"other loopback source", AF_INET, "127.0.0.2", "127.0.0.1"},
    {"IPv4-mapped", AF_INET6, "::ffff:127.0.0.3", "::ffff:127.0.0.1"},
};

sockaddr_storage addr_of(int family, const char* text, int port)
{
    sockaddr_storage ss{};
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, text, &in->sin_addr);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(uint16_t(port));
        inet_pton(AF_INET6, text, &in6->sin6_addr);
    }
    return ss;
}

// A connection from a socket of `uid` in the given form; its local port in
// *peer_port. -1 on failure.
int connect_as(uid_t uid, const peer_form_t& form, int port, unsigned* peer_port = nullptr)
{
    const int fd = sectest::socket_of_user(uid, form.family);
    if (fd < 0)
        return -1;
    const socklen_t len = form.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    sockaddr_storage src = addr_of(form.family, form.from, 0);
    sockaddr_storage dst = addr_of(form.family, form.to, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), len) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&dst), len) != 0) {
        ADD_FAILURE() << form.name << ": " << strerror(errno);
        close(fd);
        return -1;
    }
    if (peer_port) {
        socklen_t l = sizeof src;
        getsockname(fd, reinterpret_cast<sockaddr*>(&src), &l);
        *peer_port =
            ntohs(form.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&src)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&src)->sin6_port);
    }
    return fd;
}

void send_text(int fd, const std::string& text)
{
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
}

// True when the service closes the connection within the timeout without
// having written anything to it.
bool closed_unanswered(int fd, std::chrono::milliseconds timeout = 5000ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(timeout.count())) <= 0)
        return false;
    char c;
    const ssize_t n = recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
}

// A reply to a list command arrives on fd.
bool answered(int fd)
{
    send_text(fd, LIST_PLAY);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0)
        return false;
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 && std::string(buf, size_t(n)).find("\"playlist\"") != std::string::npos;
}

struct closer_t {
    void operator()(int* fd) const
    {
        if (*fd >= 0)
            close(*fd);
        delete fd;
    }
};
using conn_t = std::unique_ptr<int, closer_t>;
conn_t own(int fd)
{
    return conn_t(new int(fd));
}

class TelsndSecurity : public testing::Test {
protected:
    void SetUp() override
    {
        if (!sectest::can_switch_user())
            GTEST_SKIP() << "needs root to connect as another user";
    }
};

}  // namespace

TEST_F(TelsndSecurity, OtherUsersAreRefusedBeforeAnyCommandOwnUserIsServed)
{
    Telsnd t;
    for (const auto& form : PEER_FORMS) {
        SCOPED_TRACE(form.name);
        const std::string stolen = t.path(std::string("stolen-") + form.name + ".wav");
        unsigned peer_port = 0;
        conn_t other = own(connect_as(OTHER_UID, form, t.port(), &peer_port));
        ASSERT_GE(*other, 0);
        send_text(*other, record_cmd(stolen));
        EXPECT_TRUE(closed_unanswered(*other));
        EXPECT_NE(t.stderr_text().find("connection from port " + std::to_string(peer_port) +
                                       " refused: uid 65534 is not the service's user\n"),
                  std::string::npos)
            << t.stderr_text();

        conn_t mine = own(connect_as(0, form, t.port()));
        ASSERT_GE(*mine, 0);
        EXPECT_TRUE(answered(*mine)) << "a connection of the service's user";
    }
    // A recording would have created its file at once.
    std::this_thread::sleep_for(200ms);
    for (const auto& form : PEER_FORMS)
        EXPECT_EQ(file_size(t.path(std::string("stolen-") + form.name + ".wav")), 0u);
    EXPECT_EQ(t.stdout_text().find("recordwave"), std::string::npos) << "no command was read";
    EXPECT_TRUE(t.alive());
}

TEST_F(TelsndSecurity, AllowAnyUserServesOtherUsersAndSaysSo)
{
    Telsnd t({"--allow-any-user"});
    EXPECT_EQ(t.stderr_text(), "telsnd: --allow-any-user: every local user may connect\n");
    for (const auto& form : PEER_FORMS) {
        SCOPED_TRACE(form.name);
        conn_t other = own(connect_as(OTHER_UID, form, t.port()));
        ASSERT_GE(*other, 0);
        EXPECT_TRUE(answered(*other));
    }
    EXPECT_EQ(t.stderr_text().find("refused"), std::string::npos);
}

TEST_F(TelsndSecurity, ConnectionsPastTheCapAreRefusedTheOthersKeepWorking)
{
    Telsnd t;
    const peer_form_t& plain = PEER_FORMS[0];
    // The start-up probe's connection must have ended to leave the cap free.
    ASSERT_TRUE(wait_output(t, "socket exit"));
    std::vector<conn_t> open;
    for (int i = 0; i < MAX_CONNECTIONS; ++i) {
        open.push_back(own(connect_as(0, plain, t.port())));
        ASSERT_TRUE(answered(*open.back())) << "connection " << i + 1;
    }
    conn_t extra = own(connect_as(0, plain, t.port()));
    EXPECT_TRUE(closed_unanswered(*extra));
    EXPECT_NE(t.stderr_text().find("connection refused: 32 connections open already\n"),
              std::string::npos)
        << t.stderr_text();
    EXPECT_TRUE(answered(*open.front()));
    EXPECT_TRUE(answered(*open.back()));

    // A connection that ends frees its place.
    open.pop_back();
    bool served = false;
    for (auto t0 = Clock::now(); !served && ms_since(t0) < 5000;) {
        conn_t again = own(connect_as(0, plain, t.port()));
        pollfd p{*again, POLLIN, 0};
        if (poll(&p, 1, 100) == 0 && answered(*again)) {
            served = true;
            open.push_back(std::move(again));
        }
    }
    EXPECT_TRUE(served);
    EXPECT_TRUE(t.alive());
}

// The option never takes the port's place, and a misspelt one is not
// silently ignored (the service would then run without what was asked).
TEST(TelsndOptions, OptionWithoutPortOrMisspeltIsAUsageError)
{
    for (const char* args :
         {"--allow-any-user", "--allow-any-users 5000", "--allow-any-user 5000 5001"}) {
        // A service that started instead would run on: bounded by timeout(1).
        const std::string cmd = std::string("timeout 10 ") + TELSND_PATH + " " + args + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_TRUE(p);
        char buf[256] = {};
        const size_t n = fread(buf, 1, sizeof buf - 1, p);
        const int status = pclose(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args;
        EXPECT_EQ(std::string(buf, n), "usage: " TELSND_PATH " [--allow-any-user] PORT\n") << args;
    }
    // The manual page lists the option (in troff, each "-" escaped).
    const std::string man = read_file(TELSND_MANUAL);
    EXPECT_NE(man.find(".RB [ \\-\\-allow\\-any\\-user ]"), std::string::npos) << "synopsis";
    EXPECT_NE(man.find(".B \\-\\-allow\\-any\\-user\n"), std::string::npos) << "options";
}

// The client checks who listens on the port before it sends anything:
// another user who took the port before telsnd started gets no command.
TEST_F(TelsndSecurity, ClientRefusesAListenerOfAnotherUserAndSaysWhose)
{
    const int lfd = sectest::socket_of_user(OTHER_UID, AF_INET);
    ASSERT_GE(lfd, 0);
    conn_t listener = own(lfd);
    sockaddr_storage at = addr_of(AF_INET, "127.0.0.1", 0);
    socklen_t len = sizeof(sockaddr_in);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&at), len), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&at), &len), 0);
    const int port = ntohs(reinterpret_cast<sockaddr_in*>(&at)->sin_port);

    support::CTelsndClient client;
    EXPECT_FALSE(client.connect(port));
    EXPECT_TRUE(client.closed());
    EXPECT_NE(client.error().find("listened on by uid " + std::to_string(OTHER_UID)),
              std::string::npos)
        << client.error();
    EXPECT_FALSE(client.send(LIST_PLAY));
    const conn_t taken = own(accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(*taken, 0);
    EXPECT_TRUE(closed_unanswered(*taken)) << "the listener received something";

    // Nobody listening: a failure that says so.
    listener.reset();
    EXPECT_FALSE(client.connect(port));
    EXPECT_NE(client.error().find("Connection refused"), std::string::npos) << client.error();
}
