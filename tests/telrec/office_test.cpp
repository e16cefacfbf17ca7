// The office's shared call log on a real PostgreSQL 15 server
// (support/postgres_server.h): password authentication, the schema made once by
// desks starting together, the upsert by uuid, and two desks sending their
// calls through their outboxes while the server goes away and comes back;
// telrec list and show of one desk showing the office; the page's queries on
// the office.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <filesystem>
#include <set>
#include <thread>

#include "call_log.h"
#include "office_log.h"
#include "office_sync.h"
#include "run_telrec.h"
#include "web_calls.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

namespace {

using namespace telrec;
using std::chrono::seconds;
using telrec_test::run_telrec;
namespace fs = std::filesystem;

constexpr const char* kPassword = "desk-secret-7";

class TelrecOffice : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!support::CPostgresServer::available())
            GTEST_SKIP() << "PostgreSQL 15 is not installed (" << support::kPostgresBin
                         << "/initdb): the office call log is not tested";
        ASSERT_TRUE(server_.create(kPassword)) << server_.error();
    }

    CCallRow row(const std::string& desk, const std::string& number, int second)
    {
        CCallRow r;
        r.desk = desk;
        r.serial = "S-" + desk;
        r.product = "USB Phone";
        r.direction = "in";
        r.number = number;
        r.start = t0_ + seconds(second);
        r.status = kStatusInProgress;
        return r;
    }

    // Waits (generously) until the desk's log has nothing waiting.
    // The sender marks a row sent after the office has taken it, so a
    // row seen in the office may still wait on the desk for a moment.
    static bool waits(const std::string& path, int64_t rows)
    {
        for (int i = 0; i < 600; ++i) {
            CCallLog log;
            if (log.open(path, true) && log.waiting() == rows)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    static bool drained(const std::string& path) { return waits(path, 0); }

    support::CPostgresServer server_;
    const time_point t0_ = std::chrono::system_clock::from_time_t(1'765'000'000);
};

// Only the right password gets in: the loopback port trusts nobody.
TEST_F(TelrecOffice, AWrongOrMissingPasswordIsRefused)
{
    struct {
        const char* password;
        const char* says;
    } const cases[] = {
        {"wrong", "password authentication failed"},
        {"", "no password supplied"},
    };
    // No ~/.pgpass of the user running the test may help.
    setenv("PGPASSFILE", "/dev/null", 1);
    for (const auto& c : cases) {
        COfficeLog office;
        EXPECT_FALSE(office.connect(server_.url_with(c.password, "postgres")))
            << "password '" << c.password << "'";
        EXPECT_NE(office.error().find(c.says), std::string::npos) << office.error();
        EXPECT_FALSE(office.connected());
    }
    COfficeLog office;
    EXPECT_TRUE(office.connect(server_.url())) << office.error();
    unsetenv("PGPASSFILE");
}

// Desks starting at once make the schema once, under the advisory lock; it
// is the desk log's, in PostgreSQL's words.
TEST_F(TelrecOffice, DesksStartingTogetherMakeTheSchemaOnce)
{
    std::atomic<int> connected{0};
    std::vector<std::string> errors(6);
    std::vector<std::thread> desks;
    for (size_t i = 0; i < errors.size(); ++i)
        desks.emplace_back([&, i] {
            COfficeLog office;
            if (office.connect(server_.url()))
                ++connected;
            else
                errors[i] = office.error();
        });
    for (std::thread& t : desks)
        t.join();
    for (const std::string& e : errors)
        EXPECT_EQ(e, "");
    EXPECT_EQ(connected.load(), 6);
    EXPECT_EQ(server_.psql("SELECT version FROM schema_version"),
              std::to_string(CCallLog::kSchemaVersion) + "\n");
    EXPECT_EQ(server_.psql("SELECT data_type FROM information_schema.columns WHERE "
                           "table_name = 'calls' AND column_name IN ('id', 'size', 'length') "
                           "ORDER BY column_name"),
              "bigint\ndouble precision\nbigint\n");
    // The same columns as the desk's log, but the desk's own outbox.
    support::TempDir dir;
    CCallLog desk;
    ASSERT_TRUE(desk.open(dir.path + "/calls.db")) << desk.error();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path + "/calls.db").c_str(), &db), SQLITE_OK);
    std::string desk_columns;
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT name FROM pragma_table_info('calls') WHERE name != "
                                 "'outbox' ORDER BY name",
                                 -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW)
        desk_columns +=
            std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "\n";
    sqlite3_finalize(st);
    sqlite3_close(db);
    EXPECT_EQ(server_.psql("SELECT column_name FROM information_schema.columns WHERE "
                           "table_name = 'calls' ORDER BY column_name COLLATE \\\"C\\\""),
              desk_columns);
    EXPECT_NE(desk_columns.find("uuid\n"), std::string::npos);
}

