// telrec's service end to end: the library on a virtual telephone (linked
// in), telsnd as its child on the virtual sound card, whose capture plays a
// known tone; the outcome is read from the call log and the files.
#include <gtest/gtest.h>
#include <signal.h>
#include <json/json.h>
#include <sqlite3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "call_log.h"
#include "files.h"
#include "options.h"
#include "service.h"
#include "desk_fixture.h"
#include "run_telrec.h"

namespace {

using namespace telrec;
using namespace telrec_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The desk (desk_fixture.h) with the service on the card vphone, or another.
class TelrecService : public telrec_test::TelrecDesk {
protected:
    // SetUp prepares only the desk; each test starts the service itself, so a test can first lay
    // down a call log or a file for the service to find.
    void SetUp() override { set_up_desk("telrec_svc_", "data", 30); }

    // Extra options come after the fixed ones. The card argument pairs the telephone with serial
    // A1B2 to a sound card, and one test gives a card that cannot record. An ASSERT in this helper
    // returns only from the helper, not from the test.
    void start_service(std::vector<std::string> extra = {}, const std::string& card = "vphone")
    {
        // The page on a free port: tests run side by side.
        std::vector<std::string> args = {
            "run",          "--allow-root", "--telsnd", TELSND_PATH,  "--card",
            "A1B2=" + card, "--ring-gap",   "2",        "--web-port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(TelrecDesk::start_service(args));
    }

    // Opens calls.db anew on each call and lists every row (an empty filter). A log that cannot be
    // opened or read gives no rows, so waiting callers simply go on polling.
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
        // Counts the rows whose status is no longer in progress; the last rows read are returned
        // even if the wait ran out, so the caller's size check reports any shortfall.
        wait_until([&] {
            r = rows();
            size_t closed = 0;
            for (const CCallRow& c : r)
                closed += c.status != kStatusInProgress;
            return closed >= n;
        });
        return r;
    }
};

TEST_F(TelrecService, AnsweredCallIsRecordedAndAnUnansweredOneMissed)
{
    start_service();
    vtel_do("call 88123456");
    vtel_do("ring");
    // The telephone rings for 300 ms before it is answered.
    std::this_thread::sleep_for(300ms);
    vtel_do("handset up");
    // Two seconds between answer and hang-up make both the answer-to-end span and the logged
    // length about 2 s, with 1 s allowed either way.
    std::this_thread::sleep_for(2s);
    vtel_do("handset down");
    std::vector<CCallRow> r = closed_rows(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].direction, "in");
    EXPECT_EQ(r[0].number, "88123456");
    EXPECT_EQ(r[0].status, "recorded");
    EXPECT_EQ(r[0].source, "live");
    EXPECT_EQ(r[0].serial, "A1B2");
    // Both times are optional, so they are checked before being subtracted.
    ASSERT_TRUE(r[0].answer && r[0].end);
    EXPECT_NEAR(std::chrono::duration<double>(*r[0].end - *r[0].answer).count(), 2.0, 1.0);
    EXPECT_NEAR(r[0].length, 2.0, 1.0);

