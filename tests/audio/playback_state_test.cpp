// Pause, stop and replace leave no state behind: each scenario here works
// the same in a fresh service and after the others ran in the same one.
#include <algorithm>
#include <thread>

#include "telsnd_fixture.h"

using namespace telsnd_test;

namespace {

// Plays a long file, pauses it, stops it while paused, and hangs up.
void stop_while_paused(Telsnd& t)
{
    write_file(t.path("long.wav"), make_wav(pattern_pcm(8000 * 6, 2, 11), 8000, 2));
    Client c(t.port());
    c.send(play_cmd(t.path("long.wav")));
    ASSERT_TRUE(c.wait_for("\"time\":0"));
    std::this_thread::sleep_for(600ms);
    c.send(R"({"cmd":"pausewave"})");
    std::this_thread::sleep_for(400ms);
    c.send(R"({"cmd":"exitplay"})");
    ASSERT_TRUE(c.wait_for("\"time\":-1", 3000ms));
}

// 0.8 s into A (on vphone), "playwave" replaces it with B (on vother): A
// ends with -1 before B starts with 0, one start report each, and B plays
// whole.
void replace_playing(Telsnd& t)
{
    const std::string b_pcm = pattern_pcm(12000, 2, 13);  // 1.5 s
    write_file(t.path("a.wav"), make_wav(pattern_pcm(8000 * 6, 2, 12), 8000, 2));
    write_file(t.path("b.wav"), make_wav(b_pcm, 8000, 2));
    const size_t other_before = file_size(t.path("other.raw"));
    Client c(t.port());
    c.send(play_cmd(t.path("a.wav")));
    ASSERT_EQ(c.next(), R"({"type":1,"msg":"escaptime","time":0})");
    std::this_thread::sleep_for(800ms);
    const auto t0 = Clock::now();
    c.send(play_cmd(t.path("b.wav"), "once", "vother"));
    // A's running reports, A's -1, B's 0, B's running reports, B's -1.
    std::vector<long> times;
    long b_start_ms = -1, b_end_ms = -1;
    while (b_end_ms < 0) {
        const auto msg = c.next(6000ms);
        ASSERT_TRUE(msg) << "reports stopped";
        const auto v = json_int(*msg, "time");
        ASSERT_TRUE(v) << *msg;
        times.push_back(*v);
        if (*v == 0 && b_start_ms < 0)
            b_start_ms = ms_since(t0);
        if (*v == -1 && std::count(times.begin(), times.end(), -1) == 2)
            b_end_ms = ms_since(t0);
    }
    const auto a_end = std::find(times.begin(), times.end(), -1);
    EXPECT_TRUE(std::all_of(times.begin(), a_end, [](long v) { return v >= 1; }))
        << "A: a second start report, or B's before A's end";
    ASSERT_TRUE(a_end + 1 < times.end());
    EXPECT_EQ(a_end[1], 0) << "B did not start with one start report";
    EXPECT_TRUE(std::all_of(a_end + 2, times.end() - 1, [](long v) { return v >= 1; }))
        << "B: a second start report";
    // B's 1.5 s, less the half second buffered ahead of its end.
    EXPECT_GE(b_end_ms - b_start_ms, 900) << "B ended early";
    ASSERT_TRUE(wait_output(t, "play_wav ok"));
    wait_played_out(t, "other.raw");
    expect_played_exactly(read_file(t.path("other.raw")).substr(other_before), b_pcm);
}

}  // namespace

TEST(TelsndPlaybackState, ReplacingAfterAStopWhilePausedPlaysTheNewFileWhole)
{
    Telsnd t;
    stop_while_paused(t);
    replace_playing(t);
}
