// telsnd over TCP against the virtual sound card.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "mp3/mp3_test_util.h"
#include "telsnd_fixture.h"

using namespace telsnd_test;

TEST(TelsndService, ListRepliesWithoutSoundCards)
{
    Telsnd t;
    Client c(t.port());
    c.send(R"({"cmd":"get_snd_play"})");
    EXPECT_EQ(c.next(), R"({"playlist":[]})");
    // Two commands in one read: both answered, in order.
    c.send(R"({"cmd":"get_snd_record"}{"cmd":"get_snd_all"})");
    EXPECT_EQ(c.next(), R"({"recordlist":[]})");
    EXPECT_EQ(c.next(), R"({"cmd":"get_snd_all","data":[{"recordlist":[]},{"playlist":[]}]})");
}

TEST(TelsndService, CommandsSplitAcrossReadsAndUnrecognisedOnesIgnored)
{
    Telsnd t;
    Client c(t.port());
    c.send(R"({"cmd":"get_sn)");
    EXPECT_FALSE(c.next(300ms));
    c.send(R"(d_play"}{"cmd":"get_snd_rec)");  // ends one command, starts the next
    EXPECT_EQ(c.next(), R"({"playlist":[]})");
    EXPECT_FALSE(c.next(300ms));
    c.send(R"(ord"})");
    EXPECT_EQ(c.next(), R"({"recordlist":[]})");
    EXPECT_NE(t.stdout_text().find("socket read continue"), std::string::npos);

    // An unknown command gets no reply; standard JSON (a blank after the
    // colon, as JSON libraries write it) is understood.
    c.send(R"({"cmd": "get_snd_play"}{"cmd":"nothing"}{"cmd":"get_snd_record"})");
    EXPECT_EQ(c.next(), R"({"playlist":[]})");
    EXPECT_EQ(c.next(), R"({"recordlist":[]})");
}

TEST(TelsndService, PlaysWavSamplesWithProgressAtRealTimePace)
{
    Telsnd t;
    const std::string pcm = pattern_pcm(8000 * 2 + 500, 2);  // short last period
    write_file(t.path("a.wav"), make_wav(pcm, 8000, 2));
    Client c(t.port());
    const auto t0 = Clock::now();
    c.send(play_cmd(t.path("a.wav")));
    const auto reports = reports_until_end(c, t0);
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front().time, 0);
    EXPECT_EQ(
        std::count_if(reports.begin(), reports.end(), [](const Report& r) { return r.time == 0; }),
        1)
        << "the start is reported once";
    EXPECT_EQ(reports.back().time, -1);
    long last = 0;
    for (size_t i = 0; i + 1 < reports.size(); ++i) {
        EXPECT_GE(reports[i].time, last);
        EXPECT_LE(reports[i].time, last + 1);
        // Elapsed seconds are whole seconds since a start within the first second.
        EXPECT_GE(reports[i].at_ms, (reports[i].time - 1) * 1000 - 100);
        last = reports[i].time;
    }
    EXPECT_GE(last, 1);
    std::vector<long> times;
    for (const auto& r : reports)
        times.push_back(r.time);
    expect_each_second_once(times);
    // 2.06 s of sound with at most half a second buffered ahead.
    EXPECT_GE(reports.back().at_ms, 1400);
    EXPECT_LT(reports.back().at_ms, 6000);
    ASSERT_TRUE(wait_output(t, "play_wav ok"));
    wait_played_out(t);
    expect_played_exactly(t.played(), pcm);
}

TEST(TelsndService, PlaysOtherRatesWidthsAndChannelCounts)
{
    Telsnd t;
    t.expect_error("cannot play file");
    t.expect_error("cannot configure device");
    t.expect_error("Error snd_pcm_hw_params_set_format");  // the 24-bit case
    t.expect_error("Error set_snd_pcm_params");
    Client c(t.port());
    const struct {
        uint32_t rate;
        int channels, bits;
        bool plays;
    } cases[] = {
        {44100, 2, 16, true}, {44100, 1, 16, true}, {8000, 1, 8, true},
        {22050, 2, 8, true},  {8000, 2, 24, false},  // refused by the device set-up: error report
    };
    size_t offset = 0;  // the virtual card appends every playback
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.rate) + " Hz, " + std::to_string(k.channels) + " ch, " +
                     std::to_string(k.bits) + " bits");
        const size_t frame = size_t(k.channels * k.bits / 8);
        std::string pcm = pattern_pcm(k.rate / 2 * frame / 2 + 1, 1).substr(0, k.rate / 2 * frame);
        write_file(t.path("f.wav"), make_wav(pcm, k.rate, k.channels, k.bits));
        c.send(play_cmd(t.path("f.wav")));
        if (!k.plays) {
            EXPECT_EQ(c.wait_for("error"), R"({"type":1,"error":"vexcard"})");
            continue;
        }
        ASSERT_TRUE(c.wait_for("\"time\":-1"));
        ASSERT_TRUE(wait_output(t, "play_wav ok", int(&k - cases) + 1));
        wait_played_out(t);
        const std::string played = t.played().substr(offset);
        offset += played.size();
        const size_t period = k.rate / 8 * frame + frame;
        ASSERT_GE(played.size(), pcm.size());
        EXPECT_LE(played.size(), pcm.size() + period);
        EXPECT_TRUE(played.compare(0, pcm.size(), pcm) == 0);
        const char silence = k.bits == 8 ? char(0x80) : '\0';
        EXPECT_EQ(played.find_first_not_of(silence, pcm.size()), std::string::npos);
    }
}

