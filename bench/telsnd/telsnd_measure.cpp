// Measures telsnd on the virtual sound card (tools/vsnd):
//   - CPU time for a WAV playback (8000 Hz stereo), against aplay playing the
//     same file to the same device in the same run;
//   - latency from "exitplay" to the time -1 report while playing;
//   - peak memory while playing and recording at once.
// Usage: telsnd_measure [--seconds N] (default 60: the length of the file).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "telsnd_client.h"
#include "wav.h"

// Declared here so that child_env can copy the benchmark's own environment into each child it
// starts.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string g_dir;

using support::read_file;
using support::write_file;

std::string make_wav(double seconds)
{
    // Stereo 16-bit at 8000 Hz is 4 bytes per frame, so 60 s gives 480000 frames and a
    // 1920000-byte buffer; the loop writes frames * 2 samples, little-endian, low byte first.
    const uint32_t frames = uint32_t(seconds * 8000);
    std::string pcm(size_t(frames) * 4, '\0');
    for (uint32_t i = 0; i < frames * 2; ++i) {
        // Sawtooth from -10000 to 9999: for i = 300, 11100 % 20000 - 10000 = 1100; for i = 0 the
        // unsigned subtraction wraps, and the cast to int16_t yields -10000.
        const int16_t v = int16_t((i * 37) % 20000 - 10000);
        pcm[2 * i] = char(v & 0xff);
        pcm[2 * i + 1] = char((v >> 8) & 0xff);
    }
    return support::make_wav(pcm, 8000, 2);
}

// Every variable except HOME is kept, and HOME is set to g_dir; the returned pointers point into
// store, so store must outlive them and must not grow afterwards.
std::vector<char*> child_env(std::vector<std::string>& store)
{
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "HOME=", 5))
            store.emplace_back(*e);
    store.push_back("HOME=" + g_dir);
    std::vector<char*> envp;
    for (auto& s : store)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    return envp;
}

// Standard output truncates the log file and standard error appends to it, so both streams end up
// in one file; returns -1 when posix_spawnp, which searches PATH, fails.
pid_t spawn(std::vector<std::string> args, const std::string& out)
{
    std::vector<std::string> store;
    auto envp = child_env(store);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// User plus system time of a reaped child, for example 1 s 600000 us user and 0 s 500000 us system
// gives 2.1 s.
double cpu_seconds(const rusage& ru)
{
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One telsnd process and a client connected to its command port; stop reaps it and returns the CPU
// time it used over its whole life.
struct Service {
    pid_t pid = -1;
    int port = 0;
    support::CTelsndClient client;

    bool start()
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            // The port falls between 40000 and 59999 and changes with each attempt: for pid 1000,
            // attempt 0 gives 53000 and attempt 1 gives 40919.
            port = 40000 + int((getpid() * 13L + attempt * 7919L) % 20000);
            pid = spawn({TELSND_PATH, std::to_string(port)}, g_dir + "/telsnd.log");
            // Each attempt waits up to 100 x 20 ms = 2 s for a connection; if the child exits in
            // that time, the next port is tried.
            for (int i = 0; i < 100; ++i) {
                int status;
                if (waitpid(pid, &status, WNOHANG) == pid)
                    break;  // port taken: next one
                if (client.connect(port))
                    return true;
                std::this_thread::sleep_for(20ms);
            }
        }
        return false;
    }
    void send(const std::string& s) { client.send(s); }
    // Waits for a message containing needle; false on timeout.
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout)
    {
        return client.wait_for(needle, timeout).has_value();
    }
    // Returns the number after a /proc status line that starts with field (rfind at 0 tests for a
    // prefix); atol stops at " kB"; returns -1 if there is no such line.
    long status_kb(const char* field) const
    {
        std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(field, 0) == 0)
                return atol(line.c_str() + strlen(field));
        return -1;
    }
    // SIGKILL ends the service however far it has got, and wait4 reaps it and fills in its
    // resource usage.
    rusage stop()
    {
        rusage ru{};
        client.close();
        kill(pid, SIGKILL);
        int status;
        wait4(pid, &status, 0, &ru);
        return ru;
    }
};

