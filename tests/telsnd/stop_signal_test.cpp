// A stop signal (the service manager's stop, Ctrl-C, a closed terminal)
// ends telsnd cleanly: the recording under way is a finished file, the
// playback ends, the client hears the usual end reports, and the exit status
// is 0.
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "mp3/mp3_test_util.h"
#include "telsnd_fixture.h"

using namespace telsnd_test;

namespace {

// Well above the service's own bound (a few seconds for a stalled card).
constexpr auto STOP_TIMEOUT = 8000ms;

// Sends the signal and waits up to STOP_TIMEOUT. If the service is still running, ASSERT_TRUE ends
// this helper only, and the caller goes on. Otherwise the service must have exited normally with
// status 0 and printed the stop line naming the signal.
void expect_stopped_cleanly(Telsnd& t, int signo, const char* name)
{
    const auto status = t.signal_and_wait(signo, STOP_TIMEOUT);
    ASSERT_TRUE(status) << "still running after " << name;
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_NE(t.stderr_text().find(std::string("telsnd: stopped on ") + name + "\n"),
              std::string::npos);
}

}  // namespace

TEST(TelsndStopSignal, RecordingEndsAsAFinishedFile)
{
    struct Case {
        int signo;
        const char* name;
        const char* file;
        const char* device;
        bool playing_too;  // a playback runs beside the recording
    };
    // The cases cover each stop signal, an MP3 recording, a playback running beside a recording,
    // and the stalling card.
    for (const Case& k : {
             Case{SIGTERM, "SIGTERM", "rec.wav", "vphone", false},
             Case{SIGTERM, "SIGTERM", "rec.mp3", "vphone", false},
             Case{SIGINT, "SIGINT", "rec.wav", "vphone", true},
             Case{SIGHUP, "SIGHUP", "rec.wav", "vphone", false},
             Case{SIGTERM, "SIGTERM", "stalled.wav", "vstall", false},
         }) {
        SCOPED_TRACE(std::string(k.name) + " " + k.file + " on " + k.device);
        Telsnd t;
        // Four seconds of stereo at 8000 Hz is 8000×4 frames × 4 bytes = 128000 bytes of capture.
        // That is more than the 1.3 s recorded, so the recording is a prefix of it.
        const std::string input = mp3_test::sine_pcm(8000 * 4, 2, 8000);
        write_file(t.path("input.raw"), input);
        write_file(t.path("long.wav"), make_wav(pattern_pcm(8000 * 20, 2), 8000, 2));
        Client c(t.port());
        c.send(record_cmd(t.path(k.file), k.device));
        // type 0 reports are the recording's, type 1 the playback's; time 0 marks the start.
        ASSERT_EQ(c.next(), R"({"type":0,"msg":"escaptime","time":0})");
        if (k.playing_too) {
            c.send(play_cmd(t.path("long.wav")));
            ASSERT_TRUE(c.wait_for(R"({"type":1,"msg":"escaptime","time":0})"));
        }
        // About 1.3 s of recording, so at least a whole second (32000 bytes) lies in the file
        // before the stop.
        std::this_thread::sleep_for(1300ms);

        expect_stopped_cleanly(t, k.signo, k.name);
        // The two end side by side: their end reports come in either order.
        bool recording_ended = false, playback_ended = !k.playing_too;
        // Reads until both end reports are seen or no message comes within 1 s.
        while (!recording_ended || !playback_ended) {
            const std::optional<std::string> m = c.next(1000ms);
            if (!m)
                break;
            recording_ended |= *m == R"({"type":0,"msg":"escaptime","time":-1})";
            playback_ended |= *m == R"({"type":1,"msg":"escaptime","time":-1})";
        }
        EXPECT_TRUE(recording_ended) << "no end report of the recording";
        EXPECT_TRUE(playback_ended) << "no end report of the playback";
        EXPECT_NE(t.stdout_text().find("release_record_wav ok"), std::string::npos);

        const std::string file = read_file(t.path(k.file));
        if (strstr(k.file, ".mp3")) {
            // Finished: the closing tag is written and every frame decodes.
            ASSERT_GT(file.size(), 128u);
            // An ID3v1 tag is the file's last 128 bytes and begins with "TAG".
            EXPECT_EQ(file.substr(file.size() - 128, 3), "TAG");
            const std::string wav = mp3_test::lame_decode(t.path(k.file));
            ASSERT_GE(wav.size(), 44u);
            // The decoded WAV has a 44-byte header and 4 bytes per stereo frame; 8000 frames is
            // one second.
            EXPECT_GE((wav.size() - 44) / 4, 8000u) << "less than the time recorded";
        } else {
            expect_recording_header(file);
            EXPECT_EQ((file.size() - 44) % 4, 0u) << "a torn frame";
            // On the stalling card the amount recorded is not checked, only the header and frame
            // alignment.
            if (strcmp(k.device, "vstall") != 0) {
                // 32000 bytes = one second at 8000 frames × 4 bytes.
                EXPECT_GE(file.size() - 44, 32000u) << "less than the time recorded";
                EXPECT_TRUE(file.compare(44, file.size() - 44, input, 0, file.size() - 44) == 0)
                    << "recorded samples differ from the input";
            }
        }
    }
}

TEST(TelsndStopSignal, PlaybackEndsPromptly)
{
    // The stop is checked both while playing and while paused.
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "playing");
        Telsnd t;
        write_file(t.path("long.wav"), make_wav(pattern_pcm(8000 * 20, 2), 8000, 2));
        Client c(t.port());
        c.send(play_cmd(t.path("long.wav")));
        ASSERT_EQ(c.next(), R"({"type":1,"msg":"escaptime","time":0})");
        // Waits until played.raw holds two periods, so the playback is surely under way.
        ASSERT_TRUE(wait_played(t, 2 * PERIOD_BYTES));
        if (paused) {
            c.send(R"({"cmd":"pausewave"})");
            std::this_thread::sleep_for(200ms);
        }
        const auto t0 = Clock::now();
        expect_stopped_cleanly(t, SIGTERM, "SIGTERM");
        // The file lasts 20 s, so a stop within 3 s did not play it out.
        EXPECT_LT(ms_since(t0), 3000) << "the stop waited for the file to play out";
        EXPECT_TRUE(c.wait_for(R"({"type":1,"msg":"escaptime","time":-1})", 1000ms));
        // 8000 × 4 × 5 = 160000 bytes is five seconds, far short of the file's 20 s.
        EXPECT_LT(t.played().size(), 8000u * 4 * 5) << "played on after the stop";
    }
}

// No client connects here beyond the fixture's startup probe.
TEST(TelsndStopSignal, IdleServiceWithoutClientsExits)
{
    Telsnd t;
    expect_stopped_cleanly(t, SIGTERM, "SIGTERM");
}