    // The file: named as documented, the user's own, an MP3 stream.
    const std::regex name(
        ".*/recordings/[0-9]{4}/[0-9]{2}/[0-9]{2}/[0-9]{6}-in-88123456-A1B2\\.mp3");
    // The file is named recordings/YYYY/MM/DD/HHMMSS-direction-number-serial.mp3.
    EXPECT_TRUE(std::regex_match(r[0].recording, name)) << r[0].recording;
    struct stat st {};
    ASSERT_EQ(stat(r[0].recording.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The row's size matches the file on disk.
    EXPECT_EQ(r[0].size, st.st_size);
    const std::string mp3 = support::read_file(r[0].recording);
    ASSERT_GT(mp3.size(), 1000u);
    const bool id3 = mp3.compare(0, 3, "ID3") == 0;
    // An MP3 stream begins either with an ID3 tag or with a frame sync: the byte 0xFF followed by
    // a byte whose top three bits are set.
    const bool sync = uint8_t(mp3[0]) == 0xFF && (uint8_t(mp3[1]) & 0xE0) == 0xE0;
    EXPECT_TRUE(id3 || sync);

    // Rings that stop without an answer: a missed call, no recording.
    vtel_do("call 5551234");
    vtel_do("ring");
    // The second call appears at index 1, so the test relies on list giving the oldest row first.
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
    // Dialling the keys 0, 3, 0 and then ending the dial gives the outgoing call its number 030.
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
    // A 44-byte WAV header keeps the data chunk's size in its last four bytes, at offset 40.
    memcpy(&data_size, wav.data() + 40, 4);
    EXPECT_EQ(data_size, wav.size() - 44);  // the header states its data
    // Four bytes per frame, for two 16-bit channels; frames divided by kRate gives the length in
    // seconds.
    const size_t frames = (wav.size() - 44) / 4;
    EXPECT_NEAR(double(frames) / kRate, 3.0, 1.0);
    // The tone from the first samples on (zero crossings of the left channel).
    int crossings = 0;
    int16_t prev = 0;
    // Each change of sign counts once, and a sine crosses zero twice per period, so the frequency
    // is crossings / 2 / seconds; for example, 1200 crossings in 3 s give 200 Hz.
    for (size_t i = 0; i < frames; ++i) {
        int16_t s = 0;
        memcpy(&s, wav.data() + 44 + i * 4, 2);
        if ((prev < 0) != (s < 0))
            ++crossings;
        prev = s;
    }
    EXPECT_NEAR(crossings / 2.0 / (double(frames) / kRate), kToneHz, 20);
    int16_t first = 0;
    // Offset 44 + 4 is frame 1's left sample; a sine's first sample may itself be 0, so the second
    // sample shows whether the tone runs from the start.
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
    // local_text begins with "YYYY-MM-DD HH:MM", so characters 5 to 15 are "MM-DD HH:MM".
    const std::string minute = local_text(rows()[0].start).substr(5, 11);  // MM-DD HH:MM
    // An uploaded record of the same number and minute must merge into the logged call, not add a
    // row.
    vtel_do("record answered 777 " + minute);                              // the call just logged
    vtel_do("record missed 123 01-02 03:04");
    vtel_do("record missed 123 01-02 03:04");  // uploaded twice
    vtel_do("uploaddone");
    std::vector<CCallRow> r = closed_rows(2);
    // A further wait and a fresh read, so a late duplicate row would still be caught by the count
    // of two.
    std::this_thread::sleep_for(500ms);
    r = rows();
    ASSERT_EQ(r.size(), 2u);
    // Rows may come in either order, so the uploaded one is picked out by its source.
    const CCallRow& up = r[0].source == "uploaded" ? r[0] : r[1];
    EXPECT_EQ(up.source, "uploaded");
    EXPECT_EQ(up.number, "123");
    EXPECT_EQ(up.direction, "missed");
    EXPECT_EQ(local_text(up.start).substr(5, 11), "01-02 03:04");
}

TEST_F(TelrecService, CommandLineListsTheLogAndTellsTheStatus)
{
    int code = -1;
    std::string out = run_telrec("status", code);
    // status exits with 3 when no service is running.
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
    // The service runs inside this test process, so its pid is the test's own.
    EXPECT_NE(out.find("telrec is running (pid " + std::to_string(getpid()) + ")"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("telephone A1B2 (SSS1629 USB Phone): card vphone; call in 88123456"),
              std::string::npos)
        << out;
    // Port 0 was asked for, so the page is on a free, non-zero loopback port.
    EXPECT_TRUE(std::regex_search(
        out, std::regex("the call log's page: "
                        "http://127\\.0\\.0\\.1:[1-9][0-9]*/ \\(telrec open\\)\n")))
        << out;
    vtel_do("handset down");
    vtel_do("handset up");  // an outgoing call, no number
    vtel_do("handset down");
    ASSERT_EQ(closed_rows(2).size(), 2u);

    // --number 1234 matches 88123456, so the filter finds a number that contains the digits; the
    // numberless outgoing call is left out.
    out = run_telrec("list --number 1234 --json", code);
    EXPECT_EQ(code, 0);
    Json::Value rows;
    ASSERT_TRUE(Json::Reader().parse(out, rows)) << out;
    ASSERT_EQ(rows.size(), 1u) << out;
    EXPECT_EQ(rows[0]["number"].asString(), "88123456");
    EXPECT_EQ(rows[0]["status"].asString(), "recorded");
    EXPECT_EQ(rows[0]["direction"].asString(), "in");
    // The 36 characters of a UUID in its hyphenated text form.
    EXPECT_EQ(rows[0]["uuid"].asString().size(), 36u);

    const std::string today = local_text(std::chrono::system_clock::now()).substr(0, 10);
    // The same date for --since and --until covers the whole of that day.
    out = run_telrec("list --direction out --since " + today + " --until " + today, code);
    EXPECT_EQ(code, 0);
    EXPECT_NE(out.find(" out "), std::string::npos) << out;
    EXPECT_EQ(out.find("88123456"), std::string::npos) << out;
    // A start date far ahead leaves no rows.
    out = run_telrec("list --since 2199-12-31", code);
    EXPECT_EQ(out.find("recorded"), std::string::npos) << out;

    out = run_telrec("list --since yesterday", code);
    // A bad command line exits with 2, the same code later used for export without --csv.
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
    // A second connection to the same log file, outside telrec.
    ASSERT_EQ(sqlite3_open((data() + "/calls.db").c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once and keeps it until the COMMIT below.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The message the service is to print while the lock holds; the stderr checks at teardown
    // expect it.
    expected_.push_back("database is locked (the call's row is kept and written later)");
    vtel_do("handset down");
    // Seven seconds outlast telrec's 5 s wait, so its update has failed and the row still reads in
    // progress.
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(rows().at(0).status, "in progress");
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // Once the lock is gone, the kept row is written with its end and file.
    std::vector<CCallRow> r = closed_rows(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, "recorded");
    EXPECT_TRUE(r[0].end);
    EXPECT_GT(r[0].size, 0);
}

TEST(TelrecProgram, RefusesRootWithoutAllowRoot)
{
    // Without root there is nothing to refuse.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    int code = -1;
    // With no arguments, telrec runs its default command.
    const std::string out = run_telrec("", code);
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("telrec: refusing to run as root"), std::string::npos) << out;
    EXPECT_NE(out.find("--allow-root"), std::string::npos) << out;
}

TEST_F(TelrecService, ATelephoneWithoutACardHasItsCallsLoggedWithoutRecordings)
{
    // A second telephone, C3D4, which no --card pairs with a sound card.
    vtel_do("plug sss1629 serial=C3D4");
    start_service();
    // Waits until the service reports the new telephone in status.json.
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
    // A telephone with no card still has its call logged, with the number and "no card" as status.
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
    // The reason telsnd gave follows "failed: " in the status.
    EXPECT_EQ(r[0].status, "failed: telsnd could not record from gone");
    EXPECT_EQ(r[0].recording, "");
}

// The telsnd of the telephone as the service reports it, 0 when none.
int telsnd_pid(const std::string& status_file)
{
    // Looks for the key as a JSON writer lays it out, with " : " between key and value.
    const std::string s = support::read_file(status_file);
    const size_t at = s.find("\"telsnd_pid\" : ");
    // 15 is the length of the quoted key with its " : "; atoi reads the digits after it, and a
    // missing key gives 0.
    return at == std::string::npos ? 0 : atoi(s.c_str() + at + 15);
}

TEST_F(TelrecService, TelsndKilledMidCallFailsTheCallAndIsRestarted)
{
    start_service();
    const int first = telsnd_pid(data() + "/status.json");
    ASSERT_GT(first, 0);
    vtel_do("handset up");
    std::this_thread::sleep_for(1s);
    // The child is killed mid-call, not asked to stop.
    ASSERT_EQ(kill(first, SIGKILL), 0);
    expected_.push_back("telephone A1B2: telsnd stopped during the call");
    // A different non-zero pid shows that the service has started a new telsnd.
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
    // Handsfree answers the ringing call without lifting the handset.
    vtel_do("handsfree on");
    std::this_thread::sleep_for(1s);
    library_log_->expect_error("read failed");  // the library's word for a pulled cable
    vtel_do("unplug");
    std::vector<CCallRow> r = closed_rows(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, "cut short: telephone removed");
    EXPECT_EQ(r[0].number, "4711");
    EXPECT_TRUE(r[0].end);
    // kill with signal 0 fails once the child process no longer exists.
    EXPECT_TRUE(wait_until([&] { return kill(child, 0) != 0; }));
}

TEST_F(TelrecService, OneServicePerUser)
{
    start_service();
    expected_.push_back("already running for this user (pid " + std::to_string(getpid()) + ")");
    // A second service with the same options, in the same process as the first one.
    CService second(options_);
    std::atomic<bool> stop{true};
    // It exits with 1 after printing the already-running message listed above.
    EXPECT_EQ(second.run(stop), 1);
}

}  // namespace

TEST_F(TelrecService, CommandLineShowsPlaysExportsAndDeletesACall)
{
    start_service();
    vtel_do("call 88123456");
    vtel_do("ring");
    vtel_do("handset up");
    std::this_thread::sleep_for(2s);
    vtel_do("handset down");
    vtel_do("handset up");  // in progress while the commands run
    // The first call closed and the second one's row there (the service
    // may write them in either order).
    std::vector<CCallRow> r;
    // Both rows must be there and the first one closed before the commands run against them.
    ASSERT_TRUE(wait_until([&] {
        r = rows();
        return r.size() == 2 && r[0].status != kStatusInProgress;
    })) << r.size()
        << " calls";
    // The closed call is at index 0 and the one still in progress at index 1.
    const CCallRow& call = r[0];
    const CCallRow& live = r[1];
    const std::string id = std::to_string(call.id);

    int code = -1;
    std::string out = run_telrec("show " + id, code);
    EXPECT_EQ(code, 0) << out;
    // show lays out each label padded to the 11th column, followed by its value.
    for (const std::string& line :
         {"call       " + id + " (" + call.uuid + ")", std::string("number     88123456"),
          std::string("status     recorded"), "recording  " + call.recording})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    out = run_telrec("show " + id + " --json", code);
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(out, v)) << out;
    EXPECT_EQ(v["number"].asString(), "88123456");

    out = run_telrec("export --csv", code);
    EXPECT_EQ(code, 0) << out;
    // rfind at position 0 tests whether the output begins with the CSV header.
    EXPECT_EQ(out.rfind("id,uuid,desk,serial,product,direction,parallel,number,start,", 0), 0u)
        << out;
    // CSV lines end with \r\n, so the call's row follows one.
    EXPECT_NE(out.find("\r\n" + id + "," + call.uuid + ","), std::string::npos) << out;
    EXPECT_NE(out.find(",88123456,"), std::string::npos) << out;
    out = run_telrec("export --csv --number 999", code);
    // A single newline means only the header was written.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;  // the header alone
    out = run_telrec("export", code);
    EXPECT_EQ(code, 2);

    // Played through a telsnd of its own on the virtual card.
    out = run_telrec("play " + id + " --device vphone --telsnd '" TELSND_PATH "'", code);
    EXPECT_EQ(code, 0) << out;
    // The virtual card's playback lands in played.raw in the test home; more than 8000 bytes shows
    // the recording was played.
    EXPECT_GT(fs::file_size(home_ + "/played.raw"), 8000u) << out;

    // Delete: the row and its file; not a call in progress, not twice.
    out = run_telrec("delete " + std::to_string(live.id), code);
    // A call in progress cannot be deleted; exit code 1.
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("call " + std::to_string(live.id) + " is in progress"), std::string::npos)
        << out;
    out = run_telrec("delete " + id, code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_FALSE(fs::exists(call.recording));
    // Only the live call's row is left.
    EXPECT_EQ(rows().size(), 1u);
    // After deletion, each of delete, show and play reports the ID as unknown, with exit code 1.
    for (const char* cmd : {"delete ", "show ", "play "}) {
        out = run_telrec(std::string(cmd) + id, code);
        EXPECT_EQ(code, 1) << cmd;
        EXPECT_NE(out.find("telrec: no call " + id), std::string::npos) << out;
    }
    // An ID that is not a number is a command-line error, exit code 2.
    out = run_telrec("show twelve", code);
    EXPECT_EQ(code, 2);
    EXPECT_NE(out.find("telrec show takes the ID of a call"), std::string::npos) << out;
    // The live call is ended so the service stops with no call in progress.
    vtel_do("handset down");
    ASSERT_EQ(closed_rows(1).size(), 1u);
}

TEST_F(TelrecService, BelowTheFreeSpaceFloorCallsAreLoggedWithoutRecordings)
{
    // No file system here has 16 TB free.
    start_service({"--min-free", "16777216"});
    // 16777216 MB is 2^24 MB, that is 16 TB; only the start of the message is given, because it
    // goes on with the folder's path.
    expected_.push_back("less than 16777216 MB free in ");
    for (const char* number : {"111", "222"}) {
        vtel_do(std::string("call ") + number);
        vtel_do("ring");
        vtel_do("handset up");
        vtel_do("handset down");
    }
    std::vector<CCallRow> r = closed_rows(2);
    ASSERT_EQ(r.size(), 2u);
    for (const CCallRow& c : r) {
        EXPECT_EQ(c.status, "failed: less than 16777216 MB free for recordings");
        EXPECT_EQ(c.recording, "");
    }
    // The service is stopped first, so all of its output is in the capture.
    stop_service();
    // Said once, not at every call.
    const std::string err = testing::internal::GetCapturedStderr();
    // Reading the capture ends it, so capture is started again and the text written back for the
    // teardown checks.
    testing::internal::CaptureStderr();
    std::cerr << err;  // for TearDown's checks
    size_t said = 0;
    // Counts each occurrence; ++at moves past the match, so the same one is not found twice.
    for (size_t at = 0; (at = err.find("MB free in ", at)) != std::string::npos; ++at)
        ++said;
    EXPECT_EQ(said, 1u) << err;
}

TEST_F(TelrecService, OldCallsAndTheirRecordingsAreRemovedAfterTheKeptDays)
{
    // A log with a call of 40 days ago and one of yesterday, both recorded.
    fs::create_directories(data() + "/recordings");
    const time_point now = std::chrono::system_clock::now();
    std::string files[2];
    {
        // The log is filled directly, before the service starts, as if by an earlier run.
        CCallLog log;
        ASSERT_TRUE(log.open(data() + "/calls.db")) << log.error();
        int i = 0;
        for (const int days : {40, 1}) {
            CCallRow c;
            c.desk = "desk";
            c.serial = "A1B2";
            c.direction = "in";
            c.number = std::to_string(days);
            // One call starts 40 days back and one 1 day back; each is given a 3-byte file and a
            // size of 3.
            c.start = now - std::chrono::hours(24 * days);
            c.end = c.start + 30s;
            c.status = kStatusRecorded;
            files[i] = data() + "/recordings/" + c.number + ".mp3";
            support::write_file(files[i], "ID3");
            c.recording = files[i++];
            c.size = 3;
            ASSERT_TRUE(log.insert(c)) << log.error();
        }
    }
    // With 30 days kept, the 40-day call and its file go, and the 1-day call and its file stay.
    start_service({"--keep-days", "30"});
    ASSERT_TRUE(wait_until([&] { return rows().size() == 1; }));
    EXPECT_EQ(rows()[0].number, "1");
    EXPECT_FALSE(fs::exists(files[0]));
    EXPECT_TRUE(fs::exists(files[1]));
}

TEST_F(TelrecService, EveryEventIsPassedOnToAListener)
{
    // The second program: listening before telrec starts.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding to port 0 on loopback lets the system pick the port, which getsockname then reads
    // back.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    start_service({"--pass-events", std::to_string(ntohs(a.sin_port))});
    // Waits for telrec's connection; the backlog of 1 holds it if telrec connects before this call
    // is reached.
    const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    ASSERT_GE(conn, 0);
    timeval tv{1, 0};
    // A 1 s receive timeout makes read return -1 now and then, so the loop can check its 20 s
    // deadline.
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    vtel_do("call 88123456");
    vtel_do("ring");
    vtel_do("handset up");
    vtel_do("handset down");
    std::string seen;
    const auto end = std::chrono::steady_clock::now() + 20s;
    // Reads until handset_down has arrived, the peer closes, or 20 s pass.
    while (seen.find("\"handset_down\"") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
        char buf[4096];
        const ssize_t n = read(conn, buf, sizeof buf);
        if (n == 0)
            break;
        if (n > 0)
            seen.append(buf, size_t(n));
    }
    close(conn);
    // The library's own lines, unchanged, in their order.
    const size_t call = seen.find(R"("event":"incoming_call","number":"88123456")");
    const size_t up = seen.find(R"("event":"handset_up")");
    const size_t down = seen.find(R"("event":"handset_down")");
    EXPECT_NE(call, std::string::npos) << seen;
    EXPECT_LT(call, up) << seen;
    EXPECT_LT(up, down) << seen;
    EXPECT_NE(down, std::string::npos) << seen;
    // telrec logged the call all the same.
    std::vector<CCallRow> r = closed_rows(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].number, "88123456");
}

TEST_F(TelrecService, AFullDiskEndsTheRecordingWithAWholeFileAndTheCallsReason)
{
    // The recording's file may not grow past 160 kB (5 s of WAV at 8 kHz):
    // to telsnd a full disk. Ignored SIGXFSZ is inherited by telsnd.
    // The limit holds for telrec's own files too: the log is made first,
    // as an earlier run left it, so that its write-ahead file holds only
    // this call's changes, not the making of every table.
    fs::create_directories(data());
    {
        // The log is made and closed here, before the file-size limit is set.
        CCallLog log;
        ASSERT_TRUE(log.open(data() + "/calls.db")) << log.error();
    }
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
    // process.
    signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    // 160 * 1024 = 163840 bytes.
    small.rlim_cur = 160 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    start_service({"--format", "wav"});
    expected_.push_back("telephone A1B2: the recording ended before the call");
    vtel_do("handset up");
    // Full after about 5 s of the call: the file has stopped short of the
    // limit by less than one of telsnd's writes (4000 bytes).
    std::string file;
    ASSERT_TRUE(wait_until(
        [&] {
            Json::Value st;
            Json::Reader().parse(support::read_file(data() + "/status.json"), st);
            for (const Json::Value& t : st["telephones"])
                if (t["call"]["recording"].isString())
                    file = t["call"]["recording"].asString();
            std::error_code ec;
            // Within 4000 bytes of 163840, that is past 159840 bytes; the error_code form keeps a
            // file not yet there from throwing.
            return !file.empty() && fs::file_size(file, ec) + 4000 > 160 * 1024 && !ec;
        },
        60s));
    // telrec has taken telsnd's end report: the call goes on unrecorded.
    ASSERT_TRUE(wait_until([&] {
        // The call object is still there but its recording is null: the call goes on without a
        // file.
        Json::Value st;
        Json::Reader().parse(support::read_file(data() + "/status.json"), st);
        for (const Json::Value& t : st["telephones"])
            if (t["call"].isObject() && t["call"]["recording"].isNull())
                return true;
        return false;
    }));
    vtel_do("handset down");
    std::vector<CCallRow> r = closed_rows(1);
    stop_service();
    // The limit and the signal are restored only after the service has stopped writing.
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, SIG_DFL);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status.rfind("failed: the recording ended before the call", 0), 0u)
        << r[0].status;
    // What fitted, in whole frames, and a header that says so.
    const std::string wav = support::read_file(r[0].recording);
    ASSERT_GT(wav.size(), 44u);
    EXPECT_LE(wav.size(), 160u * 1024);
    // Only whole 4-byte frames are in the file.
    EXPECT_EQ((wav.size() - 44) % 4, 0u);
    uint32_t data_size = 0;
    memcpy(&data_size, wav.data() + 40, 4);
    EXPECT_EQ(data_size, wav.size() - 44);
    EXPECT_EQ(r[0].size, int64_t(wav.size()));
}

