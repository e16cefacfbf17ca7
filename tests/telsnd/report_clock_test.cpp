// Elapsed seconds in the progress reports count on the monotonic clock: a
// step of the system clock during a playback or recording changes nothing.
#include <cstdlib>
#include <thread>

#include "telsnd_fixture.h"

using namespace telsnd_test;

namespace {

// telsnd whose wall clock steps back by_s seconds at_ms after it started.
std::vector<std::string> clock_step_env(long at_ms, long by_s)
{
    const char* asan = getenv("ASAN_OPTIONS");
    return {"LD_PRELOAD=" CLOCKSTEP_LIB, "CLOCKSTEP_AT_MS=" + std::to_string(at_ms),
            "CLOCKSTEP_BY_S=" + std::to_string(by_s),
            // The preloaded library comes before the sanitizer's runtime.
            std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
}

// Reports of one pass: 0 first, -1 only last, whole seconds in between that
// never go back and keep up with the time actually spent.
void expect_steady_pass(const std::vector<Report>& reports)
{
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front().time, 0);
    EXPECT_EQ(reports.back().time, -1);
    long last = 0;
    for (size_t i = 1; i + 1 < reports.size(); ++i) {
        EXPECT_GE(reports[i].time, last) << "report " << i;
        EXPECT_LE(reports[i].time * 1000, reports[i].at_ms) << "ahead of the time spent";
        last = reports[i].time;
    }
    EXPECT_GE(last, 2);
}

}  // namespace

TEST(TelsndReportClock, BackwardStepOfTheSystemClockDoesNotDisturbTheReports)
{
    Telsnd t({}, clock_step_env(1500, 3));
    const std::string pcm = pattern_pcm(8000 * 4, 2);
    write_file(t.path("a.wav"), make_wav(pcm, 8000, 2));
    write_file(t.path("input.raw"), pattern_pcm(8000 * 4, 2, 5));
    Client c(t.port());
    auto t0 = Clock::now();
    c.send(play_cmd(t.path("a.wav")));
    expect_steady_pass(reports_until_end(c, t0));

    // The clock has stepped by now; a recording counts from its own start.
    t0 = Clock::now();
    c.send(record_cmd(t.path("rec.wav")));
    std::vector<Report> reports;
    while (ms_since(t0) < 3300)
        if (auto msg = c.next(100ms))
            if (auto v = json_int(*msg, "time"))
                reports.push_back({*v, ms_since(t0)});
    c.send(R"({"cmd":"exitrecord"})");
    for (auto r : reports_until_end(c, t0))
        reports.push_back(r);
    expect_steady_pass(reports);
}
