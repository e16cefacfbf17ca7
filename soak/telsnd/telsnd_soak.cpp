// Soak of telsnd against the virtual sound card: play/stop/pause/resume/
// replace cycles and record/stop cycles, WAV and MP3 alternating, over 50
// connections opened and closed in turn. Every recording must be a valid file
// of the length recorded (a WAV header that states its data; an MP3 that
// decodes whole); the service's descriptors and threads must be the same at
// the end as at the sample cycle (10). Figures (resident memory too) go to
// standard error.
//
// Usage: telsnd_soak [--cycles N] [--quick]  (N play and N record cycles;
//        --quick: 20 of each over 4 connections, sample at 5)
// Built on the audio tests' fixture: each check that fails is a test failure.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "mp3/mp3_test_util.h"
#include "telsnd_fixture.h"

using namespace telsnd_test;

namespace {

int g_cycles = 1000;
int g_connections = 50;
int g_sample = 10;

struct usage_t {
    int fds = 0, threads = 0;
    long rss_kb = 0;
};

usage_t usage(const Telsnd& t)
{
    usage_t u{0, t.threads(), t.rss_kb()};
    if (DIR* d = opendir(("/proc/" + std::to_string(t.pid()) + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            u.fds += e->d_name[0] != '.';
        closedir(d);
    }
    return u;
}

void print_usage(const char* when, const usage_t& u)
{
    fprintf(stderr, "%s: %d fds, %d threads, %ld kB resident\n", when, u.fds, u.threads, u.rss_kb);
}

// The report that ends a pass of this type (0 recording, 1 playback).
bool wait_report(Client& c, int type, int time, std::chrono::milliseconds timeout = 8000ms)
{
    const std::string want = "{\"type\":" + std::to_string(type) +
                             ",\"msg\":\"escaptime\",\"time\":" + std::to_string(time) + "}";
    const auto msg = c.wait_for(want, timeout);
    return msg && *msg == want;
}

// A start is ignored while the previous thread is still finishing: ask again.
bool start(Client& c, const std::string& cmd, int type)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        c.send(cmd);
        if (wait_report(c, type, 0, 500ms))
            return true;
    }
    return false;
}

long g_play_ops = 0, g_recordings = 0, g_recorded_bytes = 0;

// One playback cycle; its kind goes round stop, pause-resume-stop, replace
// and play to the end.
void play_cycle(Client& c, Telsnd& t, int cycle)
{
    const std::string file = t.path(cycle % 2 ? "a.mp3" : "a.wav");
    ASSERT_TRUE(start(c, play_cmd(file), 1)) << "cycle " << cycle << ": playback did not start";
    switch (cycle % 4) {
    case 0: c.send(R"({"cmd":"exitplay"})"); break;
    case 1:
        c.send(R"({"cmd":"pausewave"})");
        std::this_thread::sleep_for(20ms);
        c.send(R"({"cmd":"resumewave"})");
        c.send(R"({"cmd":"exitplay"})");
        break;
    case 2:
        c.send(play_cmd(t.path(cycle % 8 < 4 ? "a.mp3" : "a.wav")));  // replaces it
        ASSERT_TRUE(wait_report(c, 1, -1)) << "cycle " << cycle << ": replaced playback";
        ASSERT_TRUE(wait_report(c, 1, 0)) << "cycle " << cycle << ": replacing playback";
        c.send(R"({"cmd":"exitplay"})");
        break;
    default: break;  // plays to its end (0.3 s)
    }
    ASSERT_TRUE(wait_report(c, 1, -1)) << "cycle " << cycle << ": playback did not end";
    ++g_play_ops;
}

void record_cycle(Client& c, Telsnd& t, int cycle)
{
    const bool mp3 = cycle % 2;
    const std::string file = t.path(mp3 ? "rec.mp3" : "rec.wav");
    const auto t0 = Clock::now();
    ASSERT_TRUE(start(c, record_cmd(file), 0)) << "cycle " << cycle << ": recording did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(130 + 40 * (cycle % 4)));
    c.send(R"({"cmd":"exitrecord"})");
    ASSERT_TRUE(wait_report(c, 0, -1)) << "cycle " << cycle << ": recording did not end";
    // At most what the time from the command to the end report can hold,
    // plus a period still in the device.
    const size_t most = size_t(ms_since(t0)) * 32 + 8000;
    const std::string rec = read_file(file);
    size_t pcm_bytes = 0;
    if (mp3) {
        const std::string wav = mp3_test::lame_decode(file);
        ASSERT_GT(wav.size(), 44u) << "cycle " << cycle << ": the MP3 does not decode";
        pcm_bytes = wav.size() - 44;
        // The decoder adds the encoder's delay and padding: up to two frames.
        EXPECT_LE(pcm_bytes, most + 2 * 1152 * 4) << "cycle " << cycle;
    } else {
        expect_recording_header(rec);
        pcm_bytes = rec.size() - 44;
        EXPECT_EQ(pcm_bytes % 4000, 0u) << "cycle " << cycle << ": not whole periods";
        EXPECT_LE(pcm_bytes, most) << "cycle " << cycle;
    }
    EXPECT_GE(pcm_bytes, 4000u) << "cycle " << cycle << ": less than one period";
    g_recorded_bytes += long(pcm_bytes);
    ++g_recordings;
}

TEST(TelsndSoak, PlayAndRecordCyclesOverManyConnections)
{
    Telsnd t;
    write_file(t.path("a.wav"), make_wav(pattern_pcm(2400, 2), 8000, 2));  // 0.3 s
    rename(mp3_test::make_mp3(t.dir(), "a.mp3", mp3_test::sine_pcm(2400, 2, 8000), 8000, 2).c_str(),
           t.path("a.mp3").c_str());
    write_file(t.path("input.raw"), pattern_pcm(8000 * 2, 2, 11));
    const int per_connection = (g_cycles + g_connections - 1) / g_connections;
    usage_t at_sample{}, at_end{};
    int connections = 0;
    const auto t0 = Clock::now();
    for (int cycle = 1; cycle <= g_cycles && !HasFailure();) {
        Client c(t.port());
        ++connections;
        for (int i = 0; i < per_connection && cycle <= g_cycles && !HasFailure(); ++i, ++cycle) {
            play_cycle(c, t, cycle);
            record_cycle(c, t, cycle);
            // Both with one connection open; the last threads finish first.
            if (cycle == g_sample || cycle == g_cycles) {
                std::this_thread::sleep_for(300ms);
                (cycle == g_sample ? at_sample : at_end) = usage(t);
            }
        }
    }
    fprintf(stderr,
            "telsnd soak: %d cycles over %d connections in %.1f s: %ld playbacks, %ld recordings "
            "(%ld bytes of audio)\n",
            g_cycles, connections, double(ms_since(t0)) / 1000, g_play_ops, g_recordings,
            g_recorded_bytes);
    print_usage(("at cycle " + std::to_string(g_sample)).c_str(), at_sample);
    print_usage(("at cycle " + std::to_string(g_cycles)).c_str(), at_end);
    EXPECT_TRUE(t.alive());
    EXPECT_EQ(at_end.fds, at_sample.fds) << "descriptors grew";
    EXPECT_EQ(at_end.threads, at_sample.threads) << "threads grew";
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            g_cycles = 20;
            g_connections = 4;
            g_sample = 5;
        } else if (a == "--cycles" && i + 1 < argc) {
            g_cycles = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--cycles N] [--quick]\n", argv[0]);
            return 2;
        }
    }
    if (g_sample > g_cycles)
        g_sample = g_cycles;
    return RUN_ALL_TESTS();
}