TEST(TelsndService, PauseStopsTheDataAndResumeLosesNothing)
{
    Telsnd t;
    const std::string pcm = pattern_pcm(8000 * 3, 2);
    write_file(t.path("a.wav"), make_wav(pcm, 8000, 2));
    Client c(t.port());
    c.send(play_cmd(t.path("a.wav")));
    ASSERT_TRUE(c.wait_for("\"time\":0"));
    ASSERT_TRUE(wait_played(t, PERIOD_BYTES));
    c.send(R"({"cmd":"pausewave"})");
    wait_played_out(t);  // what was handed over before the pause
    const size_t paused_at = file_size(t.path("played.raw"));
    std::this_thread::sleep_for(DEVICE_BUFFER);
    EXPECT_EQ(file_size(t.path("played.raw")), paused_at) << "data reached the device while paused";
    EXPECT_LT(paused_at, pcm.size());
    c.send(R"({"cmd":"resumewave"})");
    ASSERT_TRUE(c.wait_for("\"time\":-1", 8000ms));
    ASSERT_TRUE(wait_output(t, "play_wav ok"));
    wait_played_out(t);
    expect_played_exactly(t.played(), pcm);
}

TEST(TelsndService, ExitplayStopsWhilePlayingAndWhilePaused)
{
    Telsnd t;
    const std::string pcm = pattern_pcm(8000 * 4, 2);
    write_file(t.path("a.wav"), make_wav(pcm, 8000, 2));
    Client c(t.port());
    for (bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "playing");
        const size_t before = file_size(t.path("played.raw"));
        c.send(play_cmd(t.path("a.wav")));
        ASSERT_TRUE(c.wait_for("\"time\":0"));
        ASSERT_TRUE(wait_played(t, before + PERIOD_BYTES));
        if (paused) {
            c.send(R"({"cmd":"pausewave"})");
            std::this_thread::sleep_for(300ms);
        }
        const auto t0 = Clock::now();
        c.send(R"({"cmd":"exitplay"})");
        ASSERT_TRUE(c.wait_for("\"time\":-1", 3000ms));
        EXPECT_LT(ms_since(t0), 1500);
    }
    ASSERT_TRUE(wait_output(t, "play_wav error", 2));
    EXPECT_LT(t.played().size(), pcm.size());
}

TEST(TelsndService, RepeatPlaysAgainAfterTwoSecondsWithNewStartReport)
{
    Telsnd t;
    const std::string pcm = pattern_pcm(8000, 2);  // one second, whole periods
    write_file(t.path("a.wav"), make_wav(pcm, 8000, 2));
    Client c(t.port());
    const auto t0 = Clock::now();
    c.send(play_cmd(t.path("a.wav"), "repeat"));
    // Up to the start report of the second pass.
    std::vector<Report> reports;
    while (ms_since(t0) < 6000 && (reports.size() < 2 || reports.back().time != 0)) {
        if (auto msg = c.next(200ms))
            if (auto v = json_int(*msg, "time"))
                reports.push_back({*v, ms_since(t0)});
    }
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front().time, 0);
    for (const auto& r : reports)
        EXPECT_NE(r.time, -1) << "a repeating playback ended";
    ASSERT_EQ(reports.back().time, 0) << "no new start report";
    EXPECT_GE(reports.back().at_ms, 2000) << "started again before the gap was over";
    ASSERT_TRUE(wait_played(t, pcm.size() + PERIOD_BYTES)) << "the second pass did not play";
    c.send(R"({"cmd":"exitplay"})");
    ASSERT_TRUE(c.wait_for("\"time\":-1", 3000ms));
    ASSERT_TRUE(wait_output(t, "play_wav error"));
    const std::string played = t.played();
    ASSERT_GT(played.size(), pcm.size());
    EXPECT_TRUE(played.compare(0, pcm.size(), pcm) == 0);
    const size_t again = std::min(played.size() - pcm.size(), pcm.size());
    EXPECT_TRUE(played.compare(pcm.size(), again, pcm, 0, again) == 0)
        << "second pass is not the same samples";
}

TEST(TelsndService, MissingFileReportsErrorAndNextPlaywaveStartsAtOnce)
{
    Telsnd t;
    t.expect_error("cannot open file");
    t.expect_error("cannot play file");
    t.expect_error("Error open [");
    t.expect_error("Error WAV_Parse [");
    write_file(t.path("a.wav"), make_wav(pattern_pcm(4000, 2), 8000, 2));
    Client c(t.port());
    c.send(play_cmd(t.path("missing.wav")));
    EXPECT_EQ(c.next(), R"({"type":1,"error":"vexcard"})");
    const auto t0 = Clock::now();
    c.send(play_cmd(t.path("a.wav")));
    ASSERT_TRUE(c.wait_for("\"time\":0"));
    EXPECT_LT(ms_since(t0), 1500) << "waited for a playback that had already failed";
    ASSERT_TRUE(c.wait_for("\"time\":-1"));
    // Refused layouts end the same way.
    write_file(t.path("bad.wav"), "RIFX" + make_wav(pattern_pcm(100, 2), 8000, 2).substr(4));
    c.send(play_cmd(t.path("bad.wav")));
    EXPECT_EQ(c.wait_for("error"), R"({"type":1,"error":"vexcard"})");
}

