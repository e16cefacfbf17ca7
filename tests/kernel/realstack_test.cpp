// The library on the real Linux stack, inside the test machine: the
// telephones are USB gadgets driven by vtel-gadget (its control socket in
// $TELVM_PHONES), the library uses Debian's hidapi on real hidraw nodes and
// receives the kernel's own hot-plug messages. Nothing of vtel is in this
// process. Lines starting with "figure:" are measurements for the log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <libudev.h>
#include <signal.h>
#include <spawn.h>
#include <linux/input.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "manager/telhid.h"
#include "support/event_log.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(steady::time_point t0, steady::time_point t1 = steady::now())
{
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// One line per command to vtel-gadget's control socket, one reply line back.
class CPhones {
public:
    CPhones()
    {
        const char* path = std::getenv("TELVM_PHONES");
        std::string p = path ? path : "/tmp/phones.sock";
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~CPhones()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    std::string run(const std::string& line)
    {
        std::string l = line + "\n";
        if (fd_ < 0 || write(fd_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
            return "error: no control connection";
        for (;;) {
            size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string r = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return r;
            }
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0)
                return "error: control connection closed";
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

    // Runs a command that must succeed; the reply after "ok".
    std::string ok(const std::string& line)
    {
        std::string r = run(line);
        EXPECT_EQ(r.rfind("ok", 0), 0u) << line << " -> " << r;
        return r.size() > 3 ? r.substr(3) : std::string();
    }

private:
    int fd_ = -1;
    std::string pending_;
};

struct report_t {
    double t_ms;
    bool valid;
    std::vector<uint8_t> bytes;
};

// Parses the reply of "written": "T [!] HEX..., T [!] HEX...".
std::vector<report_t> parse_written(const std::string& text)
{
    std::vector<report_t> out;
    std::stringstream all(text);
    std::string item;
    while (std::getline(all, item, ',')) {
        std::stringstream in(item);
        std::string w;
        report_t r{0, true, {}};
        bool first = true;
        while (in >> w) {
            if (first) {
                r.t_ms = std::stoll(w) / 1000.0;
                first = false;
            } else if (w == "!") {
                r.valid = false;
            } else {
                r.bytes.push_back(static_cast<uint8_t>(std::stoul(w, nullptr, 16)));
            }
        }
        if (!first)
            out.push_back(std::move(r));
    }
    return out;
}

using support::event_t;
using support::EventLog;
using support::text_has;

struct chip_t {
    const char* name;
    uint16_t vid, pid;
    double spacing_ms;  // the chip's minimum time between two reports
    uint8_t report_id;  // as hidapi writes it (0 for unnumbered reports)
    size_t out_len;     // as hidapi writes it
};

const chip_t kChips[] = {
    {"sss1629", 0x0C76, 0x1685, 32, 0x00, 5},
    {"ht82r83x", 0x04D9, 0x2832, 20, 0x03, 8},
    {"tl8258", 0x2488, 0x8010, 20, 0x04, 9},
};

const std::string kAttached = "\"event\":\"电话机插入 \"";
const std::string kRemoved = "\"event\":\"电话机拔出\"";

std::string dev_prefix(int dev)
{
    return "{\"dev\":" + std::to_string(dev) + ",";
}

// The hidraw nodes of the telephones, from sysfs: node -> vid:pid.
std::map<std::string, std::string> hidraw_nodes()
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/class/hidraw", ec)) {
        std::ifstream in(e.path() / "device/uevent");
        for (std::string l; std::getline(in, l);)
            if (l.rfind("HID_ID=", 0) == 0)
                out["/dev/" + e.path().filename().string()] = l.substr(7);
    }
    return out;
}

class RealStack : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(phones.connected()) << "vtel-gadget is not running";
        phones.ok("reset");
    }
    void TearDown() override
    {
        hid_server_stop();
        phones.ok("reset");
    }

    void start() { ASSERT_EQ(hid_server_start(&EventLog::callback, &events), 0); }

    // Plugs a telephone (with more plug settings, such as "sound=yes") and
    // waits for its announcement; its device number.
    int attach(const chip_t& c, double* attach_ms = nullptr, const std::string& settings = {})
    {
        size_t from = events.size();
        auto t0 = steady::now();
        std::string r = phones.run(std::string("plug ") + c.name + " " + settings);
        EXPECT_EQ(r.rfind("ok phone", 0), 0u) << r;
        size_t at = 0;
        auto e = events.wait_from(from, text_has(kAttached), 20s, &at);
        EXPECT_TRUE(e) << c.name << " was not announced";
        if (!e)
            return -1;
        if (attach_ms)
            *attach_ms = ms_since(t0, e->time);
        int dev = std::atoi(e->text.c_str() + 7);
        // Input is dropped for a moment after the node is opened; the
        // announcement comes after the version answer, so reading is on.
        return dev;
    }

    CPhones phones;
    EventLog events;
};

