// Plug/unplug soak of the library against virtual telephones: 4 telephones
// of the three chips are unplugged and plugged again in bursts, cycle after
// cycle, while two application threads send commands and the callback counts
// events. Every third cycle unplugs in the middle of a paced command to all
// telephones; every third cycle unplugs one telephone while it is still
// mounting. Checks, and fails (exit 1) when one does not hold:
//   - each telephone is announced attached once per cycle and removed once,
//     and a telephone unplugged while mounting is announced both or neither;
//   - the keys pressed on each attached telephone arrive once each, in order;
//   - open descriptors and threads are the same at the last cycle as at the
//     sample cycle (10), with every telephone removed.
// Figures (resident memory too) go to standard error; the library's log to a
// file whose error lines are counted.
//
// Usage: telhid_soak [--cycles N] [--quick]     (--quick: 9 cycles, sample at 3)
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/telhid.h"
#include "vtel.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr int PHONES = 4;
const char* const KEYS[] = {"1", "2", "3"};
constexpr auto WAIT = 8000ms;  // generous: sanitizer builds on a loaded machine

struct options_t {
    int cycles = 1000;
    int sample = 10;
};

options_t parse_options(int argc, char** argv)
{
    options_t o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            o.cycles = 9;  // three of each kind
            o.sample = 3;
        } else if (a == "--cycles" && i + 1 < argc) {
            o.cycles = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--cycles N] [--quick]\n", argv[0]);
            exit(2);
        }
    }
    if (o.sample > o.cycles)
        o.sample = o.cycles;
    return o;
}

// What the callback saw, per device number (new at every mount).
struct dev_events_t {
    int attached = 0, removed = 0;
    std::string keys;
    bool removed_first = false;
};

struct sink_t {
    std::mutex mutex;
    std::condition_variable cond;
    std::map<int, dev_events_t> devs;
    long attached = 0, removed = 0, keys = 0, others = 0;
} g_sink;

// The integer after "name": or the text of "name":"...".
std::string member(const char* text, const char* name)
{
    const std::string key = std::string("\"") + name + "\":";
    const char* at = strstr(text, key.c_str());
    if (!at)
        return {};
    at += key.size();
    if (*at == '"') {
        const char* end = strchr(++at, '"');
        return end ? std::string(at, size_t(end - at)) : std::string();
    }
    return std::string(at, strspn(at, "-0123456789"));
}

int on_event(void*, const char* text, int)
{
    const int dev = atoi(member(text, "dev").c_str());
    std::lock_guard<std::mutex> lock(g_sink.mutex);
    dev_events_t& d = g_sink.devs[dev];
    if (strstr(text, "\"Phone attached\"")) {
        ++d.attached;
        ++g_sink.attached;
    } else if (strstr(text, "\"Phone removed\"")) {
        d.removed_first |= d.attached == 0;
        ++d.removed;
        ++g_sink.removed;
    } else if (strstr(text, "\"电话按键\"")) {
        d.keys += member(text, "value");
        ++g_sink.keys;
    } else {
        ++g_sink.others;
    }
    g_sink.cond.notify_all();
    return 0;
}

template <class Pred>
bool wait_sink(Pred pred, std::chrono::milliseconds timeout = WAIT)
{
    std::unique_lock<std::mutex> lock(g_sink.mutex);
    return g_sink.cond.wait_for(lock, timeout, [&] { return pred(); });
}

struct usage_t {
    int fds = 0, threads = 0;
    long rss_kb = 0;
};

usage_t usage_now()
{
    usage_t u;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            u.fds += e->d_name[0] != '.';
        closedir(d);
        --u.fds;  // the directory itself
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0)
            u.threads = atoi(line.c_str() + 8);
        else if (line.rfind("VmRSS:", 0) == 0)
            u.rss_kb = atol(line.c_str() + 6);
    }
    return u;
}

// The settled figures: threads and descriptors that come and go (a command
// being written, a sanitizer's helper) are not counted.
usage_t usage()
{
    usage_t least = usage_now();
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(50ms);
        const usage_t u = usage_now();
        least = {std::min(least.fds, u.fds), std::min(least.threads, u.threads), u.rss_kb};
    }
    return least;
}

std::atomic<bool> g_run_senders{true};
std::atomic<long> g_sent{0}, g_send_failed{0};

// An application thread: commands to all telephones and to the newest one.
void sender(int which)
{
    const std::string digits = "123456789";
    while (g_run_senders) {
        int dev = -1;
        if (which == 1) {
            std::lock_guard<std::mutex> lock(g_sink.mutex);
            dev = g_sink.devs.empty() ? -1 : g_sink.devs.rbegin()->first;
        }
        const int rc = which == 0 ? hid_send_cmd("读取版本信息", nullptr, dev)
                                  : hid_send_cmd("DTMF发送", digits.c_str(), dev);
        ++(rc < 0 ? g_send_failed : g_sent);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 13 * which));
    }
}

