// The call log on a real SQLite database in a temporary folder.
#include "call_log.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "files.h"
#include "wav.h"
#include "wav_repair.h"

namespace {

using namespace telrec;
namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;

// Each test gets a fresh folder, and the log is created inside it at calls.db.
class TelrecCallLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/telrec_log_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/calls.db";
    }
    // The whole folder goes, including any side files SQLite created next to the database.
    void TearDown() override { fs::remove_all(dir_); }

    // A minimal call row for the desk fixture, left in progress. Tests set the end, answer and
    // recording themselves where they need them.
    CCallRow row(const std::string& number, time_point start, const char* direction = "in")
    {
        CCallRow r;
        r.desk = "desk1";
        r.serial = "A1B2";
        r.product = "USB Phone";
        r.direction = direction;
        r.number = number;
        r.start = start;
        r.status = kStatusInProgress;
        return r;
    }

    std::string dir_;
    std::string path_;
    // A whole second, so the text times read back equal.
    const time_point t0_ = std::chrono::system_clock::from_time_t(1'765'000'000);
};

TEST_F(TelrecCallLog, RowsWrittenUpdatedAndReadBackWhole)
{
    CCallLog log;
    ASSERT_TRUE(log.open(path_)) << log.error();
    // A file that did not exist is created at the current schema version.
    EXPECT_EQ(log.schema_version(), CCallLog::kSchemaVersion);

    CCallRow r = row("88123456", t0_);
    ASSERT_TRUE(log.insert(r)) << log.error();
    // insert fills in the row's id and a 36-character uuid, so the same row object can then be
    // passed to update.
    EXPECT_GT(r.id, 0);
    EXPECT_EQ(r.uuid.size(), 36u);
    r.answer = t0_ + seconds(4);
    r.end = t0_ + seconds(34);
    r.recording = dir_ + "/a.mp3";
    r.size = 12345;
    r.length = 29.5;
    r.status = kStatusRecorded;
    // update rewrites the stored row from r, found by the id that insert gave it.
    ASSERT_TRUE(log.update(r)) << log.error();

    auto rows = log.list({});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    const CCallRow& got = rows->front();
    EXPECT_EQ(got.uuid, r.uuid);
    EXPECT_EQ(got.desk, "desk1");
    EXPECT_EQ(got.serial, "A1B2");
    EXPECT_EQ(got.product, "USB Phone");
    EXPECT_EQ(got.number, "88123456");
    EXPECT_EQ(got.start, t0_);
    EXPECT_EQ(got.answer, t0_ + seconds(4));
    EXPECT_EQ(got.end, t0_ + seconds(34));
    EXPECT_EQ(got.recording, r.recording);
    EXPECT_EQ(got.size, 12345);
    EXPECT_DOUBLE_EQ(got.length, 29.5);
    EXPECT_EQ(got.status, "recorded");
    // The source is never set by the test, yet it reads back as "live".
    EXPECT_EQ(got.source, "live");

    // The texts other programs read: local and UTC times, the duration.
    sqlite3* db = nullptr;
    // A separate raw SQLite connection reads the derived text columns the way an outside program
    // would. The duration is 34, which is end minus start (34 s), not end minus answer (30 s).
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT start_utc, start_local, duration FROM calls", -1, &s,
                                 nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))), utc_text(t0_));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 1))),
              local_text(t0_));
    EXPECT_DOUBLE_EQ(sqlite3_column_double(s, 2), 34.0);
    sqlite3_finalize(s);
    sqlite3_close(db);
}