// Events of one telephone, as the library must deliver them byte for byte.
void check_events(CPhones& phones, EventLog& events, int dev, const char* chip)
{
    const std::string d = dev_prefix(dev);
    struct case_t {
        const char* command;
        std::string text;
    } cases[] = {
        {"key 1", d + "\"event\":\"电话按键\",\"value\":\"1\"}\n"},
        {"key #", d + "\"event\":\"电话按键\",\"value\":\"#\"}\n"},
        {"handset up", d + "\"event\":\"手柄摘机\"}\n"},
        {"handset down", d + "\"event\":\"手柄挂机\"}\n"},
        {"ring", d + "\"event\":\"振铃\"}\n"},
        {"call 88123456 05-12 09:30",
         d + "\"event\":\"来电\",\"number\":\"88123456\",\"time\":\"5-12 9:30\"}\n"},
    };
    for (const auto& c : cases) {
        size_t from = events.size();
        phones.ok(c.command);
        auto e = events.wait_from(from, text_has(d), 5s);
        ASSERT_TRUE(e) << chip << ": nothing for '" << c.command << "'";
        EXPECT_EQ(e->text, c.text) << chip << ": " << c.command;
    }
}

TEST_F(RealStack, ThreeTelephonesThroughKernelHotplug)
{
    start();
    std::map<std::string, int> dev;
    for (const chip_t& c : kChips) {
        double ms = 0;
        dev[c.name] = attach(c, &ms);
        ASSERT_GT(dev[c.name], 0);
        std::printf("figure: attach %s %.0f ms (bind to \"Phone attached\")\n", c.name, ms);
    }

    // Every node is a real character device that libudev resolves to a
    // devpath under a dummy USB controller: the key of the device map.
    auto nodes = hidraw_nodes();
    ASSERT_EQ(nodes.size(), 3u);
    udev* ctx = udev_new();
    for (const auto& [node, id] : nodes) {
        struct stat st {};
        ASSERT_EQ(stat(node.c_str(), &st), 0) << node;
        ASSERT_TRUE(S_ISCHR(st.st_mode)) << node;
        udev_device* u = udev_device_new_from_devnum(ctx, 'c', st.st_rdev);
        ASSERT_TRUE(u) << node;
        std::string devpath = udev_device_get_devpath(u);
        EXPECT_EQ(devpath.rfind("/devices/platform/dummy_hcd.", 0), 0u) << devpath;
        udev_device_unref(u);
    }
    udev_unref(ctx);

    for (const chip_t& c : kChips) {
        phones.ok(std::string("phone ") + std::to_string(&c - kChips + 1));
        check_events(phones, events, dev[c.name], c.name);
    }
}

