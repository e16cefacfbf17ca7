// telrec's service end to end: the library on a virtual telephone (linked
// in), telsnd as its child on the virtual sound card, whose capture plays a
// known tone; the outcome is read from the call log and the files.
#include <gtest/gtest.h>
#include <signal.h>
#include <json/json.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "call_log.h"
#include "files.h"
#include "options.h"
#include "service.h"
#include "support/error_lines.h"
#include "vtel.h"

namespace {

using namespace telrec;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kToneHz = 440;
constexpr int kRate = 8000;

void vtel_do(const std::string& line)
{
    std::string reply;
    ASSERT_EQ(vtel::run_command(line, reply), 0) << line << ": " << reply;
}

// A folder standing in for the user's home: the virtual card in .asoundrc
// (its capture a tone of kToneHz, 16-bit stereo at the rate telsnd records),
// XDG_DATA_HOME inside it. The service runs on its own thread.
class TelrecService : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/telrec_svc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        std::string tone;
        for (int i = 0; i < kRate * 30; ++i) {
            const auto s = int16_t(12000 * std::sin(2 * M_PI * kToneHz * i / kRate));
            for (int ch = 0; ch < 2; ++ch)
                tone.append(reinterpret_cast<const char*>(&s), 2);
        }
        support::write_file(home_ + "/tone.raw", tone);
        support::write_file(home_ + "/.asoundrc", "pcm_type.vsnd { lib \"" VSND_PLUGIN "\" }\n"
                                                  "pcm.vphone { type vsnd playback_file \"" +
                                                      home_ + "/played.raw\" capture_file \"" +
                                                      home_ + "/tone.raw\" }\n");
        library_log_.emplace();
        testing::internal::CaptureStderr();
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
        vtel_do("plug sss1629 serial=A1B2");
    }

    void TearDown() override
    {
        stop_service();
        vtel::reset();
        library_log_.reset();
        // telrec's own failures (and telsnd's, from its children) on
        // standard error: each must be one the test declared, and each
        // declared one must have come.
        const std::string err = testing::internal::GetCapturedStderr();
        std::cerr << err;
        for (const std::string& line : testlog::unexpected_lines(err, {"telrec: "}, expected_, {}))
            ADD_FAILURE() << "unexpected error line: " << line;
        for (const std::string& e : expected_)
            EXPECT_NE(err.find(e), std::string::npos) << "no error line with: " << e;
        fs::remove_all(home_);
    }

    void start_service(std::vector<std::string> extra = {}, const std::string& card = "vphone")
    {
        // The page on a free port: tests run side by side.
        std::vector<std::string> args = {
            "run",          "--allow-root", "--telsnd", TELSND_PATH,  "--card",
            "A1B2=" + card, "--ring-gap",   "2",        "--web-port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string error;
        const auto o = parse_options(args, error);
        ASSERT_TRUE(o) << error;
        options_ = *o;
        service_ = std::make_unique<CService>(*o);
        thread_ = std::thread([this] { exit_code_ = service_->run(stop_); });
        // Ready once the telephone is announced and its telsnd answers.
        ASSERT_TRUE(wait_until([&] {
            Json::Value st;
            Json::Reader().parse(support::read_file(data() + "/status.json"), st);
            for (const Json::Value& t : st["telephones"])
                if (t["serial"].asString() == "A1B2" && t["telsnd_pid"].asInt() > 0)
                    return true;
            return false;
        }));
    }

    void stop_service()
    {
        if (!thread_.joinable())
            return;
        stop_ = true;
        thread_.join();
        EXPECT_EQ(exit_code_, 0);
    }

    std::string data() const { return home_ + "/data/telrec"; }

    static bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done())
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return done();
    }

    std::vector<CCallRow> rows()
    {
        CCallLog log;
        if (!log.open(data() + "/calls.db", true))
            return {};
        return log.list({}).value_or(std::vector<CCallRow>{});
    }

    // Waits for n rows that are no longer in progress.
    std::vector<CCallRow> closed_rows(size_t n)
    {
        std::vector<CCallRow> r;
        wait_until([&] {
            r = rows();
            size_t closed = 0;
            for (const CCallRow& c : r)
                closed += c.status != kStatusInProgress;
            return closed >= n;
        });
        return r;
    }

    std::string home_;
    std::optional<testlog::ErrorLineCheck> library_log_;
    std::vector<std::string> expected_;  // telrec's error lines the test causes
    COptions options_;
    std::unique_ptr<CService> service_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    int exit_code_ = -1;
};

