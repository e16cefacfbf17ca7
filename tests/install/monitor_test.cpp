// telhid-monitor run as a program, over virtual telephones put under it with
// LD_PRELOAD and driven through their control socket.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "vtel_control.h"

namespace {

using insttest::CChild;
using insttest::CVtelControl;
using namespace std::chrono_literals;

// Runs the monitor under libvtel and connects to the virtual telephones' control socket. Each test
// calls start before anything else, and TearDown ends the program.
class Monitor : public testing::Test {
protected:
    void start(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        // A fresh socket path on each start. The same path goes to the program through
        // VTEL_CONTROL and to phones_, so both sides meet on it.
        socket_ = insttest::control_socket_path();
        args.insert(args.begin(), MONITOR_PROGRAM);
        // These entries are appended to the caller's env, and CChild lets them override the
        // inherited environment.
        env.insert(env.end(),
                   {"LD_PRELOAD=" VTEL_LIBRARY, "VTEL_CONTROL=" + socket_,
                    // a sanitizer runtime in libvtel would otherwise insist on coming first
                    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
        child_ = std::make_unique<CChild>(args, env);
        ASSERT_TRUE(child_->started());
        // On failure the message includes the program's standard error, which usually tells why no
        // socket appeared.
        ASSERT_TRUE(phones_.connect(socket_, 10s)) << child_->stderr_text();
    }

    void TearDown() override
    {
        // Closing input ends the monitor, as the tests below expect. It gets 10 s before the
        // CChild destructor kills it.
        if (child_) {
            child_->close_input();
            child_->wait_exit(10s);
        }
        unlink(socket_.c_str());
    }

    // Presses the key until its event shows: a telephone's events are only
    // delivered once it is online.
    std::optional<std::string> key_until_seen(const std::string& key, const std::string& needle)
    {
        // Up to 40 presses with 500 ms of waiting each, so about 20 s plus the time the control
        // calls take.
        for (int i = 0; i < 40; ++i) {
            EXPECT_EQ(phones_.run("key " + key), "ok");
            if (auto line = child_->wait_line(needle, 500ms))
                return line;
        }
        return std::nullopt;
    }

    std::unique_ptr<CChild> child_;
    CVtelControl phones_;
    std::string socket_;
};

TEST_F(Monitor, PrintsEventsAndAnswersCommands)
{
    start({"--lang", "en"});
    // rfind(x, 0) == 0 checks that the reply starts with x, whatever follows the phone number.
    ASSERT_EQ(phones_.run("plug sss1629").rfind("ok phone 1", 0), 0u);
    auto attached = child_->wait_line("Phone attached", 15s);
    ASSERT_TRUE(attached) << child_->stderr_text();
    EXPECT_EQ(attached->rfind("{\"dev\":1,\"event\":\"Phone attached\"", 0), 0u) << *attached;

    ASSERT_EQ(phones_.run("handset up"), "ok");
    EXPECT_EQ(child_->wait_line("手柄摘机", 5s), "{\"dev\":1,\"event\":\"手柄摘机\"}");
    ASSERT_EQ(phones_.run("key UP"), "ok");
    EXPECT_EQ(child_->wait_line("电话按键", 5s),
              "{\"dev\":1,\"event\":\"电话按键\",\"value\":\"UP\"}");

    // A command reaches the addressed telephone as its frame.
    child_->write_input("写FLASH时间 10 @1\n");
    EXPECT_EQ(child_->wait_line("\"command\"", 5s),
              "{\"command\":\"写FLASH时间\",\"dev\":1,\"result\":4,\"text\":\"SUCCESS\"}");
    // The telephone must have received the frame whose third byte is 24, with the parameter 10
    // shown as 0A.
    EXPECT_EQ(phones_.run("expect 24 5000"), "ok FF 02 24 0A");

    // Failures come back with the library's code and text; nothing is sent.
    child_->write_input("nosuch\nDTMF发送 @1\n读取版本信息 @9\n");
    EXPECT_EQ(child_->wait_line("\"command\"", 5s),
              "{\"command\":\"nosuch\",\"dev\":-1,\"result\":-5,\"text\":\"ERR_UNKOWN_CMD\"}");
    EXPECT_EQ(child_->wait_line("\"command\"", 5s),
              "{\"command\":\"DTMF发送\",\"dev\":1,\"result\":-6,\"text\":\"ERR_WRONG_PARAM\"}");
    EXPECT_EQ(child_->wait_line("\"command\"", 5s),
              "{\"command\":\"读取版本信息\",\"dev\":9,\"result\":-8,\"text\":\"ERR_DEVICE\"}");

    // End of input stops it; only event and result lines were printed.
    child_->close_input();
    EXPECT_EQ(child_->wait_exit(10s), 0) << child_->stderr_text();
    // Drains what is left so lines() holds the whole output, then checks that each line starts
    // with '{'.
    while (child_->read_line(1s)) {}
    for (const std::string& line : child_->lines())
        EXPECT_EQ(line.front(), '{') << line;
}

// A standard telephony device under the unmodified program, opted in by the
// user's configuration file: the descriptor reaches the library through the
// hidapi that libvtel replaces.
TEST_F(Monitor, StandardTelephonyDeviceWhenTheConfigurationAsks)
{
    // A HOME of its own holds the configuration file, so the user's real configuration is neither
    // read nor changed.
    char home[] = "/tmp/telhid-home-XXXXXX";
    ASSERT_NE(mkdtemp(home), nullptr);
    const std::string config_dir = std::string(home) + "/.config";
    ASSERT_EQ(mkdir(config_dir.c_str(), 0700), 0);
    std::ofstream(config_dir + "/.vexconfig") << "HID_TELEPHONY=1\n";
    start({"--lang", "en"}, {std::string("HOME=") + home});
    ASSERT_EQ(phones_.run("plug std-keypad").rfind("ok phone 1", 0), 0u);
    ASSERT_TRUE(child_->wait_line("Phone attached", 15s)) << child_->stderr_text();

    ASSERT_EQ(phones_.run("handset up"), "ok");
    EXPECT_EQ(child_->wait_line("手柄摘机", 5s), "{\"dev\":1,\"event\":\"手柄摘机\"}");
    ASSERT_EQ(phones_.run("key 7"), "ok");
    EXPECT_EQ(child_->wait_line("电话按键", 5s),
              "{\"dev\":1,\"event\":\"电话按键\",\"value\":\"7\"}");

    child_->write_input("开始特色振铃 @1\n");
    EXPECT_EQ(child_->wait_line("\"command\"", 5s),
              "{\"command\":\"开始特色振铃\",\"dev\":1,\"result\":3,\"text\":\"SUCCESS\"}");
    EXPECT_EQ(phones_.run("expect 9E 5000"), "ok FF 02 9E 01");

    child_->close_input();
    EXPECT_EQ(child_->wait_exit(10s), 0) << child_->stderr_text();
    std::filesystem::remove_all(home);
}

TEST_F(Monitor, PrettyFormAndCtrlC)
{
    start({"--pretty", "--lang", "en"});
    ASSERT_EQ(phones_.run("plug tl8258 pid=8001").rfind("ok", 0), 0u);
    ASSERT_TRUE(child_->wait_line("dev 1  Phone attached", 15s)) << child_->stderr_text();
    ASSERT_EQ(phones_.run("call 88123456 05-12 09:30"), "ok");
    auto call = child_->wait_line("来电", 5s);
    ASSERT_TRUE(call);
    // find is used instead of equality because the line has text before "  dev 1". The time typed
    // as 05-12 09:30 shows without leading zeros.
    EXPECT_NE(call->find("  dev 1  来电  number=88123456 time=\"5-12 9:30\""), std::string::npos)
        << *call;

    child_->write_input("读取版本信息 @1\n");
    EXPECT_TRUE(child_->wait_line("> 读取版本信息 @1: 3 SUCCESS", 5s));

    // SIGINT must end the program with status 0, just as the end of input does.
    child_->signal(SIGINT);
    EXPECT_EQ(child_->wait_exit(10s), 0) << child_->stderr_text();
}

TEST_F(Monitor, EventsOverTcp)
{
    // Port 0 leaves the choice of port to the system, and the address printed on standard error is
    // checked below.
    start({"--tcp", "0"});
    ASSERT_EQ(phones_.run("plug ht82r83x").rfind("ok", 0), 0u);
    // No announcement over TCP: the key shows once the telephone is online.
    auto key = key_until_seen("5", "电话按键");
    ASSERT_TRUE(key) << child_->stderr_text();
    EXPECT_EQ(*key, "{\"dev\":1,\"event\":\"电话按键\",\"value\":\"5\"}");
    EXPECT_NE(child_->stderr_text().find("events over TCP on 127.0.0.1:"), std::string::npos);

    // The answer may come before or after the command's result.
    child_->write_input("电话状态查询 @1\n");
    const std::string result =
        "{\"command\":\"电话状态查询\",\"dev\":1,\"result\":3,\"text\":\"成功\"}";
    const std::string answer = "{\"dev\":1,\"event\":\"电话状态查询\",\"value\":\"IDLE状态\"}";
    bool got_result = false, got_answer = false;
    // Reads until both lines have shown, in either order. Other lines are passed over, and a 5 s
    // gap with no line fails the test.
    while (!(got_result && got_answer)) {
        auto line = child_->read_line(5s);
        ASSERT_TRUE(line) << "result " << got_result << ", answer " << got_answer;
        got_result |= *line == result;
        got_answer |= *line == answer;
    }
    child_->close_input();
    EXPECT_EQ(child_->wait_exit(10s), 0) << child_->stderr_text();
}

TEST(MonitorLists, NamesOnePerLineAndUsageErrors)
{
    // Reads to end of output: read_line returns nullopt when output closes or after 10 s with no
    // line.
    CChild commands({MONITOR_PROGRAM, "--list", "commands"});
    std::vector<std::string> names;
    while (auto l = commands.read_line(10s))
        names.push_back(*l);
    EXPECT_EQ(commands.wait_exit(10s), 0);
    EXPECT_EQ(names.size(), 43u);
    // Nothing but names, and a name's trailing blank is shown in quotes.
    EXPECT_NE(std::find(names.begin(), names.end(), "\"电话机插入 \""), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "读取版本信息"), names.end());

    CChild events({MONITOR_PROGRAM, "--list", "events", "--lang", "en"});
    EXPECT_TRUE(events.wait_line("Phone attached", 10s));
    EXPECT_EQ(events.wait_exit(10s), 0);

    CChild ids({MONITOR_PROGRAM, "--list", "commands", "--lang", "id"});
    EXPECT_TRUE(ids.wait_line("state_query", 10s));
    EXPECT_EQ(ids.wait_exit(10s), 0);

    // An unknown language is a usage error: exit status 2 and a message on standard error.
    CChild bad({MONITOR_PROGRAM, "--lang", "fr"});
    EXPECT_EQ(bad.wait_exit(10s), 2);
    EXPECT_NE(bad.stderr_text().find("--lang takes zh, en or id"), std::string::npos);
}

}  // namespace