TEST_F(RealStack, CommandsArriveAsTheChipsReportsAndArePaced)
{
    start();
    // 64 digits: a 68-byte frame, 12 to 23 reports depending on the chip.
    const std::string digits(64, '7');
    std::vector<uint8_t> frame = {0xFF, 66, 0x11, 0x64};
    frame.insert(frame.end(), 64, 7);

    for (const chip_t& c : kChips) {
        int dev = attach(c);
        ASSERT_GT(dev, 0);
        std::this_thread::sleep_for(300ms);  // the mount's own commands
        phones.ok("clear");
        EXPECT_EQ(hid_send_cmd("DTMF发送", digits.c_str(), dev), 68) << c.name;
        phones.ok("expect 11 5000");
        std::vector<report_t> reps = parse_written(phones.ok("written"));
        ASSERT_FALSE(reps.empty()) << c.name;

        std::vector<uint8_t> carried;
        for (const report_t& r : reps) {
            EXPECT_TRUE(r.valid) << c.name << ": a report the chip does not take";
            ASSERT_EQ(r.bytes.size(), c.out_len) << c.name;
            EXPECT_EQ(r.bytes[0], c.report_id) << c.name;
            if (c.report_id == 0) {
                EXPECT_EQ(r.bytes[1], 0x80);
                carried.insert(carried.end(), r.bytes.begin() + 2, r.bytes.end());
            } else {
                carried.insert(carried.end(), r.bytes.begin() + 2,
                               r.bytes.begin() + 2 + r.bytes[1]);
            }
        }
        // The frame, then only padding of the last report.
        ASSERT_GE(carried.size(), frame.size()) << c.name;
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), carried.begin())) << c.name;
        for (size_t i = frame.size(); i < carried.size(); ++i)
            EXPECT_EQ(carried[i], 0xFF) << c.name;

        // Times are taken where the gadget process reads the reports, which a
        // loaded machine may delay: only a bound that unpaced writing would
        // miss is checked; the figure shows how close the pacing is.
        double span = reps.back().t_ms - reps.front().t_ms;
        double minimum = (reps.size() - 1) * c.spacing_ms;
        double closest = 1e9;
        for (size_t i = 1; i < reps.size(); ++i)
            closest = std::min(closest, reps[i].t_ms - reps[i - 1].t_ms);
        EXPECT_GE(span, minimum / 2) << c.name;
        std::printf("figure: pacing %s %zu reports in %.1f ms, minimum %.0f ms, efficiency %.3f, "
                    "closest gap %.1f ms\n",
                    c.name, reps.size(), span, minimum, span > 0 ? minimum / span : 0.0, closest);
    }
}