TEST(TelsndService, RecordsKnownInputIntoExactWav)
{
    Telsnd t;
    const std::string input = pattern_pcm(10000, 2, 7);  // 1.25 s, then silence
    write_file(t.path("input.raw"), input);
    Client c(t.port());
    c.send(record_cmd(t.path("rec.wav")));
    ASSERT_EQ(c.next(), R"({"type":0,"msg":"escaptime","time":0})");
    std::this_thread::sleep_for(1800ms);
    c.send(R"({"cmd":"exitrecord"})");
    ASSERT_TRUE(c.wait_for("\"time\":-1", 3000ms));
    ASSERT_TRUE(wait_output(t, "release_record_wav ok"));
    const std::string file = read_file(t.path("rec.wav"));
    expect_recording_header(file);
    const std::string data = file.substr(44);
    EXPECT_EQ(data.size() % PERIOD_BYTES, 0u);
    ASSERT_GE(data.size(), input.size()) << "less than the time recorded";
    EXPECT_LE(data.size(), 3 * 32000u);
    EXPECT_TRUE(data.compare(0, input.size(), input) == 0)
        << "recorded samples differ from the input";
    EXPECT_EQ(data.find_first_not_of('\0', input.size()), std::string::npos);
}

TEST(TelsndService, RecordingIntoMissingFolderReportsErrorThenRecordsNormally)
{
    Telsnd t;
    t.expect_error("cannot create file");
    t.expect_error("Error open: [");
    Client c(t.port());
    c.send(record_cmd(t.path("no/such/dir/rec.wav")));
    EXPECT_EQ(c.next(), R"({"type":0,"error":"vexcard"})");
    c.send(record_cmd(t.path("rec.wav")));
    EXPECT_EQ(c.next(), R"({"type":0,"msg":"escaptime","time":0})");
    // A second recordwave while recording starts nothing.
    c.send(record_cmd(t.path("other.wav")));
    std::this_thread::sleep_for(400ms);
    c.send(R"({"cmd":"exitrecord"})");
    ASSERT_TRUE(c.wait_for("\"time\":-1"));
    ASSERT_TRUE(wait_output(t, "release_record_wav ok"));
    EXPECT_EQ(file_size(t.path("other.wav")), 0u);
    expect_recording_header(read_file(t.path("rec.wav")));
}

TEST(TelsndService, SetvolumeRunsAmixerWithPlainArguments)
{
    Telsnd t;
    Client c(t.port());
    const struct {
        const char* fields;
        const char* args;  // as logged by the stand-in amixer; empty: not run
    } cases[] = {
        {R"("device":"hw:1","value":"50","spk":"1")", "[-c][1][cset][numid=4][50%]"},
        {R"("device":"plughw:1,0","value":"50","spk":"1")", "[set][Master][50%]"},
        {R"("device":"hw:2","value":"100","spk":"0")", "[-c][2][cset][numid=6][100%]"},
        {R"("device":"hw:2","value":"100","spk":"2")", "[-c][2][cset][numid=6][100%]"},
        {R"("device":"hw:1","spk":"1")", "[-c][1][cset][numid=4][60%]"},
        {R"("device":"hw:1","value":"abc")", "[-c][1][cset][numid=6][0%]"},
        {R"("device":"hw:1","value":"150","spk":"1")", "[-c][1][cset][numid=4][150%]"},
        {R"("device":"hw:1;touch pwned;#","value":"5")",
         "[-c][1;touch pwned;#][cset][numid=6][5%]"},
        {R"x("device":"hw:$(touch pwned2)")x", "[-c][$(touch pwned2)][cset][numid=6][60%]"},
        {R"("device":"default","value":"5")", ""},
    };
    std::string expected;
    for (const auto& k : cases) {
        c.send(std::string(R"({"cmd":"setvolume",)") + k.fields + "}");
        if (*k.args)
            expected += std::string(k.args) + "\n";
    }
    c.send(R"({"cmd":"get_snd_record"})");  // commands run in order: this answers after them all
    ASSERT_EQ(c.next(), R"({"recordlist":[]})");
    EXPECT_EQ(t.amixer_log(), expected);
    EXPECT_FALSE(std::filesystem::exists(t.path("pwned")) ||
                 std::filesystem::exists(t.path("pwned2")));
    const std::string out = t.stdout_text();
    EXPECT_NE(out.find("setvolume 1 50% 716\n"), std::string::npos);
    EXPECT_NE(out.find("setvolume 0 100% 496\n"), std::string::npos);
    EXPECT_NE(out.find("setvolume 2 100% 1008\n"), std::string::npos);
}