TEST_F(TelrecService, AnUnwritableRecordingsFolderFailsTheCallNotTheService)
{
    // Something that is not a folder where the recordings go.
    support::write_file(home_ + "/not-a-folder", "");
    start_service({"--recordings", home_ + "/not-a-folder"});
    // Part of the message that names the folder's path.
    expected_.push_back("not-a-folder/");
    vtel_do("handset up");
    vtel_do("handset down");
    std::vector<CCallRow> r = closed_rows(1);
    ASSERT_EQ(r.size(), 1u);
    // The status starts with "failed: " and the path, and carries the system's error text for the
    // failed folder.
    EXPECT_EQ(r[0].status.rfind("failed: " + home_ + "/not-a-folder/", 0), 0u) << r[0].status;
    EXPECT_NE(r[0].status.find("Not a directory"), std::string::npos) << r[0].status;
    EXPECT_EQ(r[0].recording, "");
}

TEST(TelrecProgram, AReadOnlyDataFolderIsRefusedWithItsReason)
{
    // As root every folder is writable: the program runs as nobody then.
    char tmpl[] = "/tmp/telrec_ro_XXXXXX";
    // mkdtemp makes a fresh folder, and the template is rewritten in place with its name.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string top = tmpl;
    // 0755 so that nobody can enter the top folder.
    chmod(top.c_str(), 0755);
    const std::string data = top + "/telrec";
    // 0500 lets the owner read and enter the folder but not write to it.
    ASSERT_EQ(mkdir(data.c_str(), 0500), 0);
    std::string run = "'" TELREC_PATH "'";
    if (geteuid() == 0) {
        // Given to uid and gid 65534, the one that runs the program below, so that owner cannot
        // write to it.
        ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
        // The build tree may lie below a folder only root can enter (a
        // clone in mktemp -d's folder): nobody runs a copy of the program
        // and its library from here, and a sanitizer's suppressions file
        // is read from a copy too.
        const std::string bin = top + "/bin";
        ASSERT_TRUE(fs::create_directory(bin));
        chmod(bin.c_str(), 0755);
        for (const char* file : {TELREC_PATH, TELHID_SONAME_PATH})
            fs::copy_file(file, bin + "/" + fs::path(file).filename().string());
        std::string env = "LD_LIBRARY_PATH='" + bin + "'";
        // For each sanitizer option that names a suppressions file, the file is copied into bin
        // and the option pointed at the copy.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
            const char* set = getenv(name);
            if (!set)
                continue;
            std::string options = set;
            const size_t at = options.find("suppressions=");
            if (at != std::string::npos) {
                const size_t from = at + strlen("suppressions=");
                // The path ends at a space or colon, or at the end of the text.
                const size_t to = options.find_first_of(" :", from);
                const std::string copy = bin + "/" + name + ".supp";
                fs::copy_file(options.substr(from, to - from), copy);
                // When the path runs to the end, npos as the length replaces everything after
                // from.
                options.replace(from, to == std::string::npos ? to : to - from, copy);
            }
            env += std::string(" ") + name + "='" + options + "'";
        }
        // setpriv switches to uid and gid 65534 with no extra groups, and env sets the library
        // path and the sanitizer options.
        run = "setpriv --reuid=65534 --regid=65534 --clear-groups env " + env + " '" + bin +
              "/telrec'";
    }
    int code = -1;
    std::string out;
    // XDG_DATA_HOME set to top makes top/telrec the data folder.
    FILE* f = popen(("XDG_DATA_HOME='" + top + "' " + run + " 2>&1").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    const int status = pclose(f);
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The folders are removed before the checks, which do not stop the test anyway.
    fs::remove_all(top);
    EXPECT_EQ(code, 1) << out;
    // The refusal names the data folder and the system's reason for it.
    EXPECT_NE(out.find("telrec: " + data), std::string::npos) << out;
    EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
}