// Keys are sent every 10 ms without waiting for each callback, so 2,000 of
// them take seconds; at most 8 are outstanding, so a reader held up by a
// loaded machine never overflows the kernel's hidraw queue (64 reports). Each
// is timed from the gadget's write of its report (HT82R83X: one report per
// key) to its callback; both sides read the same CLOCK_MONOTONIC.
void key_latency(CPhones& phones, EventLog& events, int dev, int count, const char* what)
{
    std::this_thread::sleep_for(300ms);  // the answers to the mount's queries
    phones.ok("clear");
    const char keys[] = "0123456789";
    size_t from = events.size();
    std::atomic<int> received{0};
    std::atomic<bool> give_up{false};
    std::thread sender([&] {
        auto next = steady::now();
        for (int i = 0; i < count && !give_up; ++i) {
            while (i - received.load() >= 8 && !give_up)
                std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_until(next);
            next = std::max(next + 10ms, steady::now());
            phones.ok(std::string("key ") + keys[i % 10]);
        }
    });
    std::vector<steady::time_point> got;
    for (int i = 0; i < count; ++i) {
        size_t at = 0;
        // Keys only: the version answers to the library's queries come too.
        auto e =
            events.wait_from(from, text_has(dev_prefix(dev) + "\"event\":\"电话按键\""), 10s, &at);
        if (!e) {
            ADD_FAILURE() << "key " << i << " lost";
            give_up = true;
            break;
        }
        from = at + 1;
        ++received;
        EXPECT_EQ(e->text,
                  dev_prefix(dev) + "\"event\":\"电话按键\",\"value\":\"" + keys[i % 10] + "\"}\n")
            << "key " << i;
        got.push_back(e->time);
    }
    sender.join();
    ASSERT_EQ(got.size(), size_t(count));
    // The gadget notes a report's time once write() has returned; the host
    // may have had the report, and this test its callback, before that.
    std::vector<long long> sent_us;
    for (auto t0 = steady::now(); sent_us.size() < got.size() && ms_since(t0) < 2000;
         std::this_thread::sleep_for(20ms)) {
        sent_us.clear();
        std::stringstream sent(phones.ok("sent"));
        for (long long us; sent >> us;)
            sent_us.push_back(us);
    }
    std::vector<double> ms;
    for (size_t i = 0; i < sent_us.size() && i < got.size(); ++i)
        ms.push_back(ms_since(steady::time_point(std::chrono::microseconds(sent_us[i])), got[i]));
    ASSERT_EQ(ms.size(), size_t(count)) << "the gadget did not write every key";
    for (double x : ms)
        EXPECT_GE(x, 0.0);  // never before its report was written
    std::sort(ms.begin(), ms.end());
    std::printf("figure: key latency%s (gadget write to callback, %d keys) p50 %.2f ms, p99 "
                "%.2f ms, max %.2f ms\n",
                what, count, ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
}

TEST_F(RealStack, KeyLatency)
{
    start();
    int dev = attach(kChips[1]);
    ASSERT_GT(dev, 0);
    key_latency(phones, events, dev, 2000, "");
}

// Unplugs and plugs telephone number 3 (device `dev`) again `cycles` times;
// telephones keep1 and keep2 must stay as they are.
void unplug_cycles(CPhones& phones, EventLog& events, int keep1, int keep2, int dev, int cycles,
                   const char* what)
{
    size_t start_at = events.size();
    std::vector<double> removed_ms, attached_ms;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        size_t from = events.size();
        auto t0 = steady::now();
        phones.ok("unplug 3");
        auto gone = events.wait_from(from, text_has(dev_prefix(dev) + kRemoved), 10s);
        ASSERT_TRUE(gone) << "cycle " << cycle << ": no removal";
        EXPECT_EQ(gone->text, dev_prefix(dev) + kRemoved + "}\n");
        removed_ms.push_back(ms_since(t0, gone->time));
        from = events.size();
        t0 = steady::now();
        phones.ok("replug 3");
        auto back = events.wait_from(from, text_has(kAttached), 20s);
        ASSERT_TRUE(back) << "cycle " << cycle << ": not attached again";
        attached_ms.push_back(ms_since(t0, back->time));
        dev = std::atoi(back->text.c_str() + 7);
        phones.ok("phone 3");
        from = events.size();
        phones.ok("key 5");
        auto key = events.wait_from(from, text_has(dev_prefix(dev)), 5s);
        ASSERT_TRUE(key) << "cycle " << cycle;
        EXPECT_EQ(key->text, dev_prefix(dev) + "\"event\":\"电话按键\",\"value\":\"5\"}\n");
    }
    // The other two telephones stayed (they answer the version queries the
    // library sends to all at every attach, nothing else).
    for (const event_t& e : events.since(start_at))
        for (int keep : {keep1, keep2})
            EXPECT_FALSE(e.text.rfind(dev_prefix(keep), 0) == 0 &&
                         (e.text.find(kRemoved) != std::string::npos ||
                          e.text.find(kAttached) != std::string::npos))
                << e.text;
    std::sort(removed_ms.begin(), removed_ms.end());
    std::sort(attached_ms.begin(), attached_ms.end());
    std::printf("figure: %d cycles%s: unplug to \"Phone removed\" median %.0f ms, replug to "
                "\"Phone attached\" median %.0f ms\n",
                cycles, what, removed_ms[removed_ms.size() / 2],
                attached_ms[attached_ms.size() / 2]);
}

TEST_F(RealStack, TwentyUnplugPlugCycles)
{
    start();
    int keep1 = attach(kChips[0]);
    int keep2 = attach(kChips[1]);
    int dev = attach(kChips[2]);
    ASSERT_GT(keep1, 0);
    ASSERT_GT(keep2, 0);
    ASSERT_GT(dev, 0);
    unplug_cycles(phones, events, keep1, keep2, dev, 20, "");
}