TEST(TelsndService, OverlongAndGarbageInputIsDroppedAndLosesNothing)
{
    Telsnd t;
    const std::string pcm = pattern_pcm(8000 + 2000, 2);
    write_file(t.path("a.wav"), make_wav(pcm, 8000, 2));
    Client c(t.port());
    c.send(play_cmd(t.path("a.wav")));
    ASSERT_TRUE(c.wait_for("\"time\":0"));
    const std::string sentinel = R"({"cmd":"get_snd_record"})";
    const std::string bad[] = {
        R"({"cmd":"get_snd_play","x":")" + std::string(240, 'a') + R"("})",  // command of 256+
        std::string(1100, 'b') + R"("cmd":"get_snd_play"})",                 // 1023+ without "}"
        R"({"cmd":"playwave","filename":"x.wav","device":")" + std::string(64, 'd') + R"("})",
        R"({"cmd":"playwave","filename":"x.wav","device":"vphone","playback":")" +
            std::string(24, 'r') + R"("})",
        R"({"cmd":"recordwave","filename":"r.wav","device":")" + std::string(64, 'd') + R"("})",
        R"({"cmd":"setvolume","device":"hw:)" + std::string(21, '1') + R"(","value":"5"})",
        R"({"cmd":"setvolume","device":"hw:1","value":")" + std::string(24, '5') + R"("})",
        std::string("\x01\xff\x00garbage}", 11) + "\xfe\xfd}",
    };
    for (const auto& b : bad) {
        c.send(b);
        c.send(sentinel);
        // The next reply (progress reports of the playback aside) answers the sentinel.
        auto reply = c.next();
        while (reply && reply->find("escaptime") != std::string::npos)
            reply = c.next();
        EXPECT_EQ(reply, R"({"recordlist":[]})") << b.substr(0, 60);
    }
    EXPECT_EQ(t.amixer_log(), "");
    EXPECT_FALSE(std::filesystem::exists(t.path("r.wav")));
    EXPECT_NE(t.stderr_text().find("dropped"), std::string::npos);
    // The playback that was running went on undisturbed to its end.
    ASSERT_TRUE(c.wait_for("\"time\":-1", 6000ms));
    ASSERT_TRUE(wait_output(t, "play_wav ok"));
    wait_played_out(t);
    expect_played_exactly(t.played(), pcm);
}

TEST(TelsndService, ClientGoneDuringReportsLeavesServiceRunning)
{
    Telsnd t;
    write_file(t.path("a.wav"), make_wav(pattern_pcm(8000 * 2, 2), 8000, 2));
    {
        Client a(t.port());
        a.send(play_cmd(t.path("a.wav")));
        ASSERT_TRUE(a.wait_for("\"time\":0"));
    }
    ASSERT_TRUE(wait_output(t, "play_wav ok"));
    EXPECT_TRUE(t.alive());
    Client b(t.port());
    b.send(R"({"cmd":"get_snd_play"})");
    EXPECT_EQ(b.next(), R"({"playlist":[]})");
}

TEST(TelsndService, ReportsNeverReachADescriptorReusedByARecording)
{
    Telsnd t;
    write_file(t.path("input.raw"), pattern_pcm(16000, 2, 3));
    Client a(t.port());
    a.send(R"({"cmd":"get_snd_play"})");
    ASSERT_TRUE(a.next());
    {
        Client b(t.port());
        b.send(R"({"cmd":"get_snd_play"})");
        ASSERT_TRUE(b.next());
    }
    ASSERT_TRUE(wait_output(t, "socket exit"));
    // The recording file now gets the lowest free descriptor: b's old one.
    a.send(record_cmd(t.path("rec.wav")));
    std::this_thread::sleep_for(1500ms);
    a.send(R"({"cmd":"exitrecord"})");
    ASSERT_TRUE(wait_output(t, "release_record_wav ok"));
    const std::string file = read_file(t.path("rec.wav"));
    expect_recording_header(file);
    EXPECT_EQ(file.find("escaptime"), std::string::npos)
        << "a report was written into the recording";
    EXPECT_EQ(a.next(), R"({"type":0,"msg":"escaptime","time":0})") << "a started it";
}

TEST(TelsndService, DeviceFailureEndsOnlyThatPlaybackOrRecording)
{
    Telsnd t;
    t.expect_error("Error snd_pcm_writei");
    const std::string pcm = pattern_pcm(8000 * 3, 2);
    write_file(t.path("a.wav"), make_wav(pcm, 8000, 2));
    write_file(t.path("input.raw"), pattern_pcm(8000 * 3, 2, 5));
    Client c(t.port());
    c.send(play_cmd(t.path("a.wav"), "once", "vfail"));  // the card fails after one second
    ASSERT_TRUE(c.wait_for("\"time\":0"));
    ASSERT_TRUE(c.wait_for("\"time\":-1", 4000ms));
    ASSERT_TRUE(wait_output(t, "play_wav error"));
    EXPECT_NE(t.stderr_text().find("Error snd_pcm_writei"), std::string::npos);

    // A recording cut short says so after its end report: what came after
    // was lost.
    c.send(record_cmd(t.path("rec.wav"), "vfail"));
    ASSERT_TRUE(c.wait_for("\"time\":-1", 4000ms));
    ASSERT_TRUE(c.wait_for(R"({"type":0,"error":"vexcard"})"));
    ASSERT_TRUE(wait_output(t, "release_record_wav ok"));
    const std::string file = read_file(t.path("rec.wav"));
    expect_recording_header(file);
    EXPECT_GT(file.size(), 44u);

    ASSERT_TRUE(t.alive());
    c.send(play_cmd(t.path("a.wav")));
    ASSERT_TRUE(c.wait_for("\"time\":0"));
    c.send(R"({"cmd":"exitplay"})");
    ASSERT_TRUE(c.wait_for("\"time\":-1"));
}

