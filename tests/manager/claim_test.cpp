// One process drives a telephone at a time: two applications on one
// telephone (this process and telhid-monitor, each with its own virtual
// telephone on one shared node file), and the children an application
// starts, which never keep its claim.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "child.h"
#include "fixture.h"

extern char** environ;

using namespace mgrtest;
using insttest::CChild;

namespace {

class ManagerClaim : public ManagerTest {
protected:
    // telhid-monitor over a virtual telephone on `node`, plugged while the
    // library loads.
    std::unique_ptr<CChild> monitor(const std::string& node)
    {
        const std::string script = node + ".vtel";
        support::write_file(script, "plug sss1629 serial=SHARED1 path=" + node + "\n");
        auto child = std::make_unique<CChild>(
            std::vector<std::string>{MONITOR_PROGRAM, "--lang", "en", "--verbose"},
            std::vector<std::string>{"LD_PRELOAD=" VTEL_LIBRARY, "VTEL_SCRIPT=" + script,
                                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
        EXPECT_TRUE(child->started());
        return child;
    }

    static vtel::phone_cfg_t shared(const std::string& node)
    {
        vtel::phone_cfg_t cfg;
        cfg.path = node;
        cfg.serial = "SHARED1";
        return cfg;
    }

    // Whether a third process could take the telephone now.
    // Whether the claim is free within a few seconds. A child that kept a
    // copy would hold it for its whole life (the children here live for a
    // minute), so waiting does not hide that fault; it spares the check a
    // moment of the kernel's teardown on a loaded machine.
    static bool released(const std::string& node)
    {
        const auto until = clock::now() + std::chrono::seconds(5);
        while (!claimable(node)) {
            if (clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    static bool claimable(const std::string& node)
    {
        const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return free;
    }

    static bool stderr_has(const CChild& child, const std::string& what,
                           std::chrono::milliseconds timeout)
    {
        const auto until = clock::now() + timeout;
        while (child.stderr_text().find(what) == std::string::npos) {
            if (clock::now() > until)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    static size_t occurrences(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

TEST_F(ManagerClaim, SecondApplicationWaitsUntilTheFirstLetsGo)
{
    expect_error("held by another process");
    NodeFiles nodes;
    const std::string node = nodes.make("hidraw-shared");

    // The monitor came first and drives the telephone.
    std::unique_ptr<CChild> first = monitor(node);
    ASSERT_TRUE(first->wait_line("Phone attached", 15s)) << first->stderr_text();

    // This process finds it held: it neither opens nor announces it, says so
    // once (naming the holder) and looks again at least every few seconds.
    StdoutCapture out;
    start();
    vtel::CPhone phone = vtel::plug(shared(node));
    const std::string held = "held by another process (pid " + std::to_string(first->pid()) + ")";
    ASSERT_TRUE(out.wait_for(held, 5000ms)) << out.text();
    std::this_thread::sleep_for(4500ms);
    const std::string text = out.text();
    EXPECT_EQ(occurrences(text, "held by another process"), 1u) << text;
    const size_t at = text.find(held);
    const size_t begin = text.rfind('\n', at) + 1;
    const std::string line = text.substr(begin, text.find('\n', at) - begin);
    for (const std::string& part : {std::string("0C76:1685"), std::string("SHARED1"), node})
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    EXPECT_EQ(phone.open_handles(), 0);
    EXPECT_EQ(log.count(is_attached), 0u);
    // Its commands reach no telephone, and say so.
    EXPECT_EQ(hid_send_cmd("DTMF发送", "123", 1), ERR_DEVICE);
    EXPECT_EQ(phone.frames().size(), 0u);

    // The monitor ends: the telephone is this process's within a scan.
    first->close_input();
    EXPECT_EQ(first->wait_exit(10s), 0);
    auto attached = wait_event(is_attached, 5000ms);
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->dev(), 1) << "the scans while it waited used up numbers";
    EXPECT_GT(hid_send_cmd("DTMF发送", "123", attached->dev()), 0);
    EXPECT_TRUE(phone.wait_frame(OP_DTMF, 2000ms));

    // And the other way round: a monitor started now waits for this process.
    std::unique_ptr<CChild> second = monitor(node);
    EXPECT_TRUE(stderr_has(
        *second, "held by another process (pid " + std::to_string(getpid()) + ")", 8000ms))
        << second->stderr_text();
    EXPECT_FALSE(second->wait_line("Phone attached", 500ms));
    hid_server_stop();
    EXPECT_TRUE(second->wait_line("Phone attached", 6s)) << second->stderr_text();
    second->close_input();
    EXPECT_EQ(second->wait_exit(10s), 0);
}

// Children started while the telephone is open: one forked without exec,
// one a program of its own (posix_spawn runs no fork handlers).
struct children_t {
    pid_t forked = -1;
    pid_t spawned = -1;
};

children_t start_children()
{
    children_t c;
    c.forked = fork();
    if (c.forked == 0) {
        for (;;)
            pause();
    }
    char sleep_name[] = "sleep";
    char seconds[] = "60";
    char* argv[] = {sleep_name, seconds, nullptr};
    if (posix_spawn(&c.spawned, "/bin/sleep", nullptr, nullptr, argv, environ) != 0)
        c.spawned = -1;
    return c;
}

void end_children(const children_t& c)
{
    for (pid_t pid : {c.forked, c.spawned}) {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
}

// Closed by the application (a stop) while its children live on.
TEST_F(ManagerClaim, ChildrenKeepNoClaimAfterTheStop)
{
    NodeFiles nodes;
    const std::string node = nodes.make("hidraw-parent");
    start();
    attach(shared(node));
    EXPECT_FALSE(claimable(node)) << "the open telephone is claimed";
    const children_t children = start_children();
    ASSERT_GT(children.forked, 0);
    ASSERT_GT(children.spawned, 0);
    hid_server_stop();
    EXPECT_EQ(kill(children.forked, 0), 0);
    EXPECT_EQ(kill(children.spawned, 0), 0);
    EXPECT_TRUE(released(node)) << "a child kept the claim";
    end_children(children);
}

// An application that ends without stopping the library while its children
// live on (claim_app.cpp).
TEST_F(ManagerClaim, ChildrenKeepNoClaimOfAnApplicationThatEnded)
{
    NodeFiles nodes;
    const std::string node = nodes.make("hidraw-ended");
    {
        CChild app({CLAIM_APP, node});
        ASSERT_TRUE(app.started());
        ASSERT_EQ(app.wait_exit(20s), 0) << app.stderr_text();
    }
    children_t children;
    std::ifstream(node + ".pids") >> children.forked >> children.spawned;
    ASSERT_GT(children.forked, 0);
    ASSERT_GT(children.spawned, 0);
    EXPECT_EQ(kill(children.forked, 0), 0);
    EXPECT_EQ(kill(children.spawned, 0), 0);
    EXPECT_TRUE(released(node)) << "a child kept the claim of an application that ended";
    end_children(children);
}

}  // namespace