std::string play_cmd(const std::string& file)
{
    return support::play_cmd(file);
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 60;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
            return 2;
        }
    }
    // Part 3 reads memory 2.5 s after starting the file, and a file of at least 3 s is still
    // playing at that point.
    if (seconds < 3) {
        fprintf(stderr, "--seconds must be at least 3\n");
        return 2;
    }
    char tmpl[] = "/tmp/telsnd_measure.XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    g_dir = tmpl;
    // Defines a vsnd PCM named vphone that writes playback to played.raw and reads capture from
    // input.raw.
    write_file(g_dir + "/.asoundrc", "pcm_type.vsnd { lib \"" VSND_PLUGIN "\" }\n"
                                     "pcm.vphone { type vsnd playback_file \"" +
                                         g_dir + "/played.raw\" capture_file \"" + g_dir +
                                         "/input.raw\" }\n");
    const std::string wav = g_dir + "/play.wav";
    write_file(wav, make_wav(seconds));
    // The first 44 bytes, the size of a plain WAV header, are dropped so that the capture file
    // holds only samples.
    write_file(g_dir + "/input.raw", make_wav(seconds).substr(44));
    printf("file: %.0f s of 8000 Hz 16-bit stereo WAV on the virtual card\n", seconds);

    // 1. CPU time of one whole playback: telsnd, then aplay.
    Service s;
    if (!s.start()) {
        fprintf(stderr, "telsnd did not start\n");
        return 1;
    }
    const auto t0 = Clock::now();
    s.send(play_cmd(wav));
    // The timeout is the file's length plus 10 s; a missing end report is printed, and the run
    // still goes on.
    if (!s.wait_for("\"time\":-1", std::chrono::milliseconds(long(seconds * 1000) + 10000)))
        fprintf(stderr, "no end report\n");
    // The pause before stop lets the end of the playback count towards telsnd's CPU time.
    std::this_thread::sleep_for(800ms);  // drain
    const double telsnd_wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double telsnd_cpu = cpu_seconds(s.stop());

    const auto a0 = Clock::now();
    pid_t ap = spawn({"aplay", "-q", "-D", "vphone", wav}, g_dir + "/aplay.log");
    rusage aru{};
    int status = 0;
    wait4(ap, &status, 0, &aru);
    const double aplay_wall = std::chrono::duration<double>(Clock::now() - a0).count();
    const double aplay_cpu = cpu_seconds(aru);
    // When aplay's CPU time is 0, the ratio is printed as 0 so that it never divides by zero.
    printf("cpu  telsnd %.3f s (wall %.1f s), aplay %.3f s (wall %.1f s), ratio %.2f (target <= "
           "1.2)\n",
           telsnd_cpu, telsnd_wall, aplay_cpu, aplay_wall,
           aplay_cpu > 0 ? telsnd_cpu / aplay_cpu : 0.0);

    // 2. exitplay -> time -1 while playing, at several points of a period.
    Service l;
    if (!l.start())
        return 1;
    std::vector<double> lat;
    for (int i = 0; i < 8; ++i) {
        l.send(play_cmd(wav));
        l.wait_for("\"time\":0", 5s);
        // The pause after the time 0 report grows from 900 to 1159 ms over the eight rounds, so
        // each stop comes at a different point in the playback.
        std::this_thread::sleep_for(std::chrono::milliseconds(900 + 37 * i));
        const auto e0 = Clock::now();
        l.send(R"({"cmd":"exitplay"})");
        // A round with no end report within 5 s is left out of the figures.
        if (l.wait_for("\"time\":-1", 5s))
            lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - e0).count());
    }
    std::sort(lat.begin(), lat.end());
    // With eight stops the median is lat[4], the upper of the two middle values.
    if (!lat.empty())
        printf("exitplay -> time -1: min %.1f ms, median %.1f ms, max %.1f ms over %zu stops "
               "(target < 200 ms)\n",
               lat.front(), lat[lat.size() / 2], lat.back(), lat.size());
    l.stop();

    // 3. Peak memory with a playback and a recording running at once.
    Service m;
    if (!m.start())
        return 1;
    // The peak before any command serves as the baseline for the peak measured under load.
    const long idle_hwm = m.status_kb("VmHWM:");
    m.send(R"({"cmd":"recordwave","filename":")" + g_dir + R"(/rec.wav","device":"vphone"})");
    m.send(play_cmd(wav));
    std::this_thread::sleep_for(2500ms);
    const long rss = m.status_kb("VmRSS:");
    const long hwm = m.status_kb("VmHWM:");
    // Both stops go out in one send as two JSON objects placed one after the other.
    m.send(R"({"cmd":"exitplay"}{"cmd":"exitrecord"})");
    std::this_thread::sleep_for(800ms);
    printf("memory  idle peak %ld kB; playing and recording: resident %ld kB, peak %ld kB\n",
           idle_hwm, rss, hwm);
    m.stop();

    std::filesystem::remove_all(g_dir);
    return 0;
}