TEST(TelsndService, ExitrecordEndsARecordingWhoseCardNeverDelivers)
{
    // A card whose capture stalls must not hold the recording thread: the
    // stop ends it with its reports and a whole file, and the service records
    // again afterwards.
    struct Case {
        const char* file;
        bool wav;
    };
    for (const Case& k : {Case{"stalled.wav", true}, Case{"stalled.mp3", false}}) {
        SCOPED_TRACE(k.file);
        Telsnd t;
        write_file(t.path("input.raw"), pattern_pcm(8000, 2, 3));
        Client c(t.port());
        c.send(record_cmd(t.path(k.file), "vstall"));
        ASSERT_EQ(c.next(), R"({"type":0,"msg":"escaptime","time":0})");
        std::this_thread::sleep_for(300ms);  // the capture thread waits on the card
        const auto t0 = Clock::now();
        c.send(R"({"cmd":"exitrecord"})");
        ASSERT_TRUE(c.wait_for("\"time\":-1", 3000ms)) << "the stop did not end the recording";
        EXPECT_LT(ms_since(t0), 2000);
        ASSERT_TRUE(wait_output(t, "release_record_wav ok"));
        EXPECT_NE(t.stdout_text().find("record_wav ok"), std::string::npos);
        const std::string file = read_file(t.path(k.file));
        if (k.wav) {
            expect_recording_header(file);
            EXPECT_EQ(file.size(), 44u) << "the card delivered nothing";
        } else {
            EXPECT_EQ(file.compare(0, 3, "ID3"), 0) << "the MP3 file lost its tag";
        }

        c.send(record_cmd(t.path("next.wav")));
        ASSERT_EQ(c.next(), R"({"type":0,"msg":"escaptime","time":0})");
        std::this_thread::sleep_for(400ms);
        c.send(R"({"cmd":"exitrecord"})");
        ASSERT_TRUE(c.wait_for("\"time\":-1"));
        ASSERT_TRUE(wait_output(t, "release_record_wav ok", 2));
        const std::string next = read_file(t.path("next.wav"));
        expect_recording_header(next);
        EXPECT_GT(next.size(), 44u);
    }
}

// A capture device whose open blocks (here until its FIFO gets a writer; a
// card another program holds does the same in the kernel) must not wedge
// recording: exitrecord gives up on it with its reports, no file is left,
// the next recordwave starts at once, and the given-up recording, when its
// open returns at last, touches nothing.
TEST(TelsndService, ExitrecordGivesUpOnADeviceStillOpening)
{
    Telsnd t;
    t.expect_error("still opening when the recording was stopped");
    ASSERT_EQ(mkfifo(t.path("opening.fifo").c_str(), 0600), 0);
    write_file(t.path("input.raw"), pattern_pcm(8000 * 4, 2, 3));
    Client c(t.port());
    c.send(record_cmd(t.path("opening.wav"), "vopening"));
    EXPECT_FALSE(c.next(500ms)) << "a report before the device opened";
    const auto t0 = Clock::now();
    c.send(R"({"cmd":"exitrecord"})");
    EXPECT_EQ(c.next(), R"({"type":0,"msg":"escaptime","time":-1})");
    EXPECT_EQ(c.next(), R"({"type":0,"error":"vexcard"})");
    EXPECT_LT(ms_since(t0), 2000);
    EXPECT_FALSE(std::filesystem::exists(t.path("opening.wav"))) << "a headerless file was left";
    c.send(R"({"cmd":"status"})");
    const std::optional<std::string> status = c.wait_for("\"cmd\":\"status\"");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find(R"("record":{"device":"vopening","error":"recording: cannot open)"),
              std::string::npos)
        << *status;
    EXPECT_NE(status->find(R"("state":"idle")"), std::string::npos) << *status;

    c.send(record_cmd(t.path("next.wav")));
    ASSERT_EQ(c.next(), R"({"type":0,"msg":"escaptime","time":0})");
    // The open of the given-up recording returns now: it must neither
    // create its file nor send a report nor end the running recording.
    const int writer = open(t.path("opening.fifo").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(wait_output(t, "init_record_wav abandoned"));
    close(writer);
    std::this_thread::sleep_for(1200ms);
    c.send(R"({"cmd":"exitrecord"})");
    std::optional<std::string> end = c.next();
    while (end && json_int(*end, "time").value_or(-1) > 0)  // the running reports
        end = c.next();
    EXPECT_EQ(end, R"({"type":0,"msg":"escaptime","time":-1})");
    EXPECT_FALSE(c.next(300ms)) << "a report of the given-up recording";
    ASSERT_TRUE(wait_output(t, "release_record_wav ok"));
    EXPECT_FALSE(std::filesystem::exists(t.path("opening.wav")));
    const std::string next = read_file(t.path("next.wav"));
    expect_recording_header(next);
    EXPECT_GT(next.size(), 44u + 8000u * 4);
}