// Four calls are made one day apart. list returns them oldest first, which is the order every
// expected vector below follows.
TEST_F(TelrecCallLog, FiltersByNumberPartDatesAndDirection)
{
    CCallLog log;
    ASSERT_TRUE(log.open(path_)) << log.error();
    const struct {
        const char* number;
        int day;
        const char* direction;
    } calls[] = {
        {"88123456", 0, "in"}, {"0301234", 1, "out"}, {"88999", 2, "missed"}, {"", 3, "in"}};
    std::set<std::string> uuids;
    for (const auto& c : calls) {
        CCallRow r = row(c.number, t0_ + std::chrono::hours(24 * c.day), c.direction);
        r.status = kStatusRecorded;
        ASSERT_TRUE(log.insert(r));
        uuids.insert(r.uuid);
    }
    EXPECT_EQ(uuids.size(), 4u);

    auto numbers = [&](const CListFilter& f) {
        std::vector<std::string> n;
        const std::optional<std::vector<CCallRow>> rows = log.list(f);
        EXPECT_TRUE(rows) << log.error();
        if (rows)
            for (const CCallRow& r : *rows)
                n.push_back(r.number);
        return n;
    };
    using v = std::vector<std::string>;
    CListFilter f;
    // An empty filter returns every row, including the call with an empty number.
    EXPECT_EQ(numbers(f), (v{"88123456", "0301234", "88999", ""}));
    f.number = "88";
    // "88" matches any part of the number: both 88123456 and 88999.
    EXPECT_EQ(numbers(f), (v{"88123456", "88999"}));
    f = {};
    f.direction = "out";
    EXPECT_EQ(numbers(f), (v{"0301234"}));
    f = {};
    f.since = t0_ + std::chrono::hours(24);
    f.until = t0_ + std::chrono::hours(48) + seconds(1);
    // The range starts exactly at the day-1 call. The extra second keeps the day-2 call, which
    // starts exactly 48 h in, inside the range.
    EXPECT_EQ(numbers(f), (v{"0301234", "88999"}));
    // "%" combined with the date range matches nothing, because no number contains a percent sign.
    // This shows it is not used as a SQL wildcard.
    f.number = "%";  // no pattern: a literal part of the number
    EXPECT_EQ(numbers(f), v{});
}

TEST_F(TelrecCallLog, OpenCallsAreClosedAsInterruptedAtTheNextOpen)
{
    {
        // Closing this scope without finishing the second call stands in for the process ending
        // mid-call.
        CCallLog log;
        ASSERT_TRUE(log.open(path_));
        CCallRow done = row("1", t0_);
        done.status = kStatusRecorded;
        done.end = t0_ + seconds(5);
        ASSERT_TRUE(log.insert(done));
        CCallRow open = row("2", t0_ + seconds(10));
        open.recording = dir_ + "/2.mp3";
        ASSERT_TRUE(log.insert(open));
        // The process dies here: the row stays "in progress".
    }
    CCallLog log;
    ASSERT_TRUE(log.open(path_));
    // close_interrupted returns the rows it closed, with their recording paths, so the caller can
    // deal with the files that were left behind.
    auto closed = log.close_interrupted();
    ASSERT_TRUE(closed);
    ASSERT_EQ(closed->size(), 1u);
    EXPECT_EQ(closed->front().number, "2");
    EXPECT_EQ(closed->front().recording, dir_ + "/2.mp3");
    auto rows = log.list({}).value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].status, "recorded");
    EXPECT_EQ(rows[1].status, "interrupted");
    // A second pass finds nothing, because the rows it closed are no longer in progress.
    EXPECT_EQ(log.close_interrupted()->size(), 0u);
}

TEST_F(TelrecCallLog, SameTelephoneNumberAndMinuteIsTheSameCall)
{
    CCallLog log;
    ASSERT_TRUE(log.open(path_));
    // Start at a whole minute plus 20 s; answered 50 s later, in the next.
    const time_point minute = t0_ - seconds(std::chrono::system_clock::to_time_t(t0_) % 60);
    CCallRow r = row("555", minute + seconds(20));
    r.answer = minute + seconds(70);
    ASSERT_TRUE(log.insert(r));
    // has_call matches on the serial, the number and either the start's minute or the answer's
    // minute. Here +59 s is still the start minute, +60 s is the answer minute, and +120 s is
    // neither.
    EXPECT_TRUE(log.has_call("A1B2", "555", minute).value());
    EXPECT_TRUE(log.has_call("A1B2", "555", minute + seconds(59)).value());
    EXPECT_TRUE(log.has_call("A1B2", "555", minute + seconds(60)).value());  // the answer
    EXPECT_FALSE(log.has_call("A1B2", "555", minute + seconds(120)).value());
    EXPECT_FALSE(log.has_call("A1B2", "556", minute).value());
    EXPECT_FALSE(log.has_call("OTHER", "555", minute).value());
}