// A change sent twice (its answer lost) is one row with that change; the
// office reads back what the desk wrote.
TEST_F(TelrecOffice, AnUpsertByUuidKeepsOneRowWithTheLatestState)
{
    COfficeLog office;
    ASSERT_TRUE(office.connect(server_.url())) << office.error();
    CCallRow r = row("desk-a", "0301234", 0);
    // A row without its identity would be merged with any other such row.
    EXPECT_FALSE(office.upsert(r));
    EXPECT_NE(office.error().find("uuid"), std::string::npos) << office.error();
    r.uuid = "6a1f4c3e-0000-4000-8000-000000000001";
    ASSERT_TRUE(office.upsert(r)) << office.error();
    ASSERT_TRUE(office.upsert(r)) << office.error();
    r.answer = r.start + seconds(3);
    r.end = r.start + seconds(65);
    r.recording = "/srv/calls/a.mp3";
    r.size = int64_t(5) << 32;  // beyond 32 bits
    r.length = 62.5;
    r.status = kStatusRecorded;
    ASSERT_TRUE(office.upsert(r)) << office.error();
    ASSERT_TRUE(office.upsert(r)) << office.error();
    CCallRow other = row("desk-b", "0409999", 10);
    other.uuid = "6a1f4c3e-0000-4000-8000-000000000002";
    other.direction = "missed";
    other.status = kStatusMissed;
    ASSERT_TRUE(office.upsert(other)) << office.error();

    std::optional<std::vector<CCallRow>> rows = office.list({});
    ASSERT_TRUE(rows) << office.error();
    ASSERT_EQ(rows->size(), 2u);
    const CCallRow& back = (*rows)[0];
    EXPECT_EQ(back.uuid, r.uuid);
    EXPECT_EQ(back.desk, "desk-a");
    EXPECT_EQ(back.start, r.start);
    EXPECT_EQ(back.answer, r.answer);
    EXPECT_EQ(back.end, r.end);
    EXPECT_EQ(back.recording, r.recording);
    EXPECT_EQ(back.size, r.size);
    EXPECT_DOUBLE_EQ(back.length, 62.5);
    EXPECT_EQ(back.status, kStatusRecorded);
    EXPECT_EQ((*rows)[1].desk, "desk-b");

    CListFilter f;
    f.number = "0409";
    rows = office.list(f);
    ASSERT_TRUE(rows) << office.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].uuid, other.uuid);
    f = {};
    f.since = r.start + seconds(5);
    EXPECT_EQ(office.list(f)->size(), 1u);
    f = {};
    f.direction = "missed";
    EXPECT_EQ(office.list(f)->size(), 1u);

    // Bytes a telephone sent that are not UTF-8 would make the office
    // refuse the row for good: they arrive as U+FFFD.
    CCallRow odd = row("desk-a", std::string("12\xff\xc3", 4) + std::string(1, '\0') + "9", 20);
    odd.uuid = "6a1f4c3e-0000-4000-8000-000000000003";
    odd.product = "Caf\xc3\xa9 \xed\xa0\x80";  // é kept, a surrogate replaced
    ASSERT_TRUE(office.upsert(odd)) << office.error();
    const std::optional<std::vector<CCallRow>> all = office.list({});
    ASSERT_TRUE(all) << office.error();
    const auto odd_back = std::find_if(all->begin(), all->end(),
                                       [&](const CCallRow& c) { return c.uuid == odd.uuid; });
    ASSERT_NE(odd_back, all->end());
    EXPECT_EQ(odd_back->number, "12\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                                "9");
    EXPECT_EQ(odd_back->product, "Caf\xc3\xa9 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");

    const std::optional<CCallRow> got = office.get((*rows)[0].id);
    ASSERT_TRUE(got) << office.error();
    EXPECT_EQ(got->uuid, other.uuid);
    EXPECT_FALSE(office.get(999999));
    EXPECT_EQ(office.error(), "no call 999999");
}