TEST(TelsndService, StopEndsAPlaybackWhoseCardNeverConsumes)
{
    // A card whose clock stops once the buffer is full must not hold the
    // playback thread: exitplay and a replacing playwave end it with its
    // reports, a file that ended is not drained for ever, and the next
    // playback plays on a good card.
    for (const std::string file : {"stalled.wav", "stalled.mp3"}) {
        SCOPED_TRACE(file);
        Telsnd t;
        const std::string pcm = pattern_pcm(8000 * 4, 2);
        const std::string short_pcm = pcm.substr(0, 2000 * 4);  // a quarter of a second
        if (file.ends_with(".wav")) {
            write_file(t.path(file), make_wav(pcm, 8000, 2));
            write_file(t.path("short" + file), make_wav(short_pcm, 8000, 2));
        } else {
            mp3_test::make_mp3(t.dir(), file, pcm, 8000, 2);
            mp3_test::make_mp3(t.dir(), "short" + file, short_pcm, 8000, 2);
        }
        write_file(t.path("a.wav"), make_wav(pcm, 8000, 2));
        Client c(t.port());
        c.send(play_cmd(t.path(file), "once", "vstall"));
        ASSERT_TRUE(c.wait_for("\"time\":0"));
        std::this_thread::sleep_for(300ms);  // the buffer is full: the thread waits for room
        auto t0 = Clock::now();
        c.send(R"({"cmd":"exitplay"})");
        ASSERT_TRUE(c.wait_for("\"time\":-1", 3000ms)) << "exitplay did not end the playback";
        EXPECT_LT(ms_since(t0), 2000);
        ASSERT_TRUE(wait_output(t, "play_wav error"));

        // A new playwave stops the stalled one without giving up on it.
        c.send(play_cmd(t.path(file), "once", "vstall"));
        ASSERT_TRUE(c.wait_for("\"time\":0"));
        std::this_thread::sleep_for(300ms);
        const size_t before = file_size(t.path("played.raw"));
        t0 = Clock::now();
        c.send(play_cmd(t.path("a.wav")));
        ASSERT_TRUE(c.wait_for("\"time\":-1", 3000ms)) << "playwave did not end the playback";
        EXPECT_LT(ms_since(t0), 2000);
        ASSERT_TRUE(c.wait_for("\"time\":0"));
        ASSERT_TRUE(wait_played(t, before + PERIOD_BYTES)) << "the good card plays";
        c.send(R"({"cmd":"exitplay"})");
        ASSERT_TRUE(c.wait_for("\"time\":-1"));
        ASSERT_TRUE(wait_output(t, "play_wav error", 3));

        // A file that fits in the buffer ends without a write waiting: what
        // the stalled card holds can never drain either.
        c.send(play_cmd(t.path("short" + file), "once", "vstall"));
        ASSERT_TRUE(c.wait_for("\"time\":0"));
        ASSERT_TRUE(c.wait_for("\"time\":-1"));
        t0 = Clock::now();
        c.send(play_cmd(t.path("a.wav")));
        ASSERT_TRUE(c.wait_for("\"time\":0"));
        EXPECT_LT(ms_since(t0), 1500) << "the ended playback kept the thread";
        c.send(R"({"cmd":"exitplay"})");
        ASSERT_TRUE(c.wait_for("\"time\":-1"));
        ASSERT_TRUE(wait_output(t, "play_wav error", 4));
        ASSERT_TRUE(t.alive());
    }
}

TEST(TelsndService, PortArgumentAndBindFailures)
{
    const struct {
        std::vector<std::string> args;
    } cases[] = {{{}}, {{"abc"}}, {{"12x"}}, {{"1", "2"}}, {{"0"}}, {{"65536"}}, {{"70000"}}};
    for (const auto& k : cases) {
        std::string cmd = std::string(TELSND_PATH);
        for (const auto& a : k.args)
            cmd += " " + a;
        cmd += " >/dev/null 2>&1";
        const int status = system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << cmd;
    }
    // A port already in use: the reason and a failure, not a deaf service.
    Telsnd t;
    const std::string cmd = std::string(TELSND_PATH) + " " + std::to_string(t.port()) + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char buf[256] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, p);
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
    EXPECT_NE(std::string(buf, n).find("bind"), std::string::npos);
}

// The commands as Python's json.dumps writes them: blanks, another member
// order, escaped non-ASCII names.
TEST(TelsndService, StandardJsonCommandsPlayAndRecord)
{
    Telsnd t;
    const std::string pcm = pattern_pcm(4000, 2);
    write_file(t.path("caf\xC3\xA9.wav"), make_wav(pcm, 8000, 2));
    Client c(t.port());
    c.send("{\"playback\": \"once\", \"device\": \"vphone\", \"cmd\": \"playwave\", "
           "\"filename\": \"" +
           t.path("caf\\u00e9.wav") + "\"}\n");
    ASSERT_TRUE(c.wait_for("\"time\":0"));
    ASSERT_TRUE(c.wait_for("\"time\":-1"));
    ASSERT_TRUE(wait_output(t, "play_wav ok"));
    wait_played_out(t);
    expect_played_exactly(t.played(), pcm);

    c.send("{\"cmd\": \"recordwave\", \"filename\": \"" + t.path("r.wav") +
           "\", \"device\": \"vphone\"}\n");
    ASSERT_TRUE(c.wait_for("\"type\":0,\"msg\":\"escaptime\",\"time\":0"));
    c.send("{ \"cmd\" : \"exitrecord\" }\n");
    ASSERT_TRUE(c.wait_for("\"time\":-1"));
    ASSERT_TRUE(wait_output(t, "release_record_wav ok"));
    expect_recording_header(read_file(t.path("r.wav")));
}