// Whether the library lists the telephone on `path` as online.
bool listed_online(const std::string& list, const std::string& path)
{
    const size_t at = list.find("\"hidraw\":\"" + path + "\"");
    if (at == std::string::npos)
        return false;
    // Members are in byte order of their names: "state" is the object's next.
    const size_t state = list.find("\"state\":\"", at);
    return state != std::string::npos && list.compare(state + 9, 7, "online\"") == 0;
}

bool wait_online(const std::vector<vtel::CPhone>& phones)
{
    const auto deadline = clock_type::now() + WAIT;
    std::vector<char> list(64 * 1024);
    do {
        const int n = telhid_list_devices(list.data(), int(list.size()));
        if (n >= 0 && n < int(list.size())) {
            const std::string text(list.data(), size_t(n));
            if (std::all_of(phones.begin(), phones.end(), [&](const vtel::CPhone& p) {
                    return !p.plugged() || listed_online(text, p.path());
                }))
                return true;
        }
        std::this_thread::sleep_for(5ms);
    } while (clock_type::now() < deadline);
    return false;
}

double ms_since(clock_type::time_point t)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}
double g_attach_ms = 0, g_remove_ms = 0;  // summed over the cycles

int g_failures = 0;
void fail(int cycle, const char* what)
{
    fprintf(stderr, "cycle %d: %s\n", cycle, what);
    ++g_failures;
}

// One cycle: plug all (a burst), maybe unplug one while mounting, wait for
// the attaches, press keys, maybe start a long command, unplug all (a burst),
// wait for the removals; then check this cycle's devices.
void run_cycle(int cycle, std::vector<vtel::CPhone>& phones)
{
    const int mode = cycle % 3;  // 0 plain, 1 unplug mid-command, 2 unplug while mounting
    int first_dev;
    long removed_before;
    {
        std::lock_guard<std::mutex> lock(g_sink.mutex);
        first_dev = g_sink.devs.empty() ? 1 : g_sink.devs.rbegin()->first + 1;
        removed_before = g_sink.removed;
    }
    const auto t_plug = clock_type::now();
    const vtel::te_chip chips[PHONES] = {vtel::te_chip::sss1629, vtel::te_chip::ht82r83x,
                                         vtel::te_chip::tl8258, vtel::te_chip::sss1629};
    for (int i = 0; i < PHONES; ++i) {
        if (phones.size() < size_t(PHONES))
            phones.push_back(vtel::plug(chips[i]));
        else
            phones[size_t(i)].plug();
    }
    vtel::CPhone victim;
    if (mode == 2) {
        victim = phones[size_t(cycle / 3 % PHONES)];
        if (!victim.wait_open(WAIT))
            fail(cycle, "telephone not opened");
        victim.unplug();
    }
    const int want = mode == 2 ? PHONES - 1 : PHONES;
    auto attached_now = [&] {
        int n = 0;
        for (auto it = g_sink.devs.lower_bound(first_dev); it != g_sink.devs.end(); ++it)
            n += it->second.attached;
        return n;
    };
    // The telephone unplugged while mounting may be announced too, so the
    // count alone can be reached while a plugged one still mounts (and would
    // drop its keys, as nothing is reported before the announcement): wait
    // until the library has every plugged telephone online.
    if (!wait_sink([&] { return attached_now() >= want; }) || !wait_online(phones))
        fail(cycle, "telephones not announced");
    g_attach_ms += ms_since(t_plug);

    for (auto& p : phones)
        if (p.plugged())
            for (const char* k : KEYS)
                p.press_key(k);
    const long want_keys = long(want) * long(std::size(KEYS));
    auto keys_now = [&] {
        long n = 0;
        for (auto it = g_sink.devs.lower_bound(first_dev); it != g_sink.devs.end(); ++it)
            n += long(it->second.keys.size());
        return n;
    };
    if (!wait_sink([&] { return keys_now() >= want_keys; }))
        fail(cycle, "keys lost");

    std::thread command;
    if (mode == 1) {
        command = std::thread([] { hid_send_cmd("DTMF发送", std::string(60, '7').c_str(), -1); });
        std::this_thread::sleep_for(60ms);  // the paced reports are under way
    }
    const auto t_unplug = clock_type::now();
    for (auto& p : phones)
        if (p.plugged())
            p.unplug();
    if (command.joinable())
        command.join();
    if (!wait_sink([&] { return g_sink.removed - removed_before >= attached_now(); }))
        fail(cycle, "removals not announced");
    g_remove_ms += ms_since(t_unplug);
    // A telephone unplugged while mounting may still be announced late: the
    // check below then sees both announcements or neither.
    std::this_thread::sleep_for(mode == 2 ? 150ms : 0ms);

    std::lock_guard<std::mutex> lock(g_sink.mutex);
    int with_keys = 0, silent = 0;
    for (auto it = g_sink.devs.lower_bound(first_dev); it != g_sink.devs.end(); ++it) {
        const dev_events_t& d = it->second;
        if (d.attached != 1 || d.removed != 1 || d.removed_first)
            fail(cycle, "a device not announced exactly once attached and once removed");
        if (d.keys == "123")
            ++with_keys;
        else if (d.keys.empty())
            ++silent;
        else
            fail(cycle, ("keys arrived as \"" + d.keys + "\"").c_str());
    }
    if (with_keys != want || silent > (mode == 2 ? 1 : 0))
        fail(cycle, "the keyed devices do not match the telephones");
    // The virtual telephones keep every report written to them: dropped, so
    // that the resident memory is the library's.
    for (auto& p : phones)
        p.clear_written();
}

