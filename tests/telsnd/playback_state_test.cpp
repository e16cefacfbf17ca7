// Pause, stop and replace of playbacks and recordings leave no state behind:
// each scenario here works the same in a fresh service and after the others
// ran in the same one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "telsnd_fixture.h"

using namespace telsnd_test;

namespace {

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Plays a long file, pauses it, stops it while paused, and hangs up.
void stop_while_paused(Telsnd& t)
{
    write_file(t.path("long.wav"), make_wav(pattern_pcm(8000 * 6, 2, 11), 8000, 2));
    const size_t stopped_before = occurrences(t.stdout_text(), "play_wav error");
    Client c(t.port());
    const size_t before = file_size(t.path("played.raw"));
    c.send(play_cmd(t.path("long.wav")));
    ASSERT_TRUE(c.wait_for("\"time\":0"));
    ASSERT_TRUE(wait_played(t, before + PERIOD_BYTES));
    c.send(R"({"cmd":"pausewave"})");
    std::this_thread::sleep_for(400ms);
    c.send(R"({"cmd":"exitplay"})");
    ASSERT_TRUE(c.wait_for("\"time\":-1", 3000ms));
    // What the device still held plays out before the next scenario looks.
    ASSERT_TRUE(wait_output(t, "play_wav error", stopped_before + 1));
    wait_played_out(t);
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
    const size_t ok_before = occurrences(t.stdout_text(), "play_wav ok");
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
    ASSERT_TRUE(wait_output(t, "play_wav ok", ok_before + 1));
    wait_played_out(t, "other.raw");
    expect_played_exactly(read_file(t.path("other.raw")).substr(other_before), b_pcm);
}

// No data reaches the device while paused; after the resume the whole file
// has played, once.
void pause_and_resume(Telsnd& t)
{
    const std::string pcm = pattern_pcm(8000 * 3, 2, 14);
    write_file(t.path("p.wav"), make_wav(pcm, 8000, 2));
    const size_t before = file_size(t.path("played.raw"));
    const size_t ok_before = occurrences(t.stdout_text(), "play_wav ok");
    Client c(t.port());
    c.send(play_cmd(t.path("p.wav")));
    ASSERT_EQ(c.next(), R"({"type":1,"msg":"escaptime","time":0})");
    ASSERT_TRUE(wait_played(t, before + PERIOD_BYTES));
    c.send(R"({"cmd":"pausewave"})");
    wait_played_out(t);  // what was handed over before the pause
    const size_t paused_at = file_size(t.path("played.raw"));
    EXPECT_LT(paused_at - before, pcm.size()) << "played to its end while paused";
    std::this_thread::sleep_for(DEVICE_BUFFER);
    EXPECT_EQ(file_size(t.path("played.raw")), paused_at) << "data reached the device while paused";
    c.send(R"({"cmd":"resumewave"})");
    const auto reports = reports_until_end(c, Clock::now());
    ASSERT_FALSE(reports.empty());
    for (size_t i = 0; i + 1 < reports.size(); ++i)
        EXPECT_GE(reports[i].time, 1) << "a second start report";
    EXPECT_EQ(reports.back().time, -1);
    ASSERT_TRUE(wait_output(t, "play_wav ok", ok_before + 1));
    wait_played_out(t);
    expect_played_exactly(t.played().substr(before), pcm);
}

// The data length in the header is the data in the file.
void expect_finished_wav(const std::string& path)
{
    const std::string f = read_file(path);
    ASSERT_GT(f.size(), 44u) << path;
    const uint32_t data = uint32_t(uint8_t(f[40])) | uint32_t(uint8_t(f[41])) << 8 |
                          uint32_t(uint8_t(f[42])) << 16 | uint32_t(uint8_t(f[43])) << 24;
    EXPECT_EQ(data, f.size() - 44) << path;
}

// "exitrecord" and "recordwave" in one write: the second recording waits for
// the first to finish its file, then starts. A "recordwave" while one really
// runs is answered with the error report and changes nothing.
void record_again_at_once(Telsnd& t, const std::string& ext)
{
    write_file(t.path("input.raw"), pattern_pcm(8000 * 4, 2, 7));
    Client c(t.port());
    c.send(record_cmd(t.path("one" + ext)));
    ASSERT_EQ(c.next(), R"({"type":0,"msg":"escaptime","time":0})");
    std::this_thread::sleep_for(600ms);
    c.send(R"({"cmd":"exitrecord"})" + record_cmd(t.path("two" + ext)));
    ASSERT_TRUE(c.wait_for("\"time\":-1", 3000ms));
    ASSERT_EQ(c.next(3000ms), R"({"type":0,"msg":"escaptime","time":0})");
    c.send(record_cmd(t.path("three" + ext)));
    EXPECT_EQ(c.next(), R"({"type":0,"error":"vexcard"})");
    std::this_thread::sleep_for(400ms);
    c.send(R"({"cmd":"exitrecord"})");
    ASSERT_TRUE(c.wait_for("\"time\":-1", 3000ms));
    EXPECT_FALSE(c.next(300ms)) << "a report after the end";
    EXPECT_EQ(file_size(t.path("three" + ext)), 0u);
    if (ext == ".wav") {
        expect_finished_wav(t.path("one.wav"));
        expect_finished_wav(t.path("two.wav"));
    } else {
        EXPECT_GT(file_size(t.path("one" + ext)), 128u);
        EXPECT_GT(file_size(t.path("two" + ext)), 128u);
    }
}

}  // namespace