TEST_F(RealStack, UnplugInTheMiddleOfALongCommand)
{
    start();
    int dev = attach(kChips[0]);
    ASSERT_GT(dev, 0);
    std::this_thread::sleep_for(300ms);
    phones.ok("clear");
    // 64 digits: 68 bytes in 23 reports, about 0.7 s of pacing.
    std::string digits(64, '7');
    std::atomic<bool> returned{false};
    auto t0 = steady::now();
    std::thread sender([&] {
        hid_send_cmd("DTMF发送", digits.c_str(), dev);
        returned = true;
    });
    // Unplugged once the first reports are through, the rest still to come.
    auto until = steady::now() + 5s;
    while (parse_written(phones.ok("written")).size() < 2 && steady::now() < until)
        std::this_thread::sleep_for(5ms);
    size_t from = events.size();
    phones.ok("unplug");
    auto gone = events.wait_from(from, text_has(dev_prefix(dev) + kRemoved), 10s);
    sender.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(gone);
    EXPECT_LT(ms_since(t0), 10000);
    size_t got = parse_written(phones.ok("written")).size();
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, 23u);

    // Plugged again it is a new telephone that takes commands.
    from = events.size();
    phones.ok("replug");
    auto back = events.wait_from(from, text_has(kAttached), 20s);
    ASSERT_TRUE(back);
    int again = std::atoi(back->text.c_str() + 7);
    std::this_thread::sleep_for(300ms);
    phones.ok("clear");
    EXPECT_EQ(hid_send_cmd("DTMF发送", "123", again), 7);
    EXPECT_NE(phones.ok("expect 11 3000"), "");
}