// A row the office refuses (here a rule of the office's own) waits on its
// desk without holding up the calls after it, and goes when it is taken;
// a call removed on the desk is removed from the office's log.
TEST_F(TelrecOffice, ARefusedRowHoldsUpNoOtherAndRemovalsFollow)
{
    {
        COfficeLog office;  // the schema
        ASSERT_TRUE(office.connect(server_.url())) << office.error();
    }
    EXPECT_EQ(server_.psql("CREATE FUNCTION no_666() RETURNS trigger AS \\$\\$ BEGIN IF "
                           "NEW.number = '666' THEN RAISE EXCEPTION 'not this number'; END IF; "
                           "RETURN NEW; END \\$\\$ LANGUAGE plpgsql; CREATE TRIGGER no_666 "
                           "BEFORE INSERT ON calls FOR EACH ROW EXECUTE FUNCTION no_666()"),
              "");
    support::TempDir dir;
    const std::string path = dir.path + "/calls.db";
    CCallLog log;
    ASSERT_TRUE(log.open(path)) << log.error();
    CCallRow refused = row("desk-a", "666", 0), after = row("desk-a", "777", 60);
    refused.status = after.status = kStatusMissed;
    ASSERT_TRUE(log.insert(refused)) << log.error();
    ASSERT_TRUE(log.insert(after)) << log.error();
    COfficeSync sync(server_.url(), path, std::chrono::milliseconds(200));
    sync.start();
    ASSERT_TRUE([&] {
        for (int i = 0; i < 600; ++i) {
            if (server_.psql("SELECT number FROM calls") == "777\n")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }());
    EXPECT_TRUE(waits(path, 1));
    EXPECT_EQ(server_.psql("DROP TRIGGER no_666 ON calls"), "");
    sync.poke();
    EXPECT_TRUE(drained(path));
    EXPECT_EQ(server_.psql("SELECT number FROM calls ORDER BY number"), "666\n777\n");

    // A call removed on the desk goes from the office's log too.
    ASSERT_TRUE(log.remove(refused.id, nullptr)) << log.error();
    sync.poke();
    EXPECT_TRUE(drained(path));
    EXPECT_EQ(server_.psql("SELECT number FROM calls ORDER BY number"), "777\n");
}

// What a desk wrote up to its service's stop is in the office when the
// stop returns, whatever the sender was doing then.
TEST_F(TelrecOffice, AStopSendsTheLastChangesBeforeItReturns)
{
    support::TempDir dir;
    const std::string path = dir.path + "/calls.db";
    CCallLog log;
    ASSERT_TRUE(log.open(path)) << log.error();
    for (int round = 0; round < 5; ++round) {
        COfficeSync sync(server_.url(), path, std::chrono::milliseconds(200));
        sync.start();
        CCallRow r = row("desk-a", std::to_string(round), round * 60);
        ASSERT_TRUE(log.insert(r)) << log.error();
        sync.poke();
        r.status = kStatusInterrupted;  // as the service's stop closes a call
        ASSERT_TRUE(log.update(r)) << log.error();
        sync.stop();
        EXPECT_EQ(log.waiting(), 0) << "round " << round;
    }
    EXPECT_EQ(server_.psql("SELECT count(*) FROM calls WHERE status = 'interrupted'"), "5\n");
}

// Two desks write calls at once through their outboxes; the server stops
// in the middle of calls and starts again: every call is in the office's
// log once, in its final state.
TEST_F(TelrecOffice, TwoDesksLoseNothingAndSendNothingTwiceAcrossAServerStop)
{
    support::TempDir dir;
    const std::string desks[] = {"desk-a", "desk-b"};
    std::vector<std::string> paths;
    std::vector<std::unique_ptr<CCallLog>> logs;
    std::vector<std::unique_ptr<COfficeSync>> syncs;
    for (const std::string& d : desks) {
        paths.push_back(dir.path + "/" + d + ".db");
        logs.push_back(std::make_unique<CCallLog>());
        ASSERT_TRUE(logs.back()->open(paths.back())) << logs.back()->error();
        syncs.push_back(std::make_unique<COfficeSync>(server_.url(), paths.back(),
                                                      std::chrono::milliseconds(200)));
        syncs.back()->start();
    }
    constexpr int kCalls = 20;
    std::map<std::string, CCallRow> final_rows;  // by uuid
    std::mutex final_mutex;
    // Each desk: calls begin (row "in progress") and end (row completed);
    // the server is stopped after the first half and started again after
    // more calls were made and ended without it.
    std::atomic<int> halves{0};
    std::atomic<bool> go_on{false};
    auto desk = [&](size_t i) {
        for (int n = 0; n < kCalls; ++n) {
            if (n == kCalls / 2) {
                ++halves;
                while (!go_on.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            CCallRow r = row(desks[i], std::to_string(1000 + n), n * 60);
            ASSERT_TRUE(logs[i]->insert(r)) << logs[i]->error();
            syncs[i]->poke();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            r.end = r.start + seconds(30);
            r.status = kStatusRecorded;
            r.recording = "/home/" + desks[i] + "/calls/" + std::to_string(n) + ".mp3";
            r.size = 1000 + n;
            ASSERT_TRUE(logs[i]->update(r)) << logs[i]->error();
            syncs[i]->poke();
            std::lock_guard<std::mutex> lock(final_mutex);
            final_rows[r.uuid] = r;
        }
    };
    std::thread a(desk, 0), b(desk, 1);
    while (halves.load() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A call in progress on desk a when the server goes away.
    CCallRow open_call = row("desk-a", "5550000", 3600);
    ASSERT_TRUE(logs[0]->insert(open_call));
    syncs[0]->poke();
    ASSERT_TRUE(drained(paths[0]));
    ASSERT_TRUE(server_.stop()) << server_.error();
    open_call.end = open_call.start + seconds(90);
    open_call.status = kStatusRecorded;
    ASSERT_TRUE(logs[0]->update(open_call));
    {
        std::lock_guard<std::mutex> lock(final_mutex);
        final_rows[open_call.uuid] = open_call;
    }
    syncs[0]->poke();
    go_on = true;  // the desks go on making calls without the server
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    {
        CCallLog reader;  // desk a's thread uses its own CCallLog now
        ASSERT_TRUE(reader.open(paths[0], true)) << reader.error();
        EXPECT_GT(reader.waiting().value_or(0), 0);
    }
    ASSERT_TRUE(server_.start()) << server_.error();
    a.join();
    b.join();
    for (const std::string& p : paths)
        EXPECT_TRUE(drained(p)) << p;
    syncs.clear();

    COfficeLog office;
    ASSERT_TRUE(office.connect(server_.url())) << office.error();
    const std::optional<std::vector<CCallRow>> rows = office.list({});
    ASSERT_TRUE(rows) << office.error();
    EXPECT_EQ(rows->size(), size_t(2 * kCalls + 1));
    std::set<std::string> seen;
    for (const CCallRow& r : *rows) {
        EXPECT_TRUE(seen.insert(r.uuid).second) << "twice: " << r.uuid;
        const auto it = final_rows.find(r.uuid);
        ASSERT_NE(it, final_rows.end()) << r.uuid;
        EXPECT_EQ(r.status, kStatusRecorded) << r.uuid;
        EXPECT_EQ(r.desk, it->second.desk);
        EXPECT_EQ(r.end, it->second.end);
        EXPECT_EQ(r.recording, it->second.recording);
    }
    EXPECT_EQ(server_.psql("SELECT count(DISTINCT uuid) FROM calls"),
              std::to_string(2 * kCalls + 1) + "\n");
}

}  // namespace

namespace {

// telrec list and show of one desk show the whole office; a recording of
// another desk that is not reachable here is "on desk X". Without the
// server, the desk's own log is listed with a note.
TEST_F(TelrecOffice, ListOfADeskShowsTheOfficeAndWhereRecordingsAre)
{
    support::TempDir home;
    const std::string data = home.path + "/telrec";
    fs::create_directories(data);
    const std::string shared = home.path + "/shared.mp3";
    FILE* f = fopen(shared.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    {
        CCallLog local;  // desk a's own log: one call
        ASSERT_TRUE(local.open(data + "/calls.db")) << local.error();
        CCallRow mine = row("desk-a", "111", 0);
        mine.status = kStatusMissed;
        ASSERT_TRUE(local.insert(mine)) << local.error();
        COfficeLog office;
        ASSERT_TRUE(office.connect(server_.url())) << office.error();
        ASSERT_TRUE(office.upsert(mine)) << office.error();
        CCallRow far = row("desk-b", "222", 60);
        far.uuid = "6a1f4c3e-0000-4000-8000-00000000000b";
        far.status = kStatusRecorded;
        far.recording = "/home/b/calls/not-here.mp3";
        far.size = 10;
        ASSERT_TRUE(office.upsert(far)) << office.error();
        CCallRow near = row("desk-b", "333", 120);
        near.uuid = "6a1f4c3e-0000-4000-8000-00000000000c";
        near.status = kStatusRecorded;
        near.recording = shared;  // the shared recordings folder
        near.size = 10;
        ASSERT_TRUE(office.upsert(near)) << office.error();
    }
    const std::string env = "XDG_DATA_HOME='" + home.path + "' ";
    const std::string db = " --database '" + server_.url() + "' --desk desk-a";
    int code = -1;
    std::string out = run_telrec(env, "list" + db, code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("222"), std::string::npos) << out;
    EXPECT_NE(out.find("recorded, on desk desk-b"), std::string::npos) << out;
    // The shared file is reachable: no "on desk" for it.
    const size_t line333 = out.find("333");
    ASSERT_NE(line333, std::string::npos) << out;
    EXPECT_EQ(out.find("on desk", line333), std::string::npos) << out;

    const std::optional<std::vector<CCallRow>> rows = [&] {
        COfficeLog office;
        EXPECT_TRUE(office.connect(server_.url()));
        CListFilter filter;
        filter.number = "222";
        return office.list(filter);
    }();
    ASSERT_TRUE(rows && rows->size() == 1);
    out = run_telrec(env, "show " + std::to_string((*rows)[0].id) + db, code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("on desk desk-b"), std::string::npos) << out;

    // export: the office's rows, each with its desk.
    out = run_telrec(env, "export --csv" + db, code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find(",desk-b,S-desk-b,USB Phone,in,0,222,"), std::string::npos) << out;
    EXPECT_NE(out.find(",desk-a,S-desk-a,USB Phone,in,0,111,"), std::string::npos) << out;

    ASSERT_TRUE(server_.stop()) << server_.error();
    out = run_telrec(env, "list" + db, code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("office call log unreachable"), std::string::npos) << out;
    EXPECT_NE(out.find("111"), std::string::npos) << out;
    EXPECT_EQ(out.find("222"), std::string::npos) << out;
}

// The page's queries on the office: two desks' calls, several in the same
// second, paged newest first without a gap or a repeat, filtered, counted.
TEST_F(TelrecOffice, PageQueriesWalkBothDesksNewestFirstAndFilter)
{
    COfficeLog office;
    ASSERT_TRUE(office.connect(server_.url())) << office.error();
    std::vector<CCallRow> rows;
    for (int i = 0; i < 23; ++i) {
        // Three calls share each start second: the cursor's id decides.
        CCallRow r =
            row(i % 2 ? "desk-a" : "desk-b", "0301" + std::to_string(100 + i), (i / 3) * 1800);
        r.direction = i % 3 == 0 ? "out" : "in";
        r.product = "Phone " + std::to_string(i);
        char uuid[64];
        snprintf(uuid, sizeof uuid, "6a1f4c3e-0000-4000-8000-%012d", 100 + i);
        r.uuid = uuid;
        ASSERT_TRUE(office.upsert(r)) << office.error();
        rows.push_back(r);
    }
    // Every call once, newest first, across pages of 4 (and a page of 1).
    for (const int limit : {4, 1}) {
        CWebQuery q;
        q.limit = limit;
        std::vector<CCallRow> seen;
        for (int page = 0; page < 30; ++page) {
            const auto got = office.newest(q);
            ASSERT_TRUE(got) << office.error();
            ASSERT_LE(int(got->size()), limit + 1);
            const bool more = int(got->size()) == limit + 1;
            seen.insert(seen.end(), got->begin(), got->begin() + std::min(limit, int(got->size())));
            if (!more)
                break;
            q.before_start = utc_text(seen.back().start);
            q.before_id = seen.back().id;
        }
        ASSERT_EQ(seen.size(), rows.size()) << "limit " << limit;
        std::set<std::string> uuids;
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_TRUE(uuids.insert(seen[i].uuid).second) << seen[i].uuid;
            if (i > 0) {
                EXPECT_TRUE(seen[i].start < seen[i - 1].start ||
                            (seen[i].start == seen[i - 1].start && seen[i].id < seen[i - 1].id))
                    << "limit " << limit << " at " << i;
            }
        }
        EXPECT_EQ(seen.front().uuid, rows.back().uuid);
        EXPECT_EQ(seen.back().desk, "desk-b");
    }
    // Filters, alone and together, against the rows counted here.
    struct {
        const char* what;
        CWebQuery q;
        std::function<bool(const CCallRow&)> wanted;
    } cases[] = {
        {"serial", {}, [](const CCallRow& r) { return r.serial == "S-desk-a"; }},
        {"direction", {}, [](const CCallRow& r) { return r.direction == "out"; }},
        {"number part",
         {},
         [](const CCallRow& r) { return r.number.find("12") != std::string::npos; }},
        {"range",
         {},
         [&](const CCallRow& r) {
             return r.start >= t0_ + seconds(3600) && r.start < t0_ + seconds(4 * 3600);
         }},
        {"serial and direction",
         {},
         [](const CCallRow& r) { return r.serial == "S-desk-b" && r.direction == "in"; }},
    };
    cases[0].q.serial = "S-desk-a";
    cases[1].q.direction = "out";
    cases[2].q.number = "12";
    cases[3].q.since = t0_ + seconds(3600);
    cases[3].q.until = t0_ + seconds(4 * 3600);
    cases[4].q.serial = "S-desk-b";
    cases[4].q.direction = "in";
    for (auto& c : cases) {
        c.q.limit = 500;
        const auto got = office.newest(c.q);
        ASSERT_TRUE(got) << office.error();
        const size_t want = size_t(std::count_if(rows.begin(), rows.end(), c.wanted));
        EXPECT_GT(want, 0u) << c.what;
        EXPECT_EQ(got->size(), want) << c.what;
        for (const CCallRow& r : *got)
            EXPECT_TRUE(c.wanted(r)) << c.what << ": " << r.uuid;
        // The chart counts what the list shows, by local day and hour.
        const auto counts = office.chart(c.q);
        ASSERT_TRUE(counts) << office.error();
        std::map<std::string, int64_t> expected, charted;
        for (const CCallRow& r : rows)
            if (c.wanted(r))
                ++expected[local_text(r.start).substr(0, 13)];
        for (const day_hour_count_t& d : *counts) {
            char hour[4];
            snprintf(hour, sizeof hour, " %02d", d.hour);
            charted[d.day + hour] += d.count;
        }
        EXPECT_EQ(charted, expected) << c.what;
    }
    // Each telephone once, with its newest call's product.
    const auto phones = office.telephones();
    ASSERT_TRUE(phones) << office.error();
    ASSERT_EQ(phones->size(), 2u);
    EXPECT_EQ((*phones)[0].serial, "S-desk-a");
    EXPECT_EQ((*phones)[0].product, "Phone 21");
    EXPECT_EQ((*phones)[1].serial, "S-desk-b");
    EXPECT_EQ((*phones)[1].product, "Phone 22");
}

// The office's search for a part of a number takes LIKE's own characters
// literally, and its chart counts follow changes and removals, on a server
// where telrec made the trigram index and on one where the desk's role may
// not create the extension (the log works, without the index).
TEST_F(TelrecOffice, NumberSearchAndChartCountsHoldWithOrWithoutTheTrigramIndex)
{
    const std::string restricted =
        "postgresql://desk:desk-pw@127.0.0.1:" + std::to_string(server_.port()) + "/office";
    ASSERT_EQ(server_.psql("CREATE ROLE desk LOGIN PASSWORD 'desk-pw'"), "");
    ASSERT_EQ(server_.psql("CREATE DATABASE office"), "");
    ASSERT_EQ(server_.psql("GRANT USAGE, CREATE ON SCHEMA public TO desk", "office"), "");
    struct {
        const char* url_of;
        std::string url;
        const char* database;
        const char* indexed;
    } const servers[] = {
        {"the owner", server_.url(), "postgres", "1\n"},
        {"a role without CREATE on the database", restricted, "office", "0\n"},
    };
    const char* numbers[] = {"0301234567", "12%34", "12x34", "12_34", "a\\b", "0307654321"};
    for (const auto& at : servers) {
        COfficeLog office;
        ASSERT_TRUE(office.connect(at.url)) << at.url_of << ": " << office.error();
        EXPECT_EQ(server_.psql("SELECT count(*) FROM pg_indexes WHERE indexname = "
                               "'calls_number_trigrams'",
                               at.database),
                  at.indexed)
            << at.url_of;
        std::vector<CCallRow> rows;
        for (int i = 0; i < 18; ++i) {
            CCallRow r = row(i % 2 ? "desk-a" : "desk-b", numbers[i % 6], i * 5 * 3600);
            r.direction = i % 3 ? "in" : "missed";
            r.uuid = "6a1f4c3e-0000-4000-8000-" + std::to_string(100000000000 + i);
            ASSERT_TRUE(office.upsert(r)) << office.error();
            rows.push_back(r);
        }
        for (int i = 0; i < 18; i += 4) {
            rows[i].direction = "out";
            rows[i].number = "0309999";
            ASSERT_TRUE(office.upsert(rows[i])) << office.error();
        }
        ASSERT_TRUE(office.remove(rows[5].uuid)) << office.error();
        // telrec never moves a call to another telephone or time; the
        // counts follow such a change all the same.
        ASSERT_EQ(server_.psql("UPDATE calls SET serial = 'S-moved', start_local = to_char("
                               "start_local::timestamp + interval '30 hours', "
                               "'YYYY-MM-DD HH24:MI:SS'), start_utc = to_char(start_utc::"
                               "timestamp + interval '30 hours', 'YYYY-MM-DD') || 'T' || "
                               "to_char(start_utc::timestamp + interval '30 hours', "
                               "'HH24:MI:SS') || 'Z' WHERE id % 5 = 0",
                               at.database),
                  "")
            << at.url_of;
        CWebQuery everything;
        everything.limit = 100;
        const auto all = office.newest(everything);
        ASSERT_TRUE(all) << office.error();
        ASSERT_EQ(all->size(), 17u);
        for (const char* part : {"1234", "2%3", "2_3", "2x3", "a\\b", "0309999", "%", "99999"}) {
            CWebQuery q;
            q.number = part;
            q.limit = 100;
            const auto got = office.newest(q);
            ASSERT_TRUE(got) << office.error();
            std::set<std::string> want, found;
            for (const CCallRow& r : *all)
                if (r.number.find(part) != std::string::npos)
                    want.insert(r.uuid);
            for (const CCallRow& r : *got)
                found.insert(r.uuid);
            EXPECT_EQ(found, want) << at.url_of << ": part " << part;
        }
        for (const char* direction : {"", "out", "missed"}) {
            CWebQuery q;
            q.direction = direction;
            q.since = local_date(local_text(t0_).substr(0, 10));
            ASSERT_TRUE(chart_days(q));
            const auto counts = office.chart(q);
            ASSERT_TRUE(counts) << office.error();
            std::map<std::string, int64_t> expected, charted;
            for (const CCallRow& r : *all)
                if (!*direction || r.direction == direction)
                    ++expected[local_text(r.start).substr(0, 13)];
            for (const day_hour_count_t& d : *counts) {
                char hour[4];
                snprintf(hour, sizeof hour, " %02d", d.hour);
                charted[d.day + hour] += d.count;
            }
            EXPECT_EQ(charted, expected) << at.url_of << ": direction " << direction;
        }
    }
}

}  // namespace
