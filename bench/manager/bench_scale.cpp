// bench_manager --scale: the library with 32 virtual telephones at once.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// run_scale cycles through three chips, so 32 telephones give 11 SSS1629, 11 HT82R83X and 10
// TL8258 in the mixed burst.
constexpr int PHONES = 32;
const char* const KEYS[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"};

// One key event: the device number parsed from the event text and the time the callback received
// it.
struct key_t {
    int dev;
    clock_type::time_point at;
};

// Written by the library's callback and read by the measuring thread, always under mutex; cond is
// notified after every event.
struct scale_sink_t {
    std::mutex mutex;
    std::condition_variable cond;
    int attached = 0;
    clock_type::time_point last_attached;
    std::vector<key_t> keys;
} g_scale;

int on_scale_event(void*, const char* text, int)
{
    const auto now = clock_type::now();
    // atoi reads the digits after "dev":. An event without that field is recorded as device 0.
    const char* dev = strstr(text, "\"dev\":");
    const int number = dev ? atoi(dev + 6) : 0;
    std::lock_guard<std::mutex> lock(g_scale.mutex);
    if (strstr(text, "\"Phone attached\"")) {
        ++g_scale.attached;
        g_scale.last_attached = now;
    } else if (strstr(text, "\"电话按键\"")) {
        g_scale.keys.push_back({number, now});
    }
    g_scale.cond.notify_all();
    return 0;
}

// The two-minute default leaves room for a whole burst of 32 announcements.
template <class Pred>
bool wait_scale(Pred pred, std::chrono::milliseconds timeout = 120000ms)
{
    std::unique_lock<std::mutex> lock(g_scale.mutex);
    return g_scale.cond.wait_for(lock, timeout, [&] { return pred(); });
}

double ms_between(clock_type::time_point a, clock_type::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // Rounds p * (n - 1) to the nearest index of the sorted copy: with 100 samples, p 0.99 gives
    // 98.51 and index 98, and p 0.5 gives index 50.
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

long status_value(const char* field)
{
    // Finds a line starting with the field, such as "Threads:". atol skips the spaces after it and
    // stops at " kB"; the result is -1 when no line matches.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0)
            return atol(line.c_str() + strlen(field));
    return -1;
}

double cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Starts the library and plugs the telephones in one burst; the time from
// the first plug to the last announcement, or a negative value.
double burst_attach(std::vector<vtel::CPhone>& phones, const std::vector<vtel::te_chip>& chips)
{
    {
        // run_scale calls this twice. Without the reset, counts left from the first burst would
        // satisfy the second wait at once.
        std::lock_guard<std::mutex> lock(g_scale.mutex);
        g_scale.attached = 0;
        g_scale.keys.clear();
    }
    if (hid_server_start(on_scale_event, nullptr) != 0) {
        fprintf(stderr, "hid_server_start failed\n");
        exit(1);
    }
    std::this_thread::sleep_for(300ms);  // the start's own scan has passed
    const auto t0 = clock_type::now();
    for (vtel::te_chip chip : chips)
        phones.push_back(vtel::plug(chip));
    // Every "Phone attached" event counts, so the wait ends at the first chips.size()
    // announcements of this run.
    if (!wait_scale([&] { return g_scale.attached >= int(chips.size()); })) {
        fprintf(stderr, "only %d of %zu telephones announced\n", g_scale.attached, chips.size());
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_scale.mutex);
    return ms_between(t0, g_scale.last_attached);
}

// The device number of each telephone, by a key pressed on each in turn.
std::vector<int> device_numbers(std::vector<vtel::CPhone>& phones)
{
    // Telephones are pressed one at a time and each press is waited for, so the newest key event
    // belongs to the telephone just pressed and dev[i] matches phones[i].
    std::vector<int> dev;
    for (auto& p : phones) {
        size_t before;
        {
            std::lock_guard<std::mutex> lock(g_scale.mutex);
            before = g_scale.keys.size();
        }
        p.press_key("0");
        if (!wait_scale([&] { return g_scale.keys.size() > before; }, 5000ms)) {
            fprintf(stderr, "telephone %d sends no keys\n", p.id());
            exit(1);
        }
        std::lock_guard<std::mutex> lock(g_scale.mutex);
        dev.push_back(g_scale.keys.back().dev);
    }
    return dev;
}

void measure_latency(std::vector<vtel::CPhone>& phones, const std::vector<int>& dev, int rounds)
{
    // Maps a device number back to its position in phones, so each event's delay is measured from
    // its own telephone's press time.
    std::map<int, size_t> phone_of;
    for (size_t i = 0; i < dev.size(); ++i)
        phone_of[dev[i]] = i;
    std::vector<double> us;
    std::vector<clock_type::time_point> pressed(phones.size());
    for (int r = 0; r < rounds; ++r) {
        size_t before;
        {
            std::lock_guard<std::mutex> lock(g_scale.mutex);
            before = g_scale.keys.size();
        }
        for (size_t i = 0; i < phones.size(); ++i) {
            pressed[i] = clock_type::now();
            // r % 9 + 1 picks entries 1 to 9: round 0 presses "2", round 8 presses "0" and round 9
            // starts again at "2". No telephone gets the same key twice in a row, counting the "0"
            // from device_numbers.
            phones[i].press_key(KEYS[r % 9 + 1]);  // never "0" twice in a row
        }
        // A timed-out round is only reported. The loop below still measures every event present,
        // including late ones from earlier rounds that arrive by then.
        if (!wait_scale([&] { return g_scale.keys.size() >= before + phones.size(); }, 5000ms))
            fprintf(stderr, "round %d: keys lost\n", r);
        std::lock_guard<std::mutex> lock(g_scale.mutex);
        for (size_t k = before; k < g_scale.keys.size(); ++k)
            us.push_back(1000 *
                         ms_between(pressed[phone_of[g_scale.keys[k].dev]], g_scale.keys[k].at));
    }
    fprintf(stderr, "latency, keys on all %zu at once: %zu events, p50 %.0f us, p99 %.0f us\n",
            phones.size(), us.size(), percentile(us, 0.5), percentile(us, 0.99));
}

void measure_idle(int seconds)
{
    std::this_thread::sleep_for(500ms);
    const double cpu0 = cpu_seconds();
    const auto t0 = clock_type::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Wall time in seconds. The CPU figure is CPU seconds over wall seconds times 100, for example
    // 0.3 s over 60 s giving 0.5 %.
    const double wall = ms_between(t0, clock_type::now()) / 1000;
    fprintf(stderr,
            "idle, %d attached: %.0f s, CPU %.4f %% of one core; %ld threads, %ld kB resident\n",
            PHONES, wall, 100 * (cpu_seconds() - cpu0) / wall, status_value("Threads:"),
            status_value("VmRSS:"));
}

double timed_stop()
{
    const auto t0 = clock_type::now();
    hid_server_stop();
    return ms_between(t0, clock_type::now());
}

// A DTMF text that the SSS1629 chip carries in 3 reports.
std::string three_report_digits(vtel::CPhone& phone, int dev)
{
    // Tries 1 to 39 digits, waiting 50 ms before each attempt, and keeps the first length that the
    // telephone receives as exactly 3 reports. The process exits when no length gives 3.
    for (size_t n = 1; n < 40; ++n) {
        std::this_thread::sleep_for(50ms);
        phone.clear_written();
        const std::string digits(n, '5');
        hid_send_cmd("DTMF发送", digits.c_str(), dev);
        if (phone.written().size() == 3)
            return digits;
    }
    fprintf(stderr, "no DTMF text of 3 reports\n");
    exit(1);
}

// The mean duration of the hid_send_cmd call itself over reps calls, each started 100 ms after the
// previous one ended.
double timed_command(const std::string& digits, int dev, int reps)
{
    double total = 0;
    for (int i = 0; i < reps; ++i) {
        std::this_thread::sleep_for(100ms);  // the previous command's pacing has passed
        const auto t0 = clock_type::now();
        hid_send_cmd("DTMF发送", digits.c_str(), dev);
        total += ms_between(t0, clock_type::now());
    }
    return total / reps;
}

}  // namespace

int run_scale(int idle_seconds)
{
    std::vector<vtel::te_chip> mix;
    const vtel::te_chip chips[] = {vtel::te_chip::sss1629, vtel::te_chip::ht82r83x,
                                   vtel::te_chip::tl8258};
    for (int i = 0; i < PHONES; ++i)
        mix.push_back(chips[i % 3]);
    std::vector<vtel::CPhone> phones;
    const double attach = burst_attach(phones, mix);
    if (attach < 0)
        return 1;
    fprintf(stderr, "burst attach, %d telephones of three chips: last announced after %.0f ms\n",
            PHONES, attach);
    measure_latency(phones, device_numbers(phones), 50);
    measure_idle(idle_seconds);
    // This stops the library started by the first burst_attach; the second burst_attach starts it
    // again.
    fprintf(stderr, "stop, %d of three chips: %.0f ms\n", PHONES, timed_stop());

    vtel::reset();
    phones.clear();
    const double attach_sss =
        burst_attach(phones, std::vector<vtel::te_chip>(PHONES, vtel::te_chip::sss1629));
    if (attach_sss < 0)
        return 1;
    fprintf(stderr, "burst attach, %d SSS1629: last announced after %.0f ms\n", PHONES, attach_sss);
    std::this_thread::sleep_for(300ms);
    const std::vector<int> dev = device_numbers(phones);
    const std::string digits = three_report_digits(phones[0], dev[0]);
    // The single-telephone run also writes to phones[0], so every telephone's record is cleared
    // before the broadcast.
    const double one = timed_command(digits, dev[0], 5);
    for (auto& p : phones)
        p.clear_written();
    const double all = timed_command(digits, -1, 5);
    // Counts telephones that did not receive exactly 15 reports, which is 3 reports for each of
    // the 5 broadcast commands sent after the clear.
    size_t short_of = 0;
    for (auto& p : phones)
        short_of += p.written().size() != 3 * 5;
    fprintf(stderr,
            "broadcast, 3-report command: one telephone %.0f ms, all %d %.0f ms, ratio %.2f%s\n",
            one, PHONES, all, all / one, short_of ? " (some telephones missed reports)" : "");
    fprintf(stderr, "stop, %d SSS1629: %.0f ms\n", PHONES, timed_stop());
    return 0;
}