// telhid-monitor from the same build, as a second application: standard
// input a pipe (it ends when that closes), its output and diagnostics
// (--verbose) in files.
class CMonitor {
public:
    explicit CMonitor(const std::string& name)
        : out_("/tmp/" + name + ".out"), err_("/tmp/" + name + ".err")
    {
        const fs::path exe = fs::read_symlink("/proc/self/exe");
        const std::string program =
            (exe.parent_path() / "../../tools/monitor/telhid-monitor").lexically_normal();
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> args = {program, "--verbose"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        in_ = in[1];
    }
    ~CMonitor()
    {
        if (in_ >= 0)
            close(in_);
        if (pid_ > 0 && wait_exit(10s) < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Waits until its output or diagnostics contain `what`.
    bool wait_for(bool diagnostics, const std::string& what, std::chrono::milliseconds timeout)
    {
        const auto until = steady::now() + timeout;
        do {
            std::ifstream f(diagnostics ? err_ : out_);
            std::stringstream text;
            text << f.rdbuf();
            if (text.str().find(what) != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        } while (steady::now() < until);
        return false;
    }
    // Closes its input; its exit status, or -1 while it runs after `timeout`.
    int wait_exit(std::chrono::milliseconds timeout)
    {
        if (in_ >= 0) {
            close(in_);
            in_ = -1;
        }
        const auto until = steady::now() + timeout;
        do {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(50ms);
        } while (steady::now() < until);
        return -1;
    }

private:
    std::string out_, err_;
    pid_t pid_ = -1;
    int in_ = -1;
};

// The library's log lines while it lives (they still go to standard output).
class CLogTap {
public:
    CLogTap() { telhid_set_log_handler(&CLogTap::line, this); }
    ~CLogTap() { telhid_set_log_handler(nullptr, nullptr); }
    std::string text() const
    {
        std::lock_guard lock(mu_);
        return text_;
    }

private:
    static void line(void* user, int, const char* text)
    {
        auto* self = static_cast<CLogTap*>(user);
        std::fputs(text, stdout);
        std::lock_guard lock(self->mu_);
        self->text_ += text;
    }
    mutable std::mutex mu_;
    std::string text_;
};

// Two applications on one gadget telephone: the monitor drives it first;
// this process neither opens nor announces it, names the monitor's pid
// once, and takes it when the monitor ends. Then a second monitor waits for
// this process in the same way.
TEST_F(RealStack, TwoApplicationsOnOneTelephone)
{
    EXPECT_EQ(phones.run("plug sss1629").rfind("ok phone", 0), 0u);
    std::this_thread::sleep_for(500ms);
    {
        CMonitor first("claim-first");
        ASSERT_GT(first.pid(), 0);
        ASSERT_TRUE(first.wait_for(false, kAttached, 20s)) << "the monitor did not attach";

        CLogTap log;
        start();
        const std::string held =
            "held by another process (pid " + std::to_string(first.pid()) + ")";
        const auto until = steady::now() + 6s;
        while (log.text().find(held) == std::string::npos && steady::now() < until)
            std::this_thread::sleep_for(50ms);
        ASSERT_NE(log.text().find(held), std::string::npos) << log.text();
        EXPECT_FALSE(events.wait_from(0, text_has(kAttached), 4500ms))
            << "opened while the monitor drives it";
        const std::string text = log.text();
        EXPECT_EQ(text.find("held by another process"), text.rfind("held by another process"))
            << "logged more than once";

        EXPECT_EQ(first.wait_exit(10s), 0);
        auto t0 = steady::now();
        auto e = events.wait_from(0, text_has(kAttached), 8s);
        ASSERT_TRUE(e) << "not taken after the monitor ended";
        std::printf("figure: telephone taken %.0f ms after the other process ended\n",
                    ms_since(t0, e->time));
        const int dev = std::atoi(e->text.c_str() + 7);
        std::this_thread::sleep_for(300ms);
        phones.ok("clear");
        EXPECT_EQ(hid_send_cmd("DTMF发送", "123", dev), 7);
        EXPECT_NE(phones.ok("expect 11 3000"), "");
    }

    CMonitor second("claim-second");
    ASSERT_GT(second.pid(), 0);
    EXPECT_TRUE(second.wait_for(
        true, "held by another process (pid " + std::to_string(getpid()) + ")", 10s));
    EXPECT_FALSE(second.wait_for(false, kAttached, 1s));
    hid_server_stop();
    EXPECT_TRUE(second.wait_for(false, kAttached, 8s)) << "the monitor did not take it";
    EXPECT_EQ(second.wait_exit(10s), 0);
}

// The input event nodes the kernel made for the device named `name`; their
// names and key capabilities go to the log.
std::vector<std::string> input_nodes(const std::string& name)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/class/input", ec)) {
        const std::string n = e.path().filename();
        if (n.rfind("event", 0) != 0)
            continue;
        std::ifstream in(e.path() / "device/name");
        std::string dev_name;
        std::getline(in, dev_name);
        if (dev_name.find(name) == std::string::npos)
            continue;
        std::ifstream caps(e.path() / "device/capabilities/key");
        std::string keys;
        std::getline(caps, keys);
        std::printf("input %s \"%s\" keys %s\n", n.c_str(), dev_name.c_str(), keys.c_str());
        out.push_back("/dev/input/" + n);
    }
    return out;
}

// A standard telephony headset (opted in by the configuration file): the
// library gets its events and drives its outputs, while the kernel's own
// hid-input binds it too and turns the same press into a key of its own.
TEST_F(RealStack, StandardTelephonyHeadsetBesideTheKernelsInput)
{
    const char* old_home = std::getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    char tmpl[] = "/tmp/telhid-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::create_directories(fs::path(tmpl) / ".config");
    std::ofstream(fs::path(tmpl) / ".config/.vexconfig") << "HID_TELEPHONY=1\n";
    setenv("HOME", tmpl, 1);
    start();
    if (old_home)
        setenv("HOME", saved.c_str(), 1);
    fs::remove_all(tmpl);

    const chip_t headset{"std-headset", 0x1209, 0x7E11, 20, 0x03, 2};
    const int dev = attach(headset);
    ASSERT_GT(dev, 0);
    const std::string d = dev_prefix(dev);

    std::vector<std::string> nodes;
    for (auto t0 = steady::now(); nodes.empty() && ms_since(t0) < 5000;
         std::this_thread::sleep_for(50ms))
        nodes = input_nodes("Standard Telephony Headset");
    ASSERT_FALSE(nodes.empty()) << "the kernel made no input device for the headset";
    std::vector<int> fds;
    for (const std::string& n : nodes) {
        fds.push_back(open(n.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(fds.back(), 0) << n;
    }

    size_t from = events.size();
    phones.ok("key MUTE");
    auto e = events.wait_from(from, text_has(d), 5s);
    ASSERT_TRUE(e) << "nothing for the mute key";
    EXPECT_EQ(e->text, d + "\"event\":\"电话按键\",\"value\":\"静音\"}\n");
    // The kernel's key for the same press: down, then up.
    std::vector<int> values;
    for (auto t0 = steady::now(); values.size() < 2 && ms_since(t0) < 5000;) {
        bool got = false;
        for (int fd : fds) {
            input_event ev{};
            if (read(fd, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev))
                continue;
            got = true;
            if (ev.type == EV_KEY)
                std::printf("kernel key %d value %d\n", ev.code, ev.value);
            if (ev.type == EV_KEY && ev.code == KEY_MICMUTE)
                values.push_back(ev.value);
        }
        if (!got)
            std::this_thread::sleep_for(10ms);
    }
    for (int fd : fds)
        close(fd);
    EXPECT_EQ(values, (std::vector<int>{1, 0}));

    from = events.size();
    phones.ok("handset up");
    e = events.wait_from(from, text_has(d), 5s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, d + "\"event\":\"手柄摘机\"}\n");

    // Ring: the LED report and the Ringer report, as written on the wire.
    phones.ok("clear");
    EXPECT_GT(hid_send_cmd("开始特色振铃", nullptr, dev), 0);
    std::vector<report_t> w;
    for (auto t0 = steady::now(); w.size() < 2 && ms_since(t0) < 5000;
         std::this_thread::sleep_for(50ms))
        w = parse_written(phones.ok("written"));
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[0].bytes, (std::vector<uint8_t>{0x03, 0x04}));
    EXPECT_EQ(w[1].bytes, (std::vector<uint8_t>{0x04, 0x01}));
    // Paced 20 ms apart. The gadget stamps a report when it reads it, and
    // on a busy host the first may be read late (17.7 ms seen with another
    // machine on the same cores): half the gap is the bound, as for the
    // chips' pacing above; unpaced reports arrive within a millisecond or two.
    EXPECT_GE(w[1].t_ms - w[0].t_ms, 10.0);

    from = events.size();
    phones.ok("unplug");
    EXPECT_TRUE(events.wait_from(from, text_has(d + "\"event\":\"电话机拔出\""), 10s));
}

TEST_F(RealStack, StopAndStartAgain)
{
    start();
    int first = attach(kChips[1]);
    ASSERT_GT(first, 0);
    hid_server_stop();
    size_t from = events.size();
    ASSERT_EQ(hid_server_start(&EventLog::callback, &events), 0);
    auto e = events.wait_from(from, text_has(kAttached), 20s);
    ASSERT_TRUE(e) << "not found again after a restart";
    int dev = std::atoi(e->text.c_str() + 7);
    from = events.size();
    phones.ok("key 9");
    auto key = events.wait_from(from, text_has(dev_prefix(dev)), 5s);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->text, dev_prefix(dev) + "\"event\":\"电话按键\",\"value\":\"9\"}\n");
}

TEST_F(RealStack, ResetDeviceOnARealUsbDevice)
{
    start();
    int dev = attach(kChips[2]);
    ASSERT_GT(dev, 0);
    reset_device(kChips[2].vid, kChips[2].pid);
    // After a reset the kernel may take the device through its drivers again;
    // either way the telephone must go on delivering its keys.
    bool delivered = false;
    auto t0 = steady::now();
    while (!delivered && ms_since(t0) < 20000) {
        size_t from = events.size();
        phones.ok("key 3");
        auto e = events.wait_from(from, text_has("\"value\":\"3\""), 1s);
        delivered = e.has_value();
    }
    EXPECT_TRUE(delivered);
}

// Whole telephones: one USB device (on the USB/IP host controller) with the chip's
// HID interface and a sound card.
class WholePhone : public RealStack {
protected:
    static std::string info(int dev)
    {
        char buf[2048];
        int n = telhid_get_device_info(dev, buf, sizeof buf);
        return n > 0 && n < static_cast<int>(sizeof buf) ? std::string(buf, static_cast<size_t>(n))
                                                         : std::string();
    }

    // The device info once it names a sound card (snd-usb-audio registers the
    // card after the HID interface is up); "" after the time-out.
    static std::string info_with_card(int dev, std::chrono::seconds timeout)
    {
        auto until = steady::now() + timeout;
        for (;;) {
            std::string i = info(dev);
            if (i.find("\"sound\":{") != std::string::npos || steady::now() > until)
                return i.find("\"sound\":{") != std::string::npos ? i : std::string();
            std::this_thread::sleep_for(20ms);
        }
    }
};

// The ALSA card (number, id) on the USB device whose serial is `serial`,
// seen from the sound class: independent of the library's own lookup.
std::optional<std::pair<int, std::string>> card_with_serial(const std::string& serial)
{
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/class/sound", ec)) {
        std::string name = e.path().filename();
        if (name.rfind("card", 0) != 0)
            continue;
        fs::path iface = fs::canonical(e.path() / "device", ec);
        std::ifstream in(iface.parent_path() / "serial");
        std::string s, id;
        std::getline(in, s);
        std::ifstream idf(e.path() / "id");
        std::getline(idf, id);
        if (!ec && s == serial)
            return std::make_pair(std::stoi(name.substr(4)), id);
    }
    return std::nullopt;
}

TEST_F(WholePhone, EachNamesItsOwnCard)
{
    start();
    // Telephone 1 has no sound card (a dummy controller); 2 and 3 are whole.
    const int plain = attach(kChips[2]);
    ASSERT_GT(plain, 0);
    std::map<int, std::string> serial;
    for (int i : {1, 0}) {
        const chip_t& c = kChips[i];
        double ms = 0;
        auto t0 = steady::now();
        int dev = attach(c, &ms, "sound=yes");
        ASSERT_GT(dev, 0) << c.name;
        std::printf("figure: attach whole %s %.0f ms (plug to \"Phone attached\")\n", c.name, ms);
        std::string i_card = info_with_card(dev, 30s);
        ASSERT_NE(i_card, "") << c.name << ": no card in " << info(dev);
        std::printf("figure: whole %s: plug to its card in the device info %.0f ms\n", c.name,
                    ms_since(t0));
        serial[dev] = "VTEL" + std::to_string(&c == &kChips[1] ? 2 : 3);
    }

    EXPECT_NE(info(plain).find("\"sound\":null"), std::string::npos) << info(plain);
    std::set<int> cards;
    for (const auto& [dev, s] : serial) {
        std::string i = info(dev);
        EXPECT_NE(i.find("\"serial\":\"" + s + "\""), std::string::npos) << i;
        auto card = card_with_serial(s);
        ASSERT_TRUE(card) << "no card on the USB device " << s;
        const auto& [number, id] = *card;
        cards.insert(number);
        EXPECT_NE(i.find("\"sound\":{\"card\":" + std::to_string(number) +
                         ",\"device\":\"plughw:CARD=" + id + ",DEV=0\",\"id\":\"" + id + "\""),
                  std::string::npos)
            << i;
        // On the same USB device as its hidraw node, under the USB/IP host.
        EXPECT_NE(i.find("\"devpath\":\"/devices/platform/vhci_hcd."), std::string::npos) << i;
    }
    EXPECT_EQ(cards.size(), 2u);
    check_events(phones, events, serial.rbegin()->first, "whole sss1629");
}

TEST_F(WholePhone, KeyLatency)
{
    start();
    int dev = attach(kChips[1], nullptr, "sound=yes");
    ASSERT_GT(dev, 0);
    key_latency(phones, events, dev, 500, " whole");
}

TEST_F(WholePhone, UnplugPlugCycles)
{
    start();
    int keep1 = attach(kChips[0]);
    int keep2 = attach(kChips[1], nullptr, "sound=yes");
    int dev = attach(kChips[2], nullptr, "sound=yes");
    ASSERT_GT(keep1, 0);
    ASSERT_GT(keep2, 0);
    ASSERT_GT(dev, 0);
    unplug_cycles(phones, events, keep1, keep2, dev, 5, " whole");
    // The card came back with the last plug.
    auto back = events.wait_from(0, text_has(kAttached), 1s);
    int last = 0;
    for (const event_t& e : events.since(0))
        if (e.text.find(kAttached) != std::string::npos)
            last = std::atoi(e.text.c_str() + 7);
    ASSERT_TRUE(back);
    EXPECT_NE(info_with_card(last, 30s), "") << info(last);
}

}  // namespace