TEST_F(TelrecService, AnsweredCallIsRecordedAndAnUnansweredOneMissed)
{
    start_service();
    vtel_do("call 88123456");
    vtel_do("ring");
    std::this_thread::sleep_for(300ms);
    vtel_do("handset up");
    std::this_thread::sleep_for(2s);
    vtel_do("handset down");
    std::vector<CCallRow> r = closed_rows(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].direction, "in");
    EXPECT_EQ(r[0].number, "88123456");
    EXPECT_EQ(r[0].status, "recorded");
    EXPECT_EQ(r[0].source, "live");
    EXPECT_EQ(r[0].serial, "A1B2");
    ASSERT_TRUE(r[0].answer && r[0].end);
    EXPECT_NEAR(std::chrono::duration<double>(*r[0].end - *r[0].answer).count(), 2.0, 1.0);
    EXPECT_NEAR(r[0].length, 2.0, 1.0);

    // The file: named as documented, the user's own, an MP3 stream.
    const std::regex name(
        ".*/recordings/[0-9]{4}/[0-9]{2}/[0-9]{2}/[0-9]{6}-in-88123456-A1B2\\.mp3");
    EXPECT_TRUE(std::regex_match(r[0].recording, name)) << r[0].recording;
    struct stat st {};
    ASSERT_EQ(stat(r[0].recording.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(r[0].size, st.st_size);
    const std::string mp3 = support::read_file(r[0].recording);
    ASSERT_GT(mp3.size(), 1000u);
    const bool id3 = mp3.compare(0, 3, "ID3") == 0;
    const bool sync = uint8_t(mp3[0]) == 0xFF && (uint8_t(mp3[1]) & 0xE0) == 0xE0;
    EXPECT_TRUE(id3 || sync);

    // Rings that stop without an answer: a missed call, no recording.
    vtel_do("call 5551234");
    vtel_do("ring");
    r = closed_rows(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].direction, "missed");
    EXPECT_EQ(r[1].number, "5551234");
    EXPECT_EQ(r[1].status, "missed");
    EXPECT_EQ(r[1].recording, "");
}

TEST_F(TelrecService, WavRecordingHoldsTheToneForTheCallsLength)
{
    start_service({"--format", "wav"});
    vtel_do("expect 12 3000");  // upload_all_records at the attach
    vtel_do("handset up");
    vtel_do("expect 60 3000");  // call_record_start: the recording runs
    vtel_do("key 0 3 0");
    vtel_do("dialdone");
    std::this_thread::sleep_for(3s);
    vtel_do("handset down");
    vtel_do("expect 6F 3000");  // call_record_stop
    std::vector<CCallRow> r = closed_rows(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].direction, "out");
    EXPECT_EQ(r[0].number, "030");
    EXPECT_EQ(r[0].status, "recorded");
    EXPECT_NE(r[0].recording.find("-out-030-A1B2.wav"), std::string::npos) << r[0].recording;

    const std::string wav = support::read_file(r[0].recording);
    ASSERT_GT(wav.size(), 44u);
    uint32_t data_size = 0;
    memcpy(&data_size, wav.data() + 40, 4);
    EXPECT_EQ(data_size, wav.size() - 44);  // the header states its data
    const size_t frames = (wav.size() - 44) / 4;
    EXPECT_NEAR(double(frames) / kRate, 3.0, 1.0);
    // The tone from the first samples on (zero crossings of the left channel).
    int crossings = 0;
    int16_t prev = 0;
    for (size_t i = 0; i < frames; ++i) {
        int16_t s = 0;
        memcpy(&s, wav.data() + 44 + i * 4, 2);
        if ((prev < 0) != (s < 0))
            ++crossings;
        prev = s;
    }
    EXPECT_NEAR(crossings / 2.0 / (double(frames) / kRate), kToneHz, 20);
    int16_t first = 0;
    memcpy(&first, wav.data() + 44 + 4, 2);  // the tone's second sample, not silence
    EXPECT_NE(first, 0);
}