TEST_F(TelrecCallLog, WalModeAndANewerSchemaIsRefusedUntouched)
{
    {
        CCallLog log;
        ASSERT_TRUE(log.open(path_));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    // A log opened once and closed again is left in WAL journal mode.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))), "wal");
    sqlite3_finalize(s);
    // user_version is set above the schema this code knows, and the next open must refuse that
    // file with a message naming the version.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 7", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    CCallLog log;
    EXPECT_FALSE(log.open(path_));
    EXPECT_NE(log.error().find("schema version 7 is newer"), std::string::npos) << log.error();
}

TEST_F(TelrecCallLog, AFolderThatCannotHoldTheLogFailsWithItsReason)
{
    CCallLog log;
    // A missing parent folder is not created. The error names the path.
    EXPECT_FALSE(log.open(dir_ + "/missing/calls.db"));
    EXPECT_NE(log.error().find("missing/calls.db"), std::string::npos) << log.error();
    CCallLog reader;
    // Opened as a reader (second argument true), a file that does not exist is not created either.
    EXPECT_FALSE(reader.open(dir_ + "/none.db", true));
}

TEST(TelrecClockText, TelephoneTimesGetTheLatestYearNotInTheFuture)
{
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 3;
    tm.tm_hour = 12;
    // tm_isdst -1 lets mktime work out daylight saving, so `now` is local noon on the third of
    // January.
    tm.tm_isdst = -1;
    const time_point now = std::chrono::system_clock::from_time_t(mktime(&tm));
    const struct {
        const char* text;
        const char* local;  // "" when refused
    } cases[] = {
        {"1-3 9:30", "2026-01-03 09:30:00"},
        {"1-4 8:05", "2026-01-04 08:05:00"},     // a telephone clock a little ahead
        {"12-31 23:59", "2025-12-31 23:59:00"},  // last year
        {"2-29 10:00", "2024-02-29 10:00:00"},   // the last leap year
        {"13-1 1:00", ""},
        {"4-31 1:00", ""},
        {"1-3 24:00", ""},
        {"1-3 9:30x", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto t = phone_time(c.text, now);
        if (*c.local == 0) {
            EXPECT_FALSE(t);
        } else {
            ASSERT_TRUE(t);
            EXPECT_EQ(local_text(*t), c.local);
        }
    }
    EXPECT_TRUE(local_date("2026-01-03"));
    EXPECT_FALSE(local_date("2026-1-3x"));
    EXPECT_FALSE(local_date("yesterday"));
    // A year that local time cannot represent is refused rather than wrapped.
    EXPECT_FALSE(local_date("2999-01-01"));  // beyond what the clock holds
    // local_date_after gives the start of the following day, rolling over the month: 03-31 becomes
    // 04-01 at midnight.
    EXPECT_EQ(local_text(*local_date_after("2026-03-31")), "2026-04-01 00:00:00");
}

}  // namespace

namespace {

TEST(TelrecWavRepair, SizesOfAKilledRecordingAreSetFromTheFile)
{
    char tmpl[] = "/tmp/telrec_wav_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/a.wav";
    // A header as written at the start of a recording (sizes 0), 1001
    // frames of 4 bytes and half a frame.
    std::string wav = support::make_wav(std::string(1001 * 4, '\x11'), 8000, 2, 16);
    wav.append(2, '\x22');
    memset(wav.data() + 4, 0, 4);
    memset(wav.data() + 40, 0, 4);
    support::write_file(path, wav);
    std::string error;
    ASSERT_TRUE(telrec::repair_wav_header(path, error)) << error;
    const std::string fixed = support::read_file(path);
    uint32_t riff = 0, data = 0;
    memcpy(&riff, fixed.data() + 4, 4);
    memcpy(&data, fixed.data() + 40, 4);
    // Only whole frames are counted: 1001 × 4 = 4004 bytes of data, with the trailing 2 bytes left
    // out. The RIFF size is 4004 + 36 = 4040.
    EXPECT_EQ(data, 1001u * 4);
    EXPECT_EQ(riff, 1001u * 4 + 36);
    EXPECT_EQ(fixed.substr(44, 1001 * 4), wav.substr(44, 1001 * 4));  // samples untouched

    // The text is long enough for a header, so the refusal comes from the missing RIFF mark and
    // not from the size.
    support::write_file(path, "ID3 not a wav file at all, but long enough for a header......");
    EXPECT_FALSE(telrec::repair_wav_header(path, error));
    EXPECT_NE(error.find("not a WAV file"), std::string::npos);
    // A file that does not exist fails too.
    EXPECT_FALSE(telrec::repair_wav_header(std::string(tmpl) + "/none.wav", error));
    fs::remove_all(tmpl);
}

}  // namespace

// Removing a call: the row goes with what `also` removes, or neither goes.
TEST_F(TelrecCallLog, RemovalIsAllOrNothingAndSparesCallsInProgress)
{
    CCallLog log;
    ASSERT_TRUE(log.open(path_)) << log.error();
    // Three rows are inserted. live stays in progress, while old_call and recent are finished
    // below.
    CCallRow old_call = row("111", t0_ - std::chrono::hours(48));
    CCallRow live = row("222", t0_ - std::chrono::hours(47));
    CCallRow recent = row("333", t0_);
    for (CCallRow* r : {&old_call, &live, &recent})
        ASSERT_TRUE(log.insert(*r)) << log.error();
    old_call.status = recent.status = kStatusRecorded;
    old_call.end = old_call.start + seconds(30);
    recent.end = recent.start + seconds(30);
    ASSERT_TRUE(log.update(old_call) && log.update(recent)) << log.error();

    // Only finished calls older than the cut, oldest first.
    const auto ids = log.finished_before(t0_ - std::chrono::hours(1));
    ASSERT_TRUE(ids) << log.error();
    EXPECT_EQ(*ids, std::vector<int64_t>{old_call.id});

    // `also` fails: the row stays, with its reason.
    EXPECT_FALSE(log.remove(old_call.id, [](const CCallRow&, std::string& why) {
        why = "recording: Permission denied";
        return false;
    }));
    EXPECT_EQ(log.error(), "recording: Permission denied");
    ASSERT_TRUE(log.get(old_call.id)) << log.error();

    int64_t seen = 0;
    // On success, `also` receives the stored row before it goes.
    EXPECT_TRUE(log.remove(old_call.id, [&](const CCallRow& r, std::string&) {
        seen = r.id;
        return true;
    })) << log.error();
    EXPECT_EQ(seen, old_call.id);
    EXPECT_FALSE(log.get(old_call.id));
    // get on a removed id fails, and error() names the id.
    EXPECT_EQ(log.error(), "no call " + std::to_string(old_call.id));

    // A call in progress is refused before `also` is needed, so nullptr is enough here. An unknown
    // id is refused the same way.
    EXPECT_FALSE(log.remove(live.id, nullptr));
    EXPECT_EQ(log.error(), "call " + std::to_string(live.id) + " is in progress");
    EXPECT_FALSE(log.remove(9999, nullptr));
    EXPECT_EQ(log.error(), "no call 9999");

    // The log is usable after each refusal (no transaction left open).
    CCallRow next = row("444", t0_);
    // A successful insert after the refusals shows that none of them left the database locked.
    EXPECT_TRUE(log.insert(next)) << log.error();
}

namespace {

// The outbox: changes wait in the order they were made; a row sent while it
// changed again stays waiting with its newer state.
TEST_F(TelrecCallLog, OutboxKeepsTheOrderOfChangesAndClearsOnlyTheChangeSent)
{
    CCallLog log;
    ASSERT_TRUE(log.open(path_)) << log.error();
    CCallRow a = row("111", t0_), b = row("222", t0_ + seconds(5));
    ASSERT_TRUE(log.insert(a)) << log.error();
    ASSERT_TRUE(log.insert(b)) << log.error();
    // Updating a after b was inserted moves a behind b in the outbox, and a carries its newest
    // status.
    a.status = kStatusRecorded;  // a changes after b: a is now sent after b
    ASSERT_TRUE(log.update(a)) << log.error();
    std::optional<std::vector<COutboxRow>> out = log.outbox(10);
    ASSERT_TRUE(out) << log.error();
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[0].row.uuid, b.uuid);
    EXPECT_EQ((*out)[1].row.uuid, a.uuid);
    EXPECT_EQ((*out)[1].row.status, kStatusRecorded);
    // Change numbers grow with each change, and the outbox is ordered by them.
    EXPECT_LT((*out)[0].change, (*out)[1].change);
    EXPECT_EQ(log.waiting(), 2);

    // b changes while its older state is on its way: clearing that older
    // change leaves the newer one waiting.
    const COutboxRow old_b = (*out)[0];
    b.status = kStatusMissed;
    ASSERT_TRUE(log.update(b)) << log.error();
    // Clearing b with its older change number leaves b waiting, because its stored change is now
    // newer than the one that was sent.
    ASSERT_TRUE(log.sent(old_b.row.id, old_b.change)) << log.error();
    ASSERT_TRUE(log.sent(a.id, (*out)[1].change)) << log.error();
    out = log.outbox(10);
    ASSERT_TRUE(out) << log.error();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].row.uuid, b.uuid);
    EXPECT_EQ((*out)[0].row.status, kStatusMissed);
    ASSERT_TRUE(log.sent(b.id, (*out)[0].change)) << log.error();
    EXPECT_EQ(log.waiting(), 0);
    // The next change after an empty outbox still waits.
    ASSERT_TRUE(log.update(a)) << log.error();
    EXPECT_EQ(log.waiting(), 1);
    // limit
    ASSERT_TRUE(log.update(b)) << log.error();
    // With a limit of 1 only a is returned, since it changed before b.
    out = log.outbox(1);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].row.uuid, a.uuid);
}