// status: both states with names and seconds, the connections, and the
// reason of the last failure (also on standard error).
TEST(TelsndService, StatusTellsStatesNamesTimeConnectionsAndLastError)
{
    Telsnd t;
    t.expect_error("Error open [");
    t.expect_error("cannot open file");
    t.expect_error("cannot play file");
    t.expect_error("cannot create file");
    Client c(t.port());
    // The fixture's probe connection may still be ending on the service's
    // side (its reader thread counts it until it has finished).
    std::optional<std::string> first;
    for (int i = 0; i < 100; ++i) {
        c.send(R"({"cmd":"status"})");
        first = c.next();
        if (!first || first->find("\"connections\":1,") != std::string::npos)
            break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(first, R"({"cmd":"status","connections":1,"error":"",)"
                     R"("play":{"device":"","error":"","file":"","state":"idle","time":0},)"
                     R"("record":{"device":"","error":"","file":"","state":"idle","time":0}})");

    c.send(play_cmd(t.path("missing.wav")));
    EXPECT_EQ(c.wait_for("error"), R"({"type":1,"error":"vexcard"})");
    const std::string reason =
        "playback: cannot open file \"" + t.path("missing.wav") + "\": No such file or directory";
    EXPECT_NE(t.stderr_text().find(reason + "\n"), std::string::npos) << t.stderr_text();

    // Reports go to the connection accepted last; replies to the asker.
    Client other(t.port());
    other.send(record_cmd(t.path("rec.wav")));
    ASSERT_TRUE(other.wait_for("\"time\":1", 4000ms));
    c.send(R"({"cmd": "status"})");
    const std::optional<std::string> st = c.wait_for("\"cmd\":\"status\"");
    ASSERT_TRUE(st);
    EXPECT_NE(st->find("\"connections\":2"), std::string::npos) << *st;
    const std::string quoted = "\"playback: cannot open file \\\"" + t.path("missing.wav") +
                               "\\\": No such file or directory\"";
    EXPECT_NE(st->find("\"error\":" + quoted), std::string::npos) << *st;
    EXPECT_NE(st->find(R"("record":{"device":"vphone","error":"","file":")" + t.path("rec.wav") +
                       R"(","state":"recording","time":)"),
              std::string::npos)
        << *st;
    const std::optional<long> seconds = json_int(st->substr(st->find("\"record\"")), "time");
    ASSERT_TRUE(seconds);
    EXPECT_GE(*seconds, 1);
    EXPECT_NE(st->find(R"("play":{"device":"vphone","error":)" + quoted + R"(,"file":")" +
                       t.path("missing.wav") + R"(","state":"idle","time":0})"),
              std::string::npos)
        << *st;
    c.send(R"({"cmd":"exitrecord"})");
    ASSERT_TRUE(other.wait_for("\"time\":-1"));
    ASSERT_TRUE(wait_output(t, "release_record_wav ok"));
}

namespace {

// The "error" member of a status side ("play", "record") or of the whole
// reply (side empty).
std::string status_error(Client& c, const std::string& side = "")
{
    c.send(R"({"cmd":"status"})");
    const std::optional<std::string> st = c.wait_for("\"cmd\":\"status\"");
    if (!st)
        return "(no status reply)";
    Json::Value root;
    std::istringstream in(*st);
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr))
        return "(bad status reply)";
    return (side.empty() ? root["error"] : root[side]["error"]).asString();
}

}  // namespace

// Each operation has its own error: set by every failed start, whatever
// failed, and cleared by its next good start. A recordwave refused while a
// recording runs never shows as the running recording.
TEST(TelsndService, StatusErrorIsPerOperationAndClearedByAGoodStart)
{
    Telsnd t;
    t.expect_error("Error open");
    t.expect_error("cannot open file");
    t.expect_error("cannot create file");
    t.expect_error("Error device [");
    t.expect_error("cannot play file");
    write_file(t.path("input.raw"), pattern_pcm(16000, 2));
    write_file(t.path("a.wav"), make_wav(pattern_pcm(800, 2), 8000, 2));
    write_file(t.path("noise.mp3"), std::string(20000, 'x'));  // no MP3 frame in it
    Client c(t.port());
    const std::string missing =
        "playback: cannot open file \"" + t.path("missing.wav") + "\": No such file or directory";
    c.send(play_cmd(t.path("missing.wav")));
    EXPECT_EQ(c.wait_for("error"), R"({"type":1,"error":"vexcard"})");
    EXPECT_EQ(status_error(c, "play"), missing);
    EXPECT_EQ(status_error(c, "record"), "");

    const struct {
        std::string file, device, error;
    } failed[] = {
        {t.dir(), "vphone",
         "recording: cannot create file \"" + t.dir() + "\": not a regular file"},
        {t.path("r.wav"), "plug:x",
         "recording: refused device \"plug:x\": not a PCM name that may be opened"},
        {t.path("no/r.wav"), "vphone",
         "recording: cannot create file \"" + t.path("no/r.wav") + "\": No such file or directory"},
    };
    for (const auto& f : failed) {
        SCOPED_TRACE(f.error);
        c.send(record_cmd(f.file, f.device));
        EXPECT_EQ(c.wait_for("error"), R"({"type":0,"error":"vexcard"})");
        EXPECT_EQ(status_error(c, "record"), f.error);
        EXPECT_EQ(status_error(c), f.error) << "the later error";
        EXPECT_EQ(status_error(c, "play"), missing) << "the playback's stays";
    }

    c.send(record_cmd(t.path("rec.wav")));
    ASSERT_TRUE(c.wait_for("\"type\":0,\"msg\":\"escaptime\",\"time\":0"));
    EXPECT_EQ(status_error(c, "record"), "");
    EXPECT_EQ(status_error(c), missing);
    c.send(record_cmd(t.path("other.wav"), "vother"));
    EXPECT_EQ(c.wait_for("error"), R"({"type":0,"error":"vexcard"})");
    c.send(R"({"cmd":"status"})");
    const std::optional<std::string> st = c.wait_for("\"cmd\":\"status\"");
    ASSERT_TRUE(st);
    EXPECT_NE(st->find(R"("record":{"device":"vphone","error":"recording: not started \")" +
                       t.path("other.wav") + R"(\": a recording is running","file":")" +
                       t.path("rec.wav") + R"(","state":"recording")"),
              std::string::npos)
        << *st;
    c.send(R"({"cmd":"exitrecord"})");
    ASSERT_TRUE(c.wait_for("\"type\":0,\"msg\":\"escaptime\",\"time\":-1"));
    EXPECT_FALSE(std::filesystem::exists(t.path("other.wav")));

    c.send(play_cmd(t.path("a.wav")));
    ASSERT_TRUE(c.wait_for("\"type\":1,\"msg\":\"escaptime\",\"time\":-1"));
    EXPECT_EQ(status_error(c, "play"), "");

    // An .mp3 name over something that holds no frame: the playback ends
    // with the error report, and says why.
    c.send(play_cmd(t.path("noise.mp3")));
    EXPECT_EQ(c.next(), R"({"type":1,"msg":"escaptime","time":0})");
    EXPECT_EQ(c.next(), R"({"type":1,"msg":"escaptime","time":-1})");
    EXPECT_EQ(c.next(), R"({"type":1,"error":"vexcard"})");
    EXPECT_EQ(status_error(c, "play"),
              "playback: cannot play file \"" + t.path("noise.mp3") + "\": no MP3 frame in it");
    EXPECT_FALSE(c.next(300ms));
}

