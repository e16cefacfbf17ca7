// Measures telrec on virtual telephones and the virtual sound card:
//   - off hook to the first recorded sample: from the handset lifted to the
//     moment telsnd opens the telephone's capture (the virtual card opens
//     its source file then: seen with inotify), over repeated calls;
//   - CPU time of telrec and its telsnd per recorded call (MP3), against
//     `arecord | lame` recording the same card for the same time;
//   - N telephones (32) in calls at once: every recording whole, the log
//     right, and how long until all recorded.
// Usage: telrec_measure [--seconds N] [--phones N]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "call_log.h"
#include "files.h"
#include "options.h"
#include "service.h"
#include "vtel.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// main repoints this at a copy of the original standard output before fds 1 and 2 go to the log,
// so figures and FAILED lines still reach the terminal.
FILE* g_out = stdout;  // the figures; the service's own lines go to a log
int g_failures = 0;
// Records a failed expectation without stopping; main prints FAILED and returns 1 if any were
// counted.
void check(bool ok, const std::string& what)
{
    if (!ok) {
        std::fprintf(g_out, "FAILED: %s\n", what.c_str());
        ++g_failures;
    }
}

// A failing vtel command ends the program with its reply; once main has redirected stderr, that
// message lands in the log under the home.
void vtel_do(const std::string& line)
{
    std::string reply;
    if (vtel::run_command(line, reply) != 0) {
        std::fprintf(stderr, "vtel: %s: %s\n", line.c_str(), reply.c_str());
        std::exit(1);
    }
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// CPU seconds (user + system) of a process, from /proc.
double cpu_of(pid_t pid)
{
    // A process that is gone leaves the text empty, and the function returns 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Field 2 of /proc/<pid>/stat is the command name in parentheses and may itself hold spaces or
    // ')', so parsing starts after the last ')'.
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return 0;
    // paren + 2 skips ") ", so the first word read is field 3; fields 14 and 15 are user and
    // system time in clock ticks, e.g. 250 ticks at 100 per second is 2.5 s.
    std::istringstream rest(text.substr(paren + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double self_cpu()
{
    rusage u{};
    // RUSAGE_SELF covers every thread of this process: the service thread, the virtual telephone's
    // threads and this measuring code.
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Holds the run's settings, the in-process service and the thread running it; stop is handed to
// that thread's run loop, and main sets it before joining.
struct bench_t {
    std::string home;
    int phones = 32;
    double seconds = 30;
    std::unique_ptr<telrec::CService> service;
    std::thread thread;
    std::atomic<bool> stop{false};

    // Matches XDG_DATA_HOME, which set_up points at home/data.
    std::string data() const { return home + "/data/telrec"; }
    std::string tone(int i) const { return home + "/tone" + std::to_string(i) + ".raw"; }

    // Read again on every call; a missing or unparsable file leaves st null, so callers see no
    // telephones yet.
    Json::Value status() const
    {
        Json::Value st;
        Json::Reader().parse(support::read_file(data() + "/status.json"), st);
        return st;
    }

    int telsnd_pid(const std::string& serial) const
    {
        const Json::Value st = status();
        for (const Json::Value& t : st["telephones"])
            if (t["serial"].asString() == serial)
                return t["telsnd_pid"].asInt();
        // 0 when no telephone with that serial is listed.
        return 0;
    }

    std::vector<telrec::CCallRow> rows() const
    {
        telrec::CCallLog log;
        // An empty list when the database cannot be opened or listing fails.
        if (!log.open(data() + "/calls.db", true))
            return {};
        return log.list({}).value_or(std::vector<telrec::CCallRow>{});
    }
};

std::string serial(int i)
{
    // Two digits below 100: serial(1) is S01, serial(12) is S12.
    return (i < 10 ? "S0" : "S") + std::to_string(i);
}

// The home: N virtual cards, each capturing its own copy of a 440 Hz tone.
void set_up(bench_t& b)
{
    char tmpl[] = "/tmp/telrec_measure_XXXXXX";
    if (!mkdtemp(tmpl))
        std::exit(1);
    b.home = tmpl;
    std::string tone;
    // 120 s of 8000 Hz stereo with both channels equal: 960000 frames, 3840000 bytes.
    for (int i = 0; i < 8000 * 120; ++i) {
        const auto s = int16_t(12000 * std::sin(2 * M_PI * 440 * i / 8000));
        for (int ch = 0; ch < 2; ++ch)
            tone.append(reinterpret_cast<const char*>(&s), 2);
    }
    // Each vphoneN plays into /dev/null and captures from its own tone file through the vsnd
    // plugin.
    std::string asoundrc = "pcm_type.vsnd { lib \"" VSND_PLUGIN "\" }\n";
    // Each card gets its own copy, so an open of one file belongs to one card, which first_sample
    // relies on.
    for (int i = 0; i < b.phones; ++i) {
        support::write_file(b.tone(i), tone);
        asoundrc += "pcm.vphone" + std::to_string(i) + " { type vsnd playback_file \"/dev/null\" " +
                    "capture_file \"" + b.tone(i) + "\" }\n";
    }
    support::write_file(b.home + "/.asoundrc", asoundrc);
    // ALSA reads ~/.asoundrc, so HOME must point here before the service opens any card.
    setenv("HOME", b.home.c_str(), 1);
    setenv("XDG_DATA_HOME", (b.home + "/data").c_str(), 1);
}

void start(bench_t& b, const std::string& format)
{
    std::vector<std::string> args = {
        "run", "--allow-root", "--telsnd", TELSND_PATH, "--format", format, "--ring-gap",
        "2",   "--min-free",   "0",        "--no-web"};
    for (int i = 0; i < b.phones; ++i) {
        // Each telephone is plugged as a virtual device under its serial, and its card is bound to
        // the matching vphone.
        vtel_do("plug sss1629 serial=" + serial(i));
        args.push_back("--card");
        args.push_back(serial(i) + "=vphone" + std::to_string(i));
    }
    std::string error;
    const auto o = telrec::parse_options(args, error);
    if (!o) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    b.service = std::make_unique<telrec::CService>(*o);
    // The thread holds b by reference; main joins it before b goes out of scope.
    b.thread = std::thread([&b] { b.service->run(b.stop); });
    const auto t0 = Clock::now();
    int ready = 0;
    // Polls every 50 ms, for up to 120 s, until every telephone reports a telsnd pid above zero.
    while (Clock::now() - t0 < 120s) {
        ready = 0;
        const Json::Value st = b.status();
        for (const Json::Value& t : st["telephones"])
            ready += t["telsnd_pid"].asInt() > 0;
        if (ready == b.phones) {
            std::fprintf(g_out, "%d telephones and their telsnd up after %.0f ms\n", b.phones,
                         ms(Clock::now() - t0));
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    check(false, "only " + std::to_string(ready) + " telephones and their telsnd came up: " +
                     support::read_file(b.data() + "/status.json"));
}

// Off hook to the capture's open, on telephone 1, repeated.
void first_sample(bench_t& b)
{
    const int in = inotify_init1(IN_CLOEXEC);
    // Watches only the first card's tone file for opens; each open is one capture starting.
    inotify_add_watch(in, b.tone(0).c_str(), IN_OPEN);
    std::vector<double> lat;
    for (int i = 0; i < 10; ++i) {
        vtel_do("phone 1");
        char buf[4096];
        const auto t0 = Clock::now();
        // t0 is taken just before lifting the handset; the latency ends when the open event can be
        // read, given up after 5 s.
        vtel_do("handset up");
        pollfd p{in, POLLIN, 0};
        if (poll(&p, 1, 5000) == 1) {
            lat.push_back(ms(Clock::now() - t0));
            (void)!read(in, buf, sizeof buf);
        }
        // Each call records for 500 ms, and the pause after hanging up lets it end before the next
        // one starts.
        std::this_thread::sleep_for(500ms);
        vtel_do("handset down");
        std::this_thread::sleep_for(300ms);
    }
    close(in);
    check(lat.size() == 10, "a recording did not start");
    std::sort(lat.begin(), lat.end());
    // With 10 sorted values lat[5], the sixth, is the median printed.
    if (!lat.empty())
        std::fprintf(g_out,
                     "off hook to the first recorded sample: median %.1f ms, max %.1f ms "
                     "(%zu calls; goal < 100 ms)\n",
                     lat[lat.size() / 2], lat.back(), lat.size());
}

// CPU of one recorded call, against arecord | lame on the same card.
void cpu_per_call(bench_t& b)
{
    // S01 is bound to vphone1, the card arecord records below, so both sides read the same source.
    const int child = b.telsnd_pid(serial(1));
    const double child0 = cpu_of(child), self0 = self_cpu();
    vtel_do("phone 2");
    vtel_do("handset up");
    std::this_thread::sleep_for(std::chrono::duration<double>(b.seconds));
    vtel_do("handset down");
    // The wait after hanging up lets telsnd finish its file before its CPU is read again.
    std::this_thread::sleep_for(500ms);
    const double telsnd_cpu = cpu_of(child) - child0, telrec_cpu = self_cpu() - self0;

    // int() drops any fraction, so arecord records whole seconds: 30.5 becomes 30.
    const std::string cmd = "arecord -q -D vphone1 -f S16_LE -c 2 -r 8000 -d " +
                            std::to_string(int(b.seconds)) + " -t raw | lame --quiet -r -s 8 " +
                            "--bitwidth 16 -m s - " + b.home + "/arecord.mp3";
    rusage before{}, after{};
    // RUSAGE_CHILDREN counts waited-for descendants; system waits for the shell, which waits for
    // arecord and lame, so the difference is their CPU.
    getrusage(RUSAGE_CHILDREN, &before);
    const int rc = std::system(cmd.c_str());
    getrusage(RUSAGE_CHILDREN, &after);
    const auto secs = [](const rusage& u) {
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    std::fprintf(g_out,
                 "CPU per recorded call of %.0f s (MP3): telsnd %.3f s, telrec %.3f s "
                 "(with the virtual telephone's threads); arecord | lame %.3f s%s\n",
                 b.seconds, telsnd_cpu, telrec_cpu, secs(after) - secs(before),
                 rc == 0 ? "" : " (arecord | lame failed)");
}

// All telephones in calls at once.
void all_at_once(bench_t& b)
{
    // Rows the earlier calls left; the rows past this count are taken as this test's calls.
    const size_t before = b.rows().size();
    const auto t0 = Clock::now();
    for (int i = 1; i <= b.phones; ++i) {
        vtel_do("phone " + std::to_string(i));
        vtel_do("handset up");
    }
    // All recording: every telephone's call shows its file in the status.
    double all_ms = -1;
    // Waits up to 30 s, polling every 10 ms, until each telephone's call shows a recording path;
    // all_ms stays -1 if that never happens.
    while (Clock::now() - t0 < 30s) {
        int recording = 0;
        const Json::Value st = b.status();
        for (const Json::Value& t : st["telephones"])
            recording += t["call"]["recording"].isString();
        if (recording == b.phones) {
            all_ms = ms(Clock::now() - t0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(b.seconds));
    for (int i = 1; i <= b.phones; ++i) {
        vtel_do("phone " + std::to_string(i));
        vtel_do("handset down");
    }
    std::vector<telrec::CCallRow> r;
    const auto end = Clock::now() + 60s;
    // Waits up to 60 s for every call to be logged and none left in progress before decoding the
    // files.
    while (Clock::now() < end) {
        r = b.rows();
        const size_t open = size_t(std::count_if(r.begin(), r.end(), [](const telrec::CCallRow& c) {
            return c.status == telrec::kStatusInProgress;
        }));
        if (r.size() >= before + size_t(b.phones) && open == 0)
            break;
        std::this_thread::sleep_for(100ms);
    }
    // Whole: each MP3 decodes, and to the call's length.
    int whole = 0;
    double shortest = 1e9, longest = 0;
    for (size_t i = before; i < r.size(); ++i) {
        const std::string decoded = b.home + "/decoded.wav";
        // The path is quoted for the shell; a failed decode leaves wav empty, the length 0 and the
        // call not whole.
        const std::string cmd =
            "lame --quiet --decode '" + r[i].recording + "' '" + decoded + "' 2>/dev/null";
        const std::string wav = std::system(cmd.c_str()) == 0 ? support::read_file(decoded) : "";
        uint32_t rate = 0, data = 0;
        uint16_t channels = 0;
        // Offsets in the 44-byte WAV header: channels at 22, sample rate at 24, data size at 40.
        if (wav.size() > 44) {
            std::memcpy(&channels, wav.data() + 22, 2);
            std::memcpy(&rate, wav.data() + 24, 4);
            std::memcpy(&data, wav.data() + 40, 4);
        }
        // Seconds are data bytes / (rate × channels × 2): 960000 bytes at 8000 Hz stereo is 30 s.
        const double len = rate && channels ? double(data) / (rate * channels * 2.0) : 0;
        shortest = std::min(shortest, len);
        longest = std::max(longest, len);
        // Whole means the row is marked recorded and the decoded length is within 0.75 s of the
        // call's.
        whole += r[i].status == telrec::kStatusRecorded && std::abs(len - b.seconds) < 0.75;
    }
    check(r.size() == before + size_t(b.phones), "not every call was logged");
    check(whole == b.phones, "not every recording is whole and as long as its call");
    std::fprintf(
        g_out,
        "%d telephones in calls at once: all recording after %.0f ms; %d of %d "
        "recordings whole (MP3 decoding to %.2f-%.2f s of %.0f s), every call logged: %s\n",
        b.phones, all_ms, whole, b.phones, shortest, longest, b.seconds,
        r.size() == before + size_t(b.phones) ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv)
{
    bench_t b;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            b.seconds = std::max(1.0, std::atof(argv[++i]));
        else if (a == "--phones" && i + 1 < argc)
            b.phones = std::max(2, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--phones N]\n", argv[0]);
            return 2;
        }
    }
    // A write to a closed pipe then fails with an error instead of ending the whole process.
    signal(SIGPIPE, SIG_IGN);
    // Runs first so HOME and XDG_DATA_HOME are in place before the service starts.
    set_up(b);
    // The service's and the library's lines are not figures: to a log.
    std::fflush(stdout);
    // The copy keeps the original standard output for the figures; the flush above keeps buffered
    // text out of the log.
    g_out = fdopen(dup(STDOUT_FILENO), "w");
    const std::string log = b.home + "/log";
    const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // From here fds 1 and 2 go to the log; dup2 does not carry O_CLOEXEC over, so child processes
    // write there too.
    dup2(log_fd, STDOUT_FILENO);
    dup2(log_fd, STDERR_FILENO);
    close(log_fd);
    start(b, "mp3");
    first_sample(b);
    cpu_per_call(b);
    all_at_once(b);
    // Ends the service's run loop; the join waits for it before the home is removed.
    b.stop = true;
    b.thread.join();
    vtel::reset();
    fs::remove_all(b.home);
    std::fprintf(g_out, "%s\n", g_failures ? "FAILED" : "done");
    std::fclose(g_out);
    return g_failures ? 1 : 0;
}