TEST_F(TelrecService, UploadedRecordsFillInWithoutDuplicates)
{
    start_service();
    vtel_do("call 777");
    vtel_do("ring");
    vtel_do("handset up");
    std::this_thread::sleep_for(1s);
    vtel_do("handset down");
    ASSERT_EQ(closed_rows(1).size(), 1u);
    const std::string minute = local_text(rows()[0].start).substr(5, 11);  // MM-DD HH:MM
    vtel_do("record answered 777 " + minute);                              // the call just logged
    vtel_do("record missed 123 01-02 03:04");
    vtel_do("record missed 123 01-02 03:04");  // uploaded twice
    vtel_do("uploaddone");
    std::vector<CCallRow> r = closed_rows(2);
    std::this_thread::sleep_for(500ms);
    r = rows();
    ASSERT_EQ(r.size(), 2u);
    const CCallRow& up = r[0].source == "uploaded" ? r[0] : r[1];
    EXPECT_EQ(up.source, "uploaded");
    EXPECT_EQ(up.number, "123");
    EXPECT_EQ(up.direction, "missed");
    EXPECT_EQ(local_text(up.start).substr(5, 11), "01-02 03:04");
}

// Runs the telrec program with arguments (a shell text) in the test's
// environment; its standard output and error, and its exit code.
std::string run_telrec(const std::string& args, int& code)
{
    std::string out;
    FILE* f = popen((std::string("'" TELREC_PATH "' ") + args + " 2>&1").c_str(), "r");
    if (!f) {
        code = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    const int status = pclose(f);
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

TEST_F(TelrecService, CommandLineListsTheLogAndTellsTheStatus)
{
    int code = -1;
    std::string out = run_telrec("status", code);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(out, "telrec is not running\n");

    start_service();
    vtel_do("call 88123456");
    vtel_do("ring");
    vtel_do("handset up");
    ASSERT_TRUE(wait_until(
        [&] { return run_telrec("status", code).find("call in 88123456") != std::string::npos; }));
    out = run_telrec("status", code);
    EXPECT_EQ(code, 0);
    EXPECT_NE(out.find("telrec is running (pid " + std::to_string(getpid()) + ")"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("telephone A1B2 (SSS1629 USB Phone): card vphone; call in 88123456"),
              std::string::npos)
        << out;
    vtel_do("handset down");
    vtel_do("handset up");  // an outgoing call, no number
    vtel_do("handset down");
    ASSERT_EQ(closed_rows(2).size(), 2u);

    out = run_telrec("list --number 1234 --json", code);
    EXPECT_EQ(code, 0);
    Json::Value rows;
    ASSERT_TRUE(Json::Reader().parse(out, rows)) << out;
    ASSERT_EQ(rows.size(), 1u) << out;
    EXPECT_EQ(rows[0]["number"].asString(), "88123456");
    EXPECT_EQ(rows[0]["status"].asString(), "recorded");
    EXPECT_EQ(rows[0]["direction"].asString(), "in");
    EXPECT_EQ(rows[0]["uuid"].asString().size(), 36u);

    const std::string today = local_text(std::chrono::system_clock::now()).substr(0, 10);
    out = run_telrec("list --direction out --since " + today + " --until " + today, code);
    EXPECT_EQ(code, 0);
    EXPECT_NE(out.find(" out "), std::string::npos) << out;
    EXPECT_EQ(out.find("88123456"), std::string::npos) << out;
    out = run_telrec("list --since 2199-12-31", code);
    EXPECT_EQ(out.find("recorded"), std::string::npos) << out;

    out = run_telrec("list --since yesterday", code);
    EXPECT_EQ(code, 2);
    EXPECT_NE(out.find("--since takes a date YYYY-MM-DD, not 'yesterday'"), std::string::npos);
}

TEST_F(TelrecService, ACallEndingWhileAnotherProcessLocksTheLogIsWrittenAfter)
{
    start_service();
    vtel_do("handset up");
    ASSERT_TRUE(wait_until([&] { return rows().size() == 1; }));
    // Another program holds the log's write lock for longer than telrec
    // waits for it (5 s).
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((data() + "/calls.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    expected_.push_back("database is locked (the call's row is kept and written later)");
    vtel_do("handset down");
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(rows().at(0).status, "in progress");
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    std::vector<CCallRow> r = closed_rows(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, "recorded");
    EXPECT_TRUE(r[0].end);
    EXPECT_GT(r[0].size, 0);
}

TEST(TelrecProgram, RefusesRootWithoutAllowRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    int code = -1;
    const std::string out = run_telrec("", code);
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("telrec: refusing to run as root"), std::string::npos) << out;
    EXPECT_NE(out.find("--allow-root"), std::string::npos) << out;
}

TEST_F(TelrecService, ATelephoneWithoutACardHasItsCallsLoggedWithoutRecordings)
{
    vtel_do("plug sss1629 serial=C3D4");
    start_service();
    ASSERT_TRUE(wait_until([&] {
        return support::read_file(data() + "/status.json").find("C3D4") != std::string::npos;
    }));
    vtel_do("phone 2");
    vtel_do("handset up");
    vtel_do("key 5");
    vtel_do("handset down");
    std::vector<CCallRow> r = closed_rows(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].serial, "C3D4");
    EXPECT_EQ(r[0].number, "5");
    EXPECT_EQ(r[0].status, "no card");
    EXPECT_EQ(r[0].recording, "");
}

TEST_F(TelrecService, ACardThatCannotRecordFailsTheCallWithItsReason)
{
    start_service({}, "gone");
    expected_.push_back("telephone A1B2: telsnd could not record from gone");
    vtel_do("handset up");
    vtel_do("handset down");
    std::vector<CCallRow> r = closed_rows(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, "failed: telsnd could not record from gone");
    EXPECT_EQ(r[0].recording, "");
}

// The telsnd of the telephone as the service reports it, 0 when none.
int telsnd_pid(const std::string& status_file)
{
    const std::string s = support::read_file(status_file);
    const size_t at = s.find("\"telsnd_pid\" : ");
    return at == std::string::npos ? 0 : atoi(s.c_str() + at + 15);
}

TEST_F(TelrecService, TelsndKilledMidCallFailsTheCallAndIsRestarted)
{
    start_service();
    const int first = telsnd_pid(data() + "/status.json");
    ASSERT_GT(first, 0);
    vtel_do("handset up");
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    expected_.push_back("telephone A1B2: telsnd stopped during the call");
    ASSERT_TRUE(wait_until([&] {
        const int now = telsnd_pid(data() + "/status.json");
        return now > 0 && now != first;
    }));
    vtel_do("handset down");
    std::vector<CCallRow> r = closed_rows(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, "failed: telsnd stopped during the call");

    // The new telsnd records the next call.
    vtel_do("handset up");
    std::this_thread::sleep_for(1s);
    vtel_do("handset down");
    r = closed_rows(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].status, "recorded");
    EXPECT_GT(r[1].size, 0);
}

TEST_F(TelrecService, UnplugMidCallCutsTheCallShortAndStopsItsTelsnd)
{
    start_service();
    const int child = telsnd_pid(data() + "/status.json");
    ASSERT_GT(child, 0);
    vtel_do("call 4711");
    vtel_do("ring");
    vtel_do("handsfree on");
    std::this_thread::sleep_for(1s);
    library_log_->expect_error("read failed");  // the library's word for a pulled cable
    vtel_do("unplug");
    std::vector<CCallRow> r = closed_rows(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, "cut short: telephone removed");
    EXPECT_EQ(r[0].number, "4711");
    EXPECT_TRUE(r[0].end);
    EXPECT_TRUE(wait_until([&] { return kill(child, 0) != 0; }));
}

TEST_F(TelrecService, OneServicePerUser)
{
    start_service();
    expected_.push_back("already running for this user (pid " + std::to_string(getpid()) + ")");
    CService second(options_);
    std::atomic<bool> stop{true};
    EXPECT_EQ(second.run(stop), 1);
}

}  // namespace
