// The library on the real Linux stack, inside the test machine: the
// telephones are USB gadgets driven by vtel-gadget (its control socket in
// $TELVM_PHONES), the library uses Debian's hidapi on real hidraw nodes and
// receives the kernel's own hot-plug messages. Nothing of vtel is in this
// process. Lines starting with "figure:" are measurements for the log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <libudev.h>
#include <linux/input.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "manager/telhid.h"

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

struct event_t {
    steady::time_point time;
    std::string text;
};

class CEvents {
public:
    static int callback(void* user, const char* text, int length)
    {
        auto* self = static_cast<CEvents*>(user);
        std::lock_guard lock(self->mu_);
        self->events_.push_back({steady::now(), std::string(text, static_cast<size_t>(length))});
        self->cv_.notify_all();
        return 0;
    }

    // The first event from `from` on that contains `needle`; its index in *at.
    std::optional<event_t> wait(const std::string& needle, std::chrono::milliseconds timeout,
                                size_t from = 0, size_t* at = nullptr)
    {
        std::unique_lock lock(mu_);
        std::optional<event_t> found;
        cv_.wait_for(lock, timeout, [&] {
            for (size_t i = from; i < events_.size(); ++i)
                if (events_[i].text.find(needle) != std::string::npos) {
                    found = events_[i];
                    if (at)
                        *at = i;
                    return true;
                }
            return false;
        });
        return found;
    }

    size_t size() const
    {
        std::lock_guard lock(mu_);
        return events_.size();
    }

    std::vector<event_t> since(size_t from) const
    {
        std::lock_guard lock(mu_);
        return {events_.begin() + static_cast<long>(std::min(from, events_.size())), events_.end()};
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<event_t> events_;
};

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

    void start() { ASSERT_EQ(hid_server_start(&CEvents::callback, &events), 0); }

    // Plugs a telephone and waits for its announcement; its device number.
    int attach(const chip_t& c, double* attach_ms = nullptr)
    {
        size_t from = events.size();
        auto t0 = steady::now();
        std::string r = phones.run(std::string("plug ") + c.name);
        EXPECT_EQ(r.rfind("ok phone", 0), 0u) << r;
        size_t at = 0;
        auto e = events.wait(kAttached, 20s, from, &at);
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
    CEvents events;
};

// Events of one telephone, as the library must deliver them byte for byte.
void check_events(CPhones& phones, CEvents& events, int dev, const char* chip)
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
        auto e = events.wait(d, 5s, from);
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
TEST_F(RealStack, KeyLatency)
{
    start();
    int dev = attach(kChips[1]);
    ASSERT_GT(dev, 0);
    std::this_thread::sleep_for(300ms);  // the answers to the mount's queries
    phones.ok("clear");
    constexpr int count = 2000;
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
        auto e = events.wait(dev_prefix(dev) + "\"event\":\"电话按键\"", 10s, from, &at);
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
    std::stringstream sent(phones.ok("sent"));
    std::vector<double> ms;
    long long us;
    for (size_t i = 0; sent >> us && i < got.size(); ++i)
        ms.push_back(ms_since(steady::time_point(std::chrono::microseconds(us)), got[i]));
    ASSERT_EQ(ms.size(), size_t(count)) << "the gadget did not write every key";
    for (double x : ms)
        EXPECT_GE(x, 0.0);  // never before its report was written
    std::sort(ms.begin(), ms.end());
    std::printf("figure: key latency (gadget write to callback, %d keys) p50 %.2f ms, p99 "
                "%.2f ms, max %.2f ms\n",
                count, ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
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
    size_t start_at = events.size();
    std::vector<double> removed_ms, attached_ms;
    for (int cycle = 0; cycle < 20; ++cycle) {
        size_t from = events.size();
        auto t0 = steady::now();
        phones.ok("unplug 3");
        auto gone = events.wait(dev_prefix(dev) + kRemoved, 10s, from);
        ASSERT_TRUE(gone) << "cycle " << cycle << ": no removal";
        EXPECT_EQ(gone->text, dev_prefix(dev) + kRemoved + "}\n");
        removed_ms.push_back(ms_since(t0, gone->time));
        from = events.size();
        t0 = steady::now();
        phones.ok("replug 3");
        auto back = events.wait(kAttached, 20s, from);
        ASSERT_TRUE(back) << "cycle " << cycle << ": not attached again";
        attached_ms.push_back(ms_since(t0, back->time));
        dev = std::atoi(back->text.c_str() + 7);
        phones.ok("phone 3");
        from = events.size();
        phones.ok("key 5");
        auto key = events.wait(dev_prefix(dev), 5s, from);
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
    std::printf("figure: 20 cycles: unplug to \"Phone removed\" median %.0f ms, replug to \"Phone "
                "attached\" median %.0f ms\n",
                removed_ms[10], attached_ms[10]);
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
    auto gone = events.wait(dev_prefix(dev) + kRemoved, 10s, from);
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
    auto back = events.wait(kAttached, 20s, from);
    ASSERT_TRUE(back);
    int again = std::atoi(back->text.c_str() + 7);
    std::this_thread::sleep_for(300ms);
    phones.ok("clear");
    EXPECT_EQ(hid_send_cmd("DTMF发送", "123", again), 7);
    EXPECT_NE(phones.ok("expect 11 3000"), "");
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
    auto e = events.wait(d, 5s, from);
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
    e = events.wait(d, 5s, from);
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
    EXPECT_GE(w[1].t_ms - w[0].t_ms, 19.0);

    from = events.size();
    phones.ok("unplug");
    EXPECT_TRUE(events.wait(d + "\"event\":\"电话机拔出\"", 10s, from));
}

TEST_F(RealStack, StopAndStartAgain)
{
    start();
    int first = attach(kChips[1]);
    ASSERT_GT(first, 0);
    hid_server_stop();
    size_t from = events.size();
    ASSERT_EQ(hid_server_start(&CEvents::callback, &events), 0);
    auto e = events.wait(kAttached, 20s, from);
    ASSERT_TRUE(e) << "not found again after a restart";
    int dev = std::atoi(e->text.c_str() + 7);
    from = events.size();
    phones.ok("key 9");
    auto key = events.wait(dev_prefix(dev), 5s, from);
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
        auto e = events.wait("\"value\":\"3\"", 1s, from);
        delivered = e.has_value();
    }
    EXPECT_TRUE(delivered);
}

}  // namespace