// Reports go to the connection that started the playback or recording while
// it is open, whatever connects later; queries take none. When the starter
// has gone, a connection that may control the service (a reconnecting
// application) takes them.
TEST(TelsndService, ReportsGoToTheConnectionThatStartedIt)
{
    Telsnd t;
    write_file(t.path("input.raw"), pattern_pcm(8000 * 4, 2));
    write_file(t.path("a.wav"), make_wav(pattern_pcm(4000, 2), 8000, 2));
    auto recorder = std::make_unique<Client>(t.port());
    recorder->send(record_cmd(t.path("rec.wav")));
    ASSERT_EQ(recorder->next(), R"({"type":0,"msg":"escaptime","time":0})");

    Client probe(t.port());  // asks status, lists and sets the volume
    probe.send(R"({"cmd":"status"})");
    ASSERT_TRUE(probe.wait_for("\"cmd\":\"status\""));
    Client player(t.port());
    player.send(play_cmd(t.path("a.wav")));
    ASSERT_EQ(player.next(), R"({"type":1,"msg":"escaptime","time":0})");
    ASSERT_EQ(player.wait_for("\"time\":-1"), R"({"type":1,"msg":"escaptime","time":-1})");
    probe.send(R"({"cmd":"get_snd_play"}{"cmd":"setvolume","device":"vphone","value":"5"})");
    ASSERT_EQ(probe.next(), R"({"playlist":[]})");
    EXPECT_EQ(recorder->wait_for("\"time\":1", 3000ms), R"({"type":0,"msg":"escaptime","time":1})");

    // A recordwave refused while this recording runs: the asker hears it.
    Client second(t.port());
    second.send(record_cmd(t.path("second.wav")));
    EXPECT_EQ(second.next(), R"({"type":0,"error":"vexcard"})");

    // The recorder goes (its application restarts); it comes back and stops.
    recorder.reset();
    Client back(t.port());
    back.send(R"({"cmd":"exitrecord"})");
    EXPECT_EQ(back.wait_for("\"time\":-1"), R"({"type":0,"msg":"escaptime","time":-1})");
    ASSERT_TRUE(wait_output(t, "release_record_wav ok"));

    for (Client* c : {&probe, &player, &second}) {
        while (auto msg = c->next(300ms))
            EXPECT_EQ(msg->find("\"type\":0"), std::string::npos)
                << *msg << " went to a connection that did not start the recording";
    }
}

// A "}" inside a file name belongs to the name; a zero byte spoils only the
// command it is in, and the command after it is answered.
TEST(TelsndService, BracesInNamesAndZeroBytesFrameWithTheirCommand)
{
    Telsnd t;
    t.expect_error("command holding a zero byte dropped");
    const std::string pcm = pattern_pcm(8000, 2);
    write_file(t.path("b}c.wav"), make_wav(pcm, 8000, 2));
    Client c(t.port());
    c.send(play_cmd(t.path("b}c.wav")));
    ASSERT_EQ(c.next(), R"({"type":1,"msg":"escaptime","time":0})");
    c.send(std::string("{\"cmd\":\"exitplay\"\0x}{\"cmd\":\"status\"}", 36));
    const std::optional<std::string> st = c.wait_for("\"cmd\":\"status\"");
    ASSERT_TRUE(st) << "the command after the zero byte was not answered";
    EXPECT_NE(st->find("\"state\":\"playing\""), std::string::npos) << *st;
    ASSERT_TRUE(c.wait_for("\"time\":-1"));
    ASSERT_TRUE(wait_output(t, "play_wav ok"));
    wait_played_out(t);
    expect_played_exactly(t.played(), pcm);
}