// The library's log levels that count as errors.
void count_log_errors(const char* path)
{
    std::ifstream in(path);
    std::map<std::string, int> lines;
    for (std::string line; std::getline(in, line);) {
        for (const char* level : {"[PANIC]", "[FAULT]", "[ERROR]"}) {
            if (line.rfind(level, 0) == 0) {
                const size_t at = line.find(":\t");
                std::string text = at == std::string::npos ? line : line.substr(at + 2);
                std::string key;  // one line per message, whatever the numbers
                for (char c : text)
                    if (!isdigit(uint8_t(c)))
                        key += c;
                    else if (key.empty() || key.back() != '#')
                        key += '#';
                text = key;
                ++lines[std::string(level) + " " + text.substr(0, 90)];
            }
        }
    }
    if (lines.empty())
        fprintf(stderr, "library log: no error lines\n");
    for (const auto& [text, n] : lines)
        fprintf(stderr, "library log: %5d x %s\n", n, text.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    const options_t o = parse_options(argc, argv);
    char log_path[] = "/tmp/telhid_soak_log.XXXXXX";
    const int log_fd = mkstemp(log_path);
    fflush(stdout);
    if (log_fd >= 0) {
        dup2(log_fd, STDOUT_FILENO);
        close(log_fd);
    }
    set_language(1);
    if (hid_server_start(on_event, nullptr) != 0) {
        fprintf(stderr, "hid_server_start failed\n");
        return 1;
    }
    std::thread senders[2] = {std::thread(sender, 0), std::thread(sender, 1)};
    std::vector<vtel::CPhone> phones;
    usage_t at_sample{}, at_end{};
    const auto t0 = clock_type::now();
    for (int cycle = 1; cycle <= o.cycles && g_failures < 10; ++cycle) {
        run_cycle(cycle, phones);
        if (cycle == o.sample)
            at_sample = usage();
        if (cycle == o.cycles)
            at_end = usage();
        if (cycle % 100 == 0)
            fprintf(stderr, "cycle %d, %.0f s\n", cycle,
                    std::chrono::duration<double>(clock_type::now() - t0).count());
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    g_run_senders = false;
    for (auto& s : senders)
        s.join();
    hid_server_stop();

    {
        std::lock_guard<std::mutex> lock(g_sink.mutex);
        fprintf(stderr,
                "telhid soak: %d cycles x %d telephones in %.1f s: %ld attached, %ld removed, "
                "%ld keys, %ld other events; commands %ld done, %ld refused\n",
                o.cycles, PHONES, seconds, g_sink.attached, g_sink.removed, g_sink.keys,
                g_sink.others, g_sent.load(), g_send_failed.load());
    }
    fprintf(stderr, "per cycle: plug to last attach %.0f ms, unplug to last removal %.0f ms\n",
            g_attach_ms / o.cycles, g_remove_ms / o.cycles);
    fprintf(stderr, "at cycle %d: %d fds, %d threads, %ld kB resident\n", o.sample, at_sample.fds,
            at_sample.threads, at_sample.rss_kb);
    fprintf(stderr, "at cycle %d: %d fds, %d threads, %ld kB resident (%+ld kB)\n", o.cycles,
            at_end.fds, at_end.threads, at_end.rss_kb, at_end.rss_kb - at_sample.rss_kb);
    if (at_end.fds != at_sample.fds || at_end.threads != at_sample.threads)
        fail(o.cycles, "descriptors or threads grew");
    count_log_errors(log_path);
    unlink(log_path);
    fprintf(stderr, "%s\n", g_failures ? "FAILED" : "passed");
    return g_failures ? 1 : 0;
}