TEST(TelsndPlaybackState, RecordwaveRightAfterExitrecordStartsTheNextRecording)
{
    Telsnd t;
    record_again_at_once(t, ".wav");
    record_again_at_once(t, ".mp3");
}

TEST(TelsndPlaybackState, ReplacingAfterAStopWhilePausedPlaysTheNewFileWhole)
{
    Telsnd t;
    stop_while_paused(t);
    replace_playing(t);
}

// A FIFO as file name blocked the playback thread in open(); the playback
// that replaced it came back when the FIFO was fed later, and reported.
TEST(TelsndPlaybackState, FilesThatAreNotRegularFailTheStartAndNeverComeBack)
{
    Telsnd t;
    t.expect_error("cannot open file");
    t.expect_error("cannot create file");
    t.expect_error("Error open [");
    t.expect_error("Error open: [");  // the recording side's text
    const std::string pcm = pattern_pcm(8000 * 2, 2);
    write_file(t.path("a.wav"), make_wav(pcm, 8000, 2));
    const std::string fifo = t.path("fifo.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Client c(t.port());
    for (const std::string& name : {fifo, t.dir(), std::string("/dev/zero")}) {
        SCOPED_TRACE(name);
        c.send(play_cmd(name));
        EXPECT_EQ(c.next(1500ms), R"({"type":1,"error":"vexcard"})");
    }
    const auto t0 = Clock::now();
    c.send(play_cmd(t.path("a.wav")));
    EXPECT_EQ(c.next(), R"({"type":1,"msg":"escaptime","time":0})");
    EXPECT_LT(ms_since(t0), 1500) << "waited for a playback that never started";
    // Fed now, the FIFO must not bring anything back to life.
    const int w = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(w, 0);
    const std::string other = make_wav(pattern_pcm(4000, 2, 3), 8000, 2);
    EXPECT_EQ(write(w, other.data(), other.size()), ssize_t(other.size()));
    const auto reports = reports_until_end(c, t0);
    close(w);
    ASSERT_FALSE(reports.empty());
    for (size_t i = 0; i + 1 < reports.size(); ++i)
        EXPECT_GE(reports[i].time, 1) << "a report of another playback";
    EXPECT_GE(reports.back().at_ms, 1400) << "ended before its time";
    ASSERT_TRUE(wait_output(t, "play_wav ok"));
    wait_played_out(t);
    expect_played_exactly(t.played(), pcm);

    // Recording: what is not a regular file is neither opened nor removed.
    c.send(record_cmd(fifo));
    EXPECT_EQ(c.next(1500ms), R"({"type":0,"error":"vexcard"})");
    struct stat st {};
    EXPECT_TRUE(stat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    c.send(record_cmd(t.path("rec.wav")));
    EXPECT_EQ(c.next(), R"({"type":0,"msg":"escaptime","time":0})");
    c.send(R"({"cmd":"exitrecord"})");
    EXPECT_TRUE(c.wait_for("\"time\":-1"));
}

// The faults of a stop while paused showed only in what came after it in the
// same process: every scenario again, one after another, in one service.
TEST(TelsndPlaybackState, ScenariosOneAfterAnotherInOneProcess)
{
    Telsnd t;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        stop_while_paused(t);
        pause_and_resume(t);
        replace_playing(t);
        record_again_at_once(t, ".wav");
        stop_while_paused(t);
        record_again_at_once(t, ".mp3");
        replace_playing(t);
        if (HasFatalFailure())
            return;
    }
}