// A log of the version before the outbox: brought up to date, all of its
// rows wait for the office, oldest first; a reader takes it as it is.
TEST_F(TelrecCallLog, AnOlderLogGetsItsRowsIntoTheOutbox)
{
    std::vector<std::string> uuids;
    {
        CCallLog log;
        ASSERT_TRUE(log.open(path_)) << log.error();
        for (int i = 0; i < 3; ++i) {
            CCallRow r = row(std::to_string(i), t0_ + seconds(i));
            ASSERT_TRUE(log.insert(r)) << log.error();
            uuids.push_back(r.uuid);
        }
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    // Dropping the tables, triggers, index and column that came later, and setting user_version to
    // 2, turns the file into a log of that older version.
    ASSERT_EQ(sqlite3_exec(db,
                           "DROP TRIGGER calls_number_insert; DROP TRIGGER calls_number_delete; "
                           "DROP TRIGGER calls_number_update; DROP TABLE calls_number; "
                           "DROP TRIGGER calls_per_day_insert; DROP TRIGGER calls_per_day_delete; "
                           "DROP TRIGGER calls_per_day_update; DROP TABLE calls_per_day; "
                           "DROP INDEX calls_outbox; ALTER TABLE calls DROP COLUMN outbox; "
                           "DROP TABLE removed; PRAGMA user_version = 2",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    {
        CCallLog reader;
        // A reader leaves the old schema as it is: it reports version 2, lists every row and sees
        // nothing waiting.
        ASSERT_TRUE(reader.open(path_, true)) << reader.error();
        EXPECT_EQ(reader.schema_version(), 2);
        EXPECT_EQ(reader.list({})->size(), 3u);
        EXPECT_EQ(reader.waiting(), 0);
    }
    CCallLog log;
    // A writer upgrades the file to the current version and queues every existing row, in insert
    // order.
    ASSERT_TRUE(log.open(path_)) << log.error();
    EXPECT_EQ(log.schema_version(), CCallLog::kSchemaVersion);
    const std::optional<std::vector<COutboxRow>> out = log.outbox(10);
    ASSERT_TRUE(out) << log.error();
    ASSERT_EQ(out->size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ((*out)[i].row.uuid, uuids[i]);
}

// A removed call is remembered for the office until it is removed there
// too; a removal that fails (its `also` refusing) leaves nothing to send.
TEST_F(TelrecCallLog, RemovedCallsWaitForTheOffice)
{
    CCallLog log;
    ASSERT_TRUE(log.open(path_)) << log.error();
    CCallRow a = row("111", t0_), b = row("222", t0_ + seconds(5));
    a.status = b.status = kStatusRecorded;
    ASSERT_TRUE(log.insert(a)) << log.error();
    ASSERT_TRUE(log.insert(b)) << log.error();
    // After a is cleared, b is the first outbox entry, so each line clears one row and the outbox
    // ends up empty.
    ASSERT_TRUE(log.sent(a.id, log.outbox(10)->at(0).change));
    ASSERT_TRUE(log.sent(b.id, log.outbox(10)->at(0).change));
    EXPECT_EQ(log.waiting(), 0);

    EXPECT_FALSE(log.remove(b.id, [](const CCallRow&, std::string& why) {
        why = "file busy";
        return false;
    }));
    // A removal that `also` refused records nothing for the office.
    EXPECT_EQ(log.removed()->size(), 0u);
    ASSERT_TRUE(log.remove(b.id, nullptr)) << log.error();
    ASSERT_TRUE(log.remove(a.id, nullptr)) << log.error();
    const std::optional<std::vector<std::string>> gone = log.removed();
    ASSERT_TRUE(gone) << log.error();
    // Removals are listed in the order they were made: b, then a.
    EXPECT_EQ(*gone, (std::vector<std::string>{b.uuid, a.uuid}));
    // waiting() counts pending removals along with pending changes.
    EXPECT_EQ(log.waiting(), 2);
    // removal_sent clears just the one uuid it is given.
    ASSERT_TRUE(log.removal_sent(b.uuid)) << log.error();
    EXPECT_EQ(*log.removed(), std::vector<std::string>{a.uuid});
    EXPECT_EQ(log.waiting(), 1);
}

}  // namespace
