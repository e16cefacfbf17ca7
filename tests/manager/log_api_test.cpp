// The application's control of the library's log: handler, threshold and the
// LOGLEVEL key of the configuration file.
#include <regex>

#include "fixture.h"

using namespace mgrtest;

namespace {

struct log_line_t {
    int level;
    std::string text;
};

class Collector {
public:
    static void handler(void* user, int level, const char* line)
    {
        auto* self = static_cast<Collector*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back({level, line});
    }
    std::vector<log_line_t> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::string joined() const
    {
        std::string all;
        for (const log_line_t& l : lines())
            all += l.text;
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::vector<log_line_t> lines_;
};

class ManagerLog : public ManagerTest {
protected:
    void SetUp() override { saved_ = telhid_set_log_level(6); }
    void TearDown() override
    {
        telhid_set_log_handler(nullptr, nullptr);
        ManagerTest::TearDown();
        telhid_set_log_level(saved_);
    }

    // A start, a telephone with a key press and a few commands, a stop: every
    // kind of text the library writes (leveled lines, device listing, open
    // progress, byte dumps, command echo).
    void busy_session()
    {
        start();
        attached_phone_t p = attach();
        ASSERT_GE(p.dev, 1);
        EXPECT_EQ(p.phone.press_key("5"), 0);
        EXPECT_TRUE(wait_event(is_key));
        EXPECT_GT(hid_send_cmd("USB在线", nullptr, p.dev), 0);
        hid_server_stop();
    }

    Collector c;
    int saved_ = 6;
};

TEST_F(ManagerLog, HandlerGetsEveryLineAndStandardOutputStaysQuiet)
{
    std::string out;
    {
        StdoutCapture tap;
        telhid_set_log_handler(&Collector::handler, &c);
        busy_session();
        // A refused event connection reports its failed system call.
        EXPECT_EQ(hid_server_start(&EventLog::callback, &log), 0);
        hid_server_stop();
        TcpPeer peer;
        const int port = peer.port();
        peer.close_listener();
        EXPECT_EQ(hid_server_start_tcp(port, "127.0.0.1"), 0);
        hid_server_stop();
        out = tap.text();
    }
    EXPECT_EQ(out, "") << "written to standard output despite the handler";

    const std::string all = c.joined();
    for (const char* expected : {"Device Found\n", ".]\nDone!\n", "cmd:[USB在线]\n",
                                 "VER = ", "[INFO] ", "[TRACE] ", "connect failed!: "})
        EXPECT_NE(all.find(expected), std::string::npos) << expected << "\n" << all;

    // Leveled lines carry their level; nothing is above the threshold.
    const std::regex leveled(R"(^\[(PANIC|FAULT|ERROR|WARNING|INFO|TRACE|LOG|DEBUG)\] )");
    const char* const names[] = {"",     "PANIC", "FAULT", "ERROR", "WARNING",
                                 "INFO", "TRACE", "LOG",   "DEBUG"};
    for (const log_line_t& l : c.lines()) {
        ASSERT_GE(l.level, 1) << l.text;
        ASSERT_LE(l.level, 6) << l.text;
        EXPECT_FALSE(l.text.empty());
        std::smatch m;
        if (std::regex_search(l.text, m, leveled)) {
            EXPECT_EQ(m[1].str(), names[l.level]) << l.text;
        }
    }
}

TEST_F(ManagerLog, NullHandlerRestoresStandardOutput)
{
    telhid_set_log_handler(&Collector::handler, &c);
    telhid_set_log_handler(nullptr, nullptr);
    StdoutCapture tap;
    hid_send_cmd("USB在线", nullptr, -1);
    EXPECT_NE(tap.text().find("cmd:[USB在线]\n"), std::string::npos);
    EXPECT_TRUE(c.lines().empty());
}

TEST_F(ManagerLog, ThresholdCoversLeveledAndProgressLines)
{
    EXPECT_EQ(telhid_set_log_level(2), 6);
    EXPECT_EQ(telhid_set_log_level(2), 2);
    telhid_set_log_handler(&Collector::handler, &c);
    busy_session();
    for (const log_line_t& l : c.lines())
        EXPECT_LE(l.level, 2) << l.text;

    // Silenced entirely, and back: the default threshold writes them again.
    telhid_set_log_level(0);
    hid_send_cmd("USB在线", nullptr, -1);
    EXPECT_EQ(c.joined().find("cmd:["), std::string::npos);
    telhid_set_log_level(6);
    hid_send_cmd("USB在线", nullptr, -1);
    EXPECT_NE(c.joined().find("cmd:[USB在线]\n"), std::string::npos);
}

// A handler that calls back into the library must not deadlock: what it
// would log is dropped.
void reentering_handler(void* user, int, const char*)
{
    hid_send_cmd("USB在线", nullptr, -1);
    ++*static_cast<int*>(user);
}

TEST_F(ManagerLog, ReentryFromTheHandlerIsDroppedNotDeadlocked)
{
    int calls = 0;
    telhid_set_log_handler(&reentering_handler, &calls);
    hid_send_cmd("USB在线", nullptr, -1);
    telhid_set_log_handler(nullptr, nullptr);
    EXPECT_EQ(calls, 1);
}

}  // namespace
