// telrec's page server over real HTTP on 127.0.0.1 (cpp-httplib's client):
// who and what it refuses, what it serves from the log, ranges of a
// recording, deleting, paging and the chart; and the secret's file.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <sqlite3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "call_log.h"
#include "call_schema.h"
#include "files.h"
#include "open_page.h"
#include "support/error_lines.h"
#include "support/temp_dir.h"
#include "web_auth.h"
#include "web_calls.h"
#include "web_server.h"

namespace {

using namespace telrec;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(TelrecWebAuth, HostMustNameThisPage)
{
    const struct {
        const char* host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:8767", true},
        {"localhost:8767", true},
        {"127.0.0.1", false},            // no port: not what a browser sends here
        {"localhost:8768", false},       // another port
        {"evil.example:8767", false},    // a page that rebound its name
        {"127.0.0.1:8767.evil", false},  // a suffix
        {"x127.0.0.1:8767", false},      // a prefix
        {"[::1]:8767", false},           // not where it listens
        {"", false},
    };
    // Streaming c.host after the check names the failing row when one case differs.
    for (const auto& c : cases)
        EXPECT_EQ(host_allowed(c.host, 8767), c.allowed) << c.host;
}

// cookie_value looks through a Cookie header of name=value pairs split by ';', with or without a
// space after it. It matches only the whole name, so longer names that contain it do not count. A
// bare name with no '=' gives nullopt, while "telrec_session=" gives an empty string, which is not
// the same as absent.
TEST(TelrecWebAuth, CookieValueIsFoundOnlyUnderItsOwnName)
{
    const struct {
        const char* header;
        std::optional<std::string> value;
    } cases[] = {
        {"telrec_session=abc", "abc"},
        {"a=1; telrec_session=abc; b=2", "abc"},
        {"a=1;telrec_session=abc", "abc"},
        {"xtelrec_session=abc", std::nullopt},
        {"telrec_session_old=abc", std::nullopt},
        {"telrec_session", std::nullopt},
        {"telrec_session=", ""},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cookie_value(c.header, kSessionCookie), c.value) << c.header;
    // same_secret is true only for equal length and equal content: one changed character, one
    // extra character and an empty side all give false.
    EXPECT_TRUE(same_secret("abc", "abc"));
    EXPECT_FALSE(same_secret("abc", "abd"));
    EXPECT_FALSE(same_secret("abc", "abcd"));
    EXPECT_FALSE(same_secret("", "abc"));
}

// create_token writes a fresh 64-character lowercase hex secret to the path, readable only by its
// owner, and returns it. A second call replaces it with a different one. read_token gives back
// exactly what was written and refuses anything else in the file.
TEST(TelrecWebAuth, SecretIsNewEachRunAndOnlyTheUsers)
{
    // mkdtemp fills in the XXXXXX in place, so tmpl then holds the real folder that is used below
    // and removed at the end.
    char tmpl[] = "/tmp/telrec_token_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/web.token";
    std::string error;
    const std::optional<std::string> a = create_token(path, error);
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(a->size(), 64u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits and keeps only the permissions; 0600 means read
    // and write for the owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_token(path, error), a);
    const std::optional<std::string> b = create_token(path, error);
    ASSERT_TRUE(b);
    // Two runs must not share a secret, so a second create gives a new value, and read_token
    // follows the latest one.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(read_token(path, error), b);
    // "short\n" is not a 64-character hex secret, so read_token must fail rather than return it.
    support::write_file(path, "short\n");
    EXPECT_FALSE(read_token(path, error));
    // A folder that does not exist makes create fail, and the error text must name the path it
    // tried.
    EXPECT_FALSE(create_token(std::string(tmpl) + "/missing/web.token", error));
    EXPECT_NE(error.find("missing/web.token"), std::string::npos) << error;
    fs::remove_all(tmpl);
}

// A log a first telrec left (schema step 0 only) gains every later step,
// keeps its rows, and the indexes built from rows already there find them.
TEST(TelrecCallLogSchema, VersionOneLogGainsTheIndexesAndKeepsItsRows)
{
    support::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/calls.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The SQL is schema step 0, one missed call and user_version 1. Together they make a log that
    // only the first step ever touched, so open has to run every later step over a row that is
    // already there.
    const std::string v1 =
        schema_step(0, dialect_t::sqlite) +
        "INSERT INTO calls (uuid, desk, serial, product, direction, number, start_local, "
        "start_utc, status, source) VALUES ('u1', 'd', 'S1', 'P', 'missed', '0301234567', "
        "'2026-03-04 09:15:00', '2026-03-04T08:15:00Z', 'missed', 'live');"
        "PRAGMA user_version = 1";
    ASSERT_EQ(sqlite3_exec(db, v1.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    CCallLog log;
    ASSERT_TRUE(log.open(path)) << log.error();
    // schema_version reaching kSchemaVersion shows that open applied every step above 1.
    EXPECT_EQ(log.schema_version(), CCallLog::kSchemaVersion);
    // one runs a query on its own raw connection and returns the first column of the first row as
    // text. It returns "" when there is no row or the value is NULL, so a missing index or an
    // empty result compares unequal to the expected text.
    auto one = [&](const char* sql) {
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sql;
        const std::string v = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0)
                                  ? reinterpret_cast<const char*>(sqlite3_column_text(s, 0))
                                  : "";
        sqlite3_finalize(s);
        return v;
    };
    // sqlite_master lists indexes by name, so a count of 1 shows that migration created
    // calls_serial_start.
    EXPECT_EQ(one("SELECT count(*) FROM sqlite_master WHERE name = 'calls_serial_start'"), "1");
    // The LIKE search runs through calls_number, and its rowids are joined to calls.id. The old
    // row can only be found if migration filled the number index from rows that were already
    // present.
    EXPECT_EQ(one("SELECT uuid FROM calls WHERE id IN (SELECT rowid FROM calls_number WHERE "
                  "number LIKE '%1234%')"),
              "u1");
    // calls_per_day keeps one row per day, serial and direction, with a column for each hour. The
    // one call starts at 09:15 local time, so h9 is 1 and h10 is 0, and the two joined with ||
    // give "10".
    EXPECT_EQ(one("SELECT day || ' ' || serial || ' ' || direction || ' ' || h9 || h10 FROM "
                  "calls_per_day"),
              "2026-03-04 S1 missed 10");
    // The raw connection is closed before the log is read through CCallLog, so nothing is left
    // open while the log reads.
    sqlite3_close(db);
    const auto rows = log.list({});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].uuid, "u1");
}

// The numbers' index and the chart's daily counts are kept by triggers: after
// inserts, changes of number, direction, telephone and start, and removals,
// a search through the index finds what reading every row finds, and the
// chart from the counts is the chart from the calls.
TEST(TelrecWebCalls, NumberIndexAndChartCountsFollowEveryChange)
{
    support::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/calls.db";
    CCallLog log;
    ASSERT_TRUE(log.open(path)) << log.error();
    const time_point day0 = *local_date("2026-03-01");
    // These numbers include a literal '%', an 'x' in the same place, an empty number and '*' and
    // '#', so the index search is checked against characters that LIKE and other parsers treat
    // specially.
    const char* numbers[] = {"0301234567", "0307654321", "+4930123", "12%34",
                             "12x34",      "",           "*31#0301", "0301234"};
    std::vector<CCallRow> rows;
    // The 40 calls follow a pattern. The serial is S2 when i is divisible by 3 and S1 otherwise.
    // The direction is missed when i is divisible by 4, else in for odd i and out for even i; for
    // example, i = 6 gives S2, out. Numbers cycle through the eight above.
    for (int i = 0; i < 40; ++i) {
        CCallRow r;
        r.desk = "d";
        r.serial = i % 3 ? "S1" : "S2";
        r.direction = i % 4 == 0 ? "missed" : i % 2 ? "in" : "out";
        r.number = numbers[i % 8];
        // Each call starts 7 hours and 1 minute after the one before it (i = 39 is 273 h 39 min
        // after day0). The calls therefore spread over about twelve days and many different hours.
        r.start = day0 + std::chrono::hours(i * 7) + std::chrono::minutes(i);
        r.end = r.start + 1min;
        r.status = kStatusMissed;
        ASSERT_TRUE(log.insert(r)) << log.error();
        rows.push_back(r);
    }
    // Rows 0, 5, …, 35 get a new number and the out direction through log.update, so the triggers
    // must move their index entries and daily counts.
    for (int i = 0; i < 40; i += 5) {
        rows[i].number = "0309999" + std::to_string(i);
        rows[i].direction = "out";
        ASSERT_TRUE(log.update(rows[i])) << log.error();
    }
    // telrec never moves a call to another telephone or time; the counts
    // follow such a change all the same.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // This raw UPDATE moves every call whose id is a multiple of 7 to serial S3 and 30 hours
    // later, in both the local and the UTC column. The triggers must take the old counts out and
    // add the new ones.
    EXPECT_EQ(sqlite3_exec(db,
                           "UPDATE calls SET serial = 'S3', start_local = datetime(start_local, "
                           "'+30 hours'), start_utc = strftime('%Y-%m-%dT%H:%M:%SZ', start_utc, "
                           "'+30 hours') WHERE id % 7 = 0",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    // This removes rows 1, 7, 13, 19, 25, 31 and 37, seven calls, with a callback that always
    // returns true. That leaves 40 − 7 = 33.
    for (int i = 1; i < 40; i += 6)
        ASSERT_TRUE(log.remove(rows[i].id, [](const CCallRow&, std::string&) { return true; }))
            << log.error();
    const auto all = log.list({});
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 33u);

    // CWebCalls opens the same file on a connection of its own, as the page's server does.
    CWebCalls web;
    std::string error;
    ASSERT_TRUE(web.open(path, error)) << error;
    // For each part, the expected ids come from a plain substring search over every row, so '%'
    // and 'x' count only as themselves. The index search must return exactly that set. A limit of
    // 100 is above the 33 rows, so one answer holds them all, and "nothing" expects an empty set.
    for (const char* part : {"1234", "0309999", "30123", "2%3", "2x3", "*31#", "03", "nothing"}) {
        std::set<int64_t> want;
        for (const CCallRow& r : *all)
            if (r.number.find(part) != std::string::npos)
                want.insert(r.id);
        CWebQuery q;
        q.number = part;
        q.limit = 100;
        const auto got = web.calls(q, error);
        ASSERT_TRUE(got) << error;
        std::set<int64_t> found;
        for (const Json::Value& c : (*got)["calls"])
            found.insert(c["id"].asInt64());
        EXPECT_EQ(found, want) << "part " << part;
    }

    // Whole days (the page's dates: the counts answer) and a part of a
    // number (the calls answer), with and without a telephone and a
    // direction.
    struct {
        const char* since;
        const char* until;
        const char* direction;
        const char* serial;
        const char* number;
    } const charts[] = {
        {"", "", "", "", ""},
        {"2026-03-03", "2026-03-08", "", "", ""},
        {"", "2026-03-05", "out", "", ""},
        {"2026-03-02", "", "", "S3", ""},
        {"", "", "missed", "S2", ""},
        {"", "", "", "", "0301"},
    };
    // Each chart query is rebuilt as the page would send it. since is the start of its local day,
    // and until comes from local_date_after, so the until day is included in full.
    for (const auto& c : charts) {
        CWebQuery q;
        if (*c.since)
            q.since = local_date(c.since);
        if (*c.until)
            q.until = local_date_after(c.until);
        q.direction = c.direction;
        q.serial = c.serial;
        q.number = c.number;
        // chart_days has a value only when the query carries no number part. This matches the
        // test's own split: whole-day filters are answered from the daily counts, a part of a
        // number from the calls.
        EXPECT_EQ(chart_days(q).has_value(), !*c.number);
        std::map<std::string, int> days;
        int hours[24] = {};
        // The expected chart counts each row inside [since, until) with a matching direction and
        // serial. An empty number part always matches, since find("") is 0. Characters 0–9 of
        // local_text give the day and characters 11–12 give the hour; for example, "2026-03-01
        // 07:01" counts toward day 2026-03-01 and hour 7.
        for (const CCallRow& r : *all) {
            if ((q.since && r.start < *q.since) || (q.until && r.start >= *q.until) ||
                (*c.direction && r.direction != c.direction) ||
                (*c.serial && r.serial != c.serial) || r.number.find(c.number) == std::string::npos)
                continue;
            const std::string local = local_text(r.start);
            ++days[local.substr(0, 10)];
            ++hours[std::stoi(local.substr(11, 2))];
        }
        const auto chart = web.chart(q, error);
        ASSERT_TRUE(chart) << error;
        std::map<std::string, int> got_days;
        // "days" is an object keyed by date and "hours" is an array indexed by hour, so the two
        // are read back in different ways.
        for (const std::string& day : (*chart)["days"].getMemberNames())
            got_days[day] = (*chart)["days"][day].asInt();
        // which labels each chart case in failure messages, since the loop has no other name for
        // it.
        const std::string which = std::string(c.since) + ".." + c.until + " " + c.direction + " " +
                                  c.serial + " " + c.number;
        EXPECT_EQ(got_days, days) << which;
        for (int h = 0; h < 24; ++h)
            EXPECT_EQ((*chart)["hours"][h].asInt(), hours[h]) << which << " hour " << h;
    }
}

// The page's telephones: each serial of the log once, in order, with the
// product of its newest call, whatever order the calls were written in.
TEST(TelrecWebCalls, TelephonesAreEachSerialOnceWithItsNewestProduct)
{
    support::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/calls.db";
    CCallLog log;
    ASSERT_TRUE(log.open(path)) << log.error();
    CWebCalls web;
    std::string error;
    ASSERT_TRUE(web.open(path, error)) << error;
    // telephones turns each entry into "serial=product". If the call fails, it records a failure
    // and returns an empty list, so the comparisons after it still run.
    auto telephones = [&] {
        std::vector<std::string> got;
        const auto phones = web.telephones(error);
        EXPECT_TRUE(phones) << error;
        for (const Json::Value& t : phones.value_or(Json::Value(Json::arrayValue)))
            got.push_back(t["serial"].asString() + "=" + t["product"].asString());
        return got;
    };
    // An empty log has no telephones at all, not an error.
    EXPECT_EQ(telephones(), std::vector<std::string>{});

    const time_point t0 = std::chrono::system_clock::from_time_t(1'765'000'000);
    struct {
        const char* serial;
        const char* product;
        // S1's newest call (minute 30) is written before its older one (minute 5). This means the
        // answer cannot depend on the order of inserts. An empty serial counts as a telephone of
        // its own.
        int minute;
    } const calls[] = {
        {"S2", "Phone 2", 10}, {"S1", "Phone new", 30}, {"S1", "Phone old", 5},
        {"", "No serial", 1},  {"S10", "Phone 10", 2},  {"S2", "Phone 2b", 20},
    };
    std::vector<CCallRow> rows;
    for (const auto& c : calls) {
        CCallRow r;
        r.desk = "d";
        r.serial = c.serial;
        r.product = c.product;
        r.direction = "in";
        r.start = t0 + std::chrono::minutes(c.minute);
        r.status = kStatusMissed;
        ASSERT_TRUE(log.insert(r)) << log.error();
        rows.push_back(r);
    }
    // Serials sort as strings, so "" comes before S1, S1 before S10, and S10 before S2. Each
    // product comes from the serial's latest start: S1 at minute 30 gives "Phone new", and S2 at
    // minute 20 gives "Phone 2b".
    EXPECT_EQ(telephones(), (std::vector<std::string>{"=No serial", "S1=Phone new", "S10=Phone 10",
                                                      "S2=Phone 2b"}));
    // A telephone's newest call deleted: the one before it names it; its
    // last call deleted: it is gone.
    ASSERT_TRUE(log.remove(rows[1].id, nullptr)) << log.error();
    ASSERT_TRUE(log.remove(rows[4].id, nullptr)) << log.error();
    EXPECT_EQ(telephones(),
              (std::vector<std::string>{"=No serial", "S1=Phone old", "S2=Phone 2b"}));
}

// The plan SQLite makes for the page's list: along an index, in its order,
// never a scan of the table sorted afterwards (a log of a few hundred
// thousand calls).
TEST(TelrecWebCalls, ListQueryWalksAnIndexInItsOrder)
{
    char tmpl[] = "/tmp/telrec_plan_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/calls.db";
    CCallLog log;
    ASSERT_TRUE(log.open(path)) << log.error();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const time_point t = std::chrono::system_clock::from_time_t(1'765'000'000);
    // The five queries cover no filter, a page cursor, one telephone, a date range with a number
    // part, and direction with telephone and cursor together.
    std::vector<CWebQuery> queries(5);
    queries[1].before_start = "2026-01-01T00:00:00Z";
    queries[1].before_id = 5;
    queries[2].serial = "A1B2";
    queries[3].since = t;
    queries[3].until = t + 24h;
    queries[3].number = "12";
    queries[4].direction = "missed";
    queries[4].serial = "A1B2";
    queries[4].before_start = "2026-01-01T00:00:00Z";
    for (const CWebQuery& q : queries) {
        // calls_sql builds the page's list SQL without a server. EXPLAIN QUERY PLAN on it, run
        // against the schema that log.open created, gives the plan in column 3. The plan must use
        // an index and must not contain a TEMP B-TREE, which would be a separate sort.
        const std::string sql = "EXPLAIN QUERY PLAN " + CWebCalls::calls_sql(q, false);
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
        std::string plan;
        while (sqlite3_step(s) == SQLITE_ROW)
            plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 3))) + "\n";
        sqlite3_finalize(s);
        EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << sql << "\n" << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << plan;
    }
    sqlite3_close(db);
    fs::remove_all(tmpl);
}

// telrec open hands the secret only to a listener of this user: another
// user who took the page's port while telrec was down gets nothing.
TEST(TelrecOpenPage, SecretGoesOnlyToThisUsersListener)
{
    // Binding to port 0 lets the kernel choose a free loopback port, and getsockname reads it
    // back. Because this process listens there, page_is_ours must accept it.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int port = ntohs(a.sin_port);
    std::string error;
    EXPECT_TRUE(page_is_ours(port, error)) << error;
    close(fd);
    // Once the socket is closed nothing listens, and the error names the address that was tried.
    EXPECT_FALSE(page_is_ours(port, error));
    EXPECT_EQ(error, "nothing listens on 127.0.0.1:" + std::to_string(port));

    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    // The child sends its stdout into the pipe, then uses setpriv to run python3 as uid and gid
    // 65534 with no extra groups. The script listens on a free loopback port, prints it and
    // sleeps, so the listener lives while the parent checks. _exit(127) ends the child if exec
    // fails, so it never runs the rest of the test.
    if (pid == 0) {
        dup2(out[1], 1);
        execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
               "/usr/bin/python3", "-c",
               "import socket, time\n"
               "s = socket.socket()\n"
               "s.bind(('127.0.0.1', 0))\n"
               "s.listen()\n"
               "print(s.getsockname()[1], flush=True)\n"
               "time.sleep(60)\n",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    // Closing the write end here lets read return 0 if the child dies without printing, instead of
    // waiting forever.
    close(out[1]);
    char text[16] = {};
    const ssize_t n = read(out[0], text, sizeof text - 1);
    close(out[0]);
    // atoi reads the printed port. Nothing read gives 0, which then fails the EXPECT_GT.
    const int other = n > 0 ? atoi(text) : 0;
    EXPECT_GT(other, 0);
    EXPECT_FALSE(page_is_ours(other, error));
    EXPECT_EQ(error, "127.0.0.1:" + std::to_string(other) + " is held by uid 65534, not by telrec");
    // SIGTERM ends the sleeping listener, and waitpid reaps it before the test returns.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// A log with calls and their recordings, and the page's server on a free
// port; requests as the page's browser makes them.
class TelrecWeb : public ::testing::Test {
protected:
    // Each test gets a fresh folder, a new secret file, an opened log and captured stderr.
    // TearDown relies on the captured stderr to check which lines the server logged.
    void SetUp() override
    {
        char tmpl[] = "/tmp/telrec_web_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::string error;
        const auto t = create_token(dir_ + "/web.token", error);
        ASSERT_TRUE(t) << error;
        token_ = *t;
        ASSERT_TRUE(log_.open(dir_ + "/calls.db")) << log_.error();
        testing::internal::CaptureStderr();
    }

    // The server is stopped before stderr is collected, so lines it logs while stopping are
    // checked too. The captured text is printed again for the reader. unexpected_lines is given
    // the "telrec: " prefix and expected_, and each line it returns fails the test. Each expected
    // part must also appear exactly once.
    void TearDown() override
    {
        server_.stop();
        const std::string err = testing::internal::GetCapturedStderr();
        std::cerr << err;
        for (const std::string& line : testlog::unexpected_lines(err, {"telrec: "}, expected_, {}))
            ADD_FAILURE() << "unexpected error line: " << line;
        for (const std::string& e : expected_)
            EXPECT_EQ(count(err, e), 1u) << "not logged exactly once: " << e;
        fs::remove_all(dir_);
    }

    // The search moves on by one character each time, so overlapping matches count; for example,
    // "aa" in "aaa" gives 2.
    static size_t count(const std::string& text, const std::string& part)
    {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    // Port 0 asks for a free port, and server_.port() reports the one actually bound, which get
    // and post then use.
    void start()
    {
        std::string error;
        ASSERT_TRUE(server_.start(dir_ + "/calls.db", 0, token_, error)) << error;
        port_ = server_.port();
        ASSERT_GT(port_, 0);
    }

    // A finished call; with a recording of `bytes` when not empty.
    int64_t add(const std::string& number, time_point start, const std::string& bytes = "",
                const std::string& direction = "in", const std::string& serial = "A1B2",
                const std::string& status = kStatusRecorded)
    {
        CCallRow r;
        r.desk = "desk";
        r.serial = serial;
        r.product = "Phone";
        r.direction = direction;
        r.number = number;
        r.start = start;
        r.end = start + 30s;
        r.status = status;
        // The file name carries the number and a running counter, so two calls with the same
        // number never share a recording. size is set to the byte count.
        if (!bytes.empty()) {
            r.recording = dir_ + "/rec-" + number + "-" + std::to_string(++files_) + ".mp3";
            support::write_file(r.recording, bytes);
            r.size = int64_t(bytes.size());
        }
        EXPECT_TRUE(log_.insert(r)) << log_.error();
        // The returned id is the one left in r by log_.insert.
        return r.id;
    }

    httplib::Headers session() const
    {
        return {{"Cookie", std::string(kSessionCookie) + "=" + token_}};
    }

    // Each request uses a new client, so no connection or cookie carries over from one request to
    // the next.
    httplib::Result get(const std::string& path, httplib::Headers h)
    {
        httplib::Client c("127.0.0.1", port_);
        return c.Get(path.c_str(), h);
    }

    httplib::Result post(const std::string& path, httplib::Headers h)
    {
        httplib::Client c("127.0.0.1", port_);
        return c.Post(path.c_str(), h, "", "text/plain");
    }

    // A missing response or a body that is not JSON gives a null Value, so callers can index it
    // without checking.
    Json::Value json(const httplib::Result& r)
    {
        Json::Value v;
        if (r)
            Json::Reader().parse(r->body, v);
        return v;
    }

    // has_call scans every row the log lists. An empty list from a failed read counts as "not
    // found".
    bool has_call(int64_t id)
    {
        auto rows = log_.list({});
        for (const CCallRow& r : rows.value_or(std::vector<CCallRow>{}))
            if (r.id == id)
                return true;
        return false;
    }

    std::string dir_;
    std::string token_;
    CCallLog log_;
    CWebServer server_;
    int port_ = 0;
    int files_ = 0;
    std::vector<std::string> expected_;
    const time_point t0_ = std::chrono::system_clock::from_time_t(1'765'000'000);
};

// Each case leaves out exactly one safeguard: the session cookie, a Host that names this page, the
// right secret at login, or the token header on a POST. Each case must get 403 with no cookie set.
// The call and its recording must survive every one of them.
TEST_F(TelrecWeb, RequestsWithoutEverySafeguardAreRefused)
{
    start();
    const std::string bytes(5000, 'x');
    const int64_t id = add("555", t0_, bytes);
    const std::string rec = log_.list({})->at(0).recording;
    const std::string del = "/api/calls/" + std::to_string(id) + "/delete";
    httplib::Headers with_header = session();
    // POSTs need the token header as well as the cookie. with_header carries both for the final
    // delete.
    with_header.emplace(kTokenHeader, token_);

    struct Case {
        const char* what;
        std::string method;
        std::string path;
        httplib::Headers headers;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"no cookie", "GET", "/api/calls", {}, "no session"},
        {"wrong cookie",
         "GET",
         "/",
         {{"Cookie", "telrec_session=" + std::string(64, 'a')}},
         "no session"},
        {"the secret as a query, not the cookie",
         "GET",
         "/api/calls?token=" + token_,
         {},
         "no session"},
        {"a rebound name",
         "GET",
         "/api/calls",
         {{"Host", "evil.example:" + std::to_string(port_)}, *session().begin()},
         "Host 'evil.example:"},
        {"another port",
         "GET",
         "/",
         {{"Host", "localhost:1"}, *session().begin()},
         "Host 'localhost:1'"},
        {"wrong secret at login",
         "GET",
         "/login?token=" + std::string(64, '0'),
         {},
         "wrong or no secret"},
        {"POST without the header", "POST", del, session(), "POST without"},
        {"POST with a wrong header",
         "POST",
         del,
         {*session().begin(), {kTokenHeader, std::string(64, 'b')}},
         "POST without"},
        {"POST with the header but no cookie", "POST", del, {{kTokenHeader, token_}}, "no session"},
    };
    // Several cases share a reason such as "no session", and each request runs twice. TearDown
    // still requires every expected text exactly once, so each kind of refusal is logged a single
    // time across the whole test.
    for (const Case& c : cases) {
        // Twice: the second refusal is not logged again.
        for (int i = 0; i < 2; ++i) {
            auto r = c.method == "GET" ? get(c.path, c.headers) : post(c.path, c.headers);
            ASSERT_TRUE(r) << c.what;
            EXPECT_EQ(r->status, 403) << c.what;
            EXPECT_EQ(r->get_header_value("Set-Cookie"), "") << c.what;
        }
    }
    EXPECT_TRUE(has_call(id));
    EXPECT_TRUE(fs::exists(rec));
    for (const char* e :
         {"refused: no session", "refused: Host 'evil.example:", "refused: Host 'localhost:1'",
          "refused: wrong or no secret", "refused: POST without"})
        expected_.push_back(e);

    // With everything, the same requests pass.
    auto r = get("/api/calls", session());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    r = get("/", {{"Host", "localhost:" + std::to_string(port_)}, *session().begin()});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->get_header_value("Content-Security-Policy").find("default-src 'self'"),
              std::string::npos);
    r = post(del, with_header);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// A second server on a port that is already bound must fail with an error naming the port. It must
// leave port() at 0 and accept stop, while the first server keeps answering.
TEST_F(TelrecWeb, ATakenPortIsNamedAndTheServerStaysOff)
{
    start();
    CWebServer second;
    std::string error;
    EXPECT_FALSE(second.start(dir_ + "/calls.db", port_, token_, error));
    EXPECT_NE(error.find("port " + std::to_string(port_) + " on 127.0.0.1 is taken"),
              std::string::npos)
        << error;
    EXPECT_EQ(second.port(), 0);
    second.stop();  // harmless on a server that never ran
    auto r = get("/api/live", session());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);  // the first one serves on
}

TEST_F(TelrecWeb, LoginTurnsTheSecretIntoAStrictCookieAndLeavesTheAddress)
{
    start();
    // /login takes the secret from the query, answers 303 to "/" so the secret leaves the address
    // bar, and sets the cookie.
    auto r = get("/login?token=" + token_, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    EXPECT_EQ(r->get_header_value("Location"), "/");
    const std::string cookie = r->get_header_value("Set-Cookie");
    // Only the first 64 characters of the cookie's value are compared with the secret.
    EXPECT_EQ(cookie_value(cookie, kSessionCookie).value_or("").substr(0, 64), token_);
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("Path=/"), std::string::npos) << cookie;

    // The page, its script and the rest come from the program itself.
    r = get("/", session());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("content=\"" + token_ + "\""), std::string::npos);
    EXPECT_EQ(r->body.find("http://"), std::string::npos);
    EXPECT_EQ(r->body.find("https://"), std::string::npos);
    for (const char* asset : {"/app.js", "/style.css", "/icon.svg"}) {
        r = get(asset, session());
        ASSERT_TRUE(r) << asset;
        EXPECT_EQ(r->status, 200) << asset;
        EXPECT_GT(r->body.size(), 100u) << asset;
        EXPECT_EQ(r->body.find("https://"), std::string::npos) << asset;
    }
    // A path that climbs out with .. gets 404, not a file from outside the page's own assets.
    r = get("/index.html/../../etc/passwd", session());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
}

// curl runs as uid 65534 with the right cookie and Host. The 403 and the logged line can only come
// from who owns the connection.
TEST_F(TelrecWeb, AnotherUsersRequestIsRefusedByTheKernelsWord)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    start();
    // The cookie and Host are right: only the connection's owner is wrong.
    const std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -o "
                            "/dev/null -w '%{http_code}' -b telrec_session=" +
                            token_ + " http://127.0.0.1:" + std::to_string(port_) + "/api/calls";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char code[16] = {};
    // -w prints only the status code, and -o sends the body to /dev/null, so code holds just the
    // three digits.
    ASSERT_GT(fread(code, 1, sizeof code - 1, f), 0u);
    pclose(f);
    EXPECT_STREQ(code, "403");
    expected_.push_back("request from uid 65534 refused: not the service's user");
}

TEST_F(TelrecWeb, RecordingIsServedWholeAndInRangesOnlyForACallOfTheLog)
{
    // 300000 bytes of repeated a–z make any slice checkable by its offset. They also start with
    // "abcdefg", which later checks look for to catch leaked recording bytes.
    std::string bytes;
    for (int i = 0; i < 300000; ++i)
        bytes += char('a' + i % 26);
    const int64_t id = add("4711", t0_, bytes);
    // none is a call that has no recording.
    const int64_t none = add("4712", t0_ + 1min);
    start();
    const std::string base = "/api/calls/" + std::to_string(id) + "/recording";
    auto r = get(base, session());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, bytes);
    EXPECT_EQ(r->get_header_value("Content-Type"), "audio/mpeg");
    // A plain request gets no Content-Disposition, so the browser plays the recording in place.
    EXPECT_EQ(r->get_header_value("Content-Disposition"), "");

    // A player seeking: the part asked for, at the middle and at the end.
    const struct {
        const char* range;
        size_t from, length;
    } ranges[] = {
        {"bytes=150000-150099", 150000, 100},
        {"bytes=299990-", 299990, 10},
        {"bytes=0-0", 0, 1},
        {"bytes=-5", 299995, 5},
    };
    // An open end such as "bytes=299990-" runs to the last byte, giving 10 bytes. A suffix such as
    // "bytes=-5" gives the last 5, starting at 299995. Every answer is 206 and states the total of
    // 300000.
    for (const auto& c : ranges) {
        httplib::Headers h = session();
        h.emplace("Range", c.range);
        r = get(base, h);
        ASSERT_TRUE(r) << c.range;
        EXPECT_EQ(r->status, 206) << c.range;
        EXPECT_EQ(r->body, bytes.substr(c.from, c.length)) << c.range;
        EXPECT_NE(r->get_header_value("Content-Range").find("/300000"), std::string::npos)
            << c.range;
    }

    // download=1 adds an attachment disposition whose filename starts with the recording's own
    // base name.
    r = get(base + "?download=1", session());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->get_header_value("Content-Disposition").find("attachment; filename=\"rec-4711-"),
              std::string::npos);

    // Only ids reach a file, and only one a row names.
    for (const std::string& path :
         {"/api/calls/" + std::to_string(none) + "/recording",
          std::string("/api/calls/999/recording"), std::string("/api/calls/-1/recording"),
          "/api/calls/" + std::to_string(id) + "x/recording",
          std::string("/api/calls/%2e%2e%2fcalls.db/recording")}) {
        // A call without a file, an unknown id, a negative id, an id followed by text and an
        // encoded ../ all get 404. None of them carries any of the recording's bytes.
        r = get(path, session());
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(r->body.find("abcdefg"), std::string::npos) << path;
    }
    // A file gone from under the log: 404, nothing else served.
    fs::remove(log_.list({})->at(0).recording);
    r = get(base, session());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
}

TEST_F(TelrecWeb, DeleteRemovesRowAndRecordingButNotACallInProgress)
{
    // These are two finished calls with recordings and one call in progress without a recording.
    const int64_t id = add("111", t0_, "recorded sound");
    const int64_t keep = add("222", t0_ + 1min, "other sound");
    const int64_t live = add("333", t0_ + 2min, "", "in", "A1B2", kStatusInProgress);
    const std::string file = log_.list({})->at(0).recording;
    start();
    httplib::Headers h = session();
    h.emplace(kTokenHeader, token_);
    auto r = post("/api/calls/" + std::to_string(id) + "/delete", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json(r)["deleted"].asInt64(), id);
    EXPECT_FALSE(has_call(id));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(has_call(keep));
    EXPECT_TRUE(fs::exists(log_.list({})->at(0).recording));

    // A call that is already deleted gets 404. A call still in progress gets 409 and stays.
    r = post("/api/calls/" + std::to_string(id) + "/delete", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    r = post("/api/calls/" + std::to_string(live) + "/delete", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409);
    EXPECT_TRUE(has_call(live));
    // A recording that cannot be removed (here a folder in its place)
    // keeps its row: nothing is lost without a trace.
    const CCallRow kept = log_.list({})->at(0);
    ASSERT_EQ(kept.id, keep);
    // A folder containing a subfolder now stands where the recording was, so removing it fails.
    // The server answers 500, keeps the row and logs the reason once.
    fs::remove(kept.recording);
    fs::create_directories(kept.recording + "/inside");
    r = post("/api/calls/" + std::to_string(keep) + "/delete", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_NE(json(r)["error"].asString().find("the call stays in the log"), std::string::npos)
        << r->body;
    EXPECT_TRUE(has_call(keep));
    expected_.push_back("the call stays in the log");
    // A GET never deletes.
    r = get("/api/calls/" + std::to_string(keep) + "/delete", session());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_TRUE(has_call(keep));
}

TEST_F(TelrecWeb, PagesGoNewestFirstThroughEveryCallOnceAndFiltersNarrow)
{
    // 130 calls, three of them in the same second (the page's cursor must
    // not lose or repeat any of those).
    std::set<int64_t> all;
    // Calls come every 37 minutes. Every third call is missed, and even i goes to C3D4 and odd i
    // to A1B2. The three "999" calls use the default A1B2.
    for (int i = 0; i < 127; ++i)
        all.insert(add("0301" + std::to_string(1000 + i), t0_ + std::chrono::minutes(i * 37), "",
                       i % 3 == 0 ? "missed" : "in", i % 2 ? "A1B2" : "C3D4",
                       i % 3 == 0 ? kStatusMissed : kStatusRecorded));
    for (int i = 0; i < 3; ++i)
        all.insert(add("999", t0_ + 30min, "", "out"));
    start();
    std::set<int64_t> seen;
    // "9999" sorts after every start_utc string, and INT64_MAX is above every id, so the first
    // call always passes the ordering check.
    std::string last_start = "9999";
    int64_t last_id = INT64_MAX;
    std::string cursor;
    int pages = 0;
    for (;;) {
        auto r = get("/api/calls?limit=50" + cursor, session());
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        const Json::Value v = json(r);
        ++pages;
        for (const Json::Value& c : v["calls"]) {
            const std::string s = c["start_utc"].asString();
            const int64_t id = c["id"].asInt64();
            // Calls must come in descending start_utc order, and by descending id within the same
            // start. Every id must appear only once.
            EXPECT_TRUE(s < last_start || (s == last_start && id < last_id)) << s << " " << id;
            last_start = s;
            last_id = id;
            EXPECT_TRUE(seen.insert(id).second) << "twice: " << id;
        }
        if (v["next"].isNull())
            break;
        // The next page starts after the last call of this one, taken from next. A null next ends
        // the walk, and 130 calls at 50 a page take three pages.
        cursor = "&before_start=" + v["next"]["start"].asString() +
                 "&before_id=" + std::to_string(v["next"]["id"].asInt64());
    }
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(seen, all);

    const auto count = [&](const std::string& q) {
        auto r = get("/api/calls?limit=500&" + q, session());
        return r && r->status == 200 ? int(json(r)["calls"].size()) : -1;
    };
    // Numbers run from "03011000" to "03011126", so "0301102" matches i = 20 to 29.
    EXPECT_EQ(count("number=0301102"), 10);  // 10200..10209
    EXPECT_EQ(count("number=999"), 3);
    // i divisible by 3 in 0–126 gives 43 missed calls. Even i gives 64 on C3D4, and i divisible by
    // 6 gives 22 that are both.
    EXPECT_EQ(count("direction=missed"), 43);
    EXPECT_EQ(count("direction=out"), 3);
    EXPECT_EQ(count("telephone=C3D4"), 64);
    EXPECT_EQ(count("telephone=C3D4&direction=missed"), 22);
    const std::string day = local_text(t0_).substr(0, 10);
    // since and until set to the same date cover that whole local day. The expected count adds the
    // three "999" calls to every call whose local date matches.
    EXPECT_EQ(count("since=" + day + "&until=" + day), [&] {
        int n = 3;  // the three calls at t0 + 30 min, the same day
        for (int i = 0; i < 127; ++i)
            n += local_text(t0_ + std::chrono::minutes(i * 37)).substr(0, 10) == day;
        return n;
    }());
    // A date that cannot be parsed, or an unknown direction, gets 400 rather than an unfiltered
    // list.
    auto r = get("/api/calls?since=yesterday", session());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    r = get("/api/calls?direction=sideways", session());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);

    // The chart counts what the filter shows, by local day and hour.
    r = get("/api/chart?telephone=C3D4", session());
    ASSERT_TRUE(r);
    const Json::Value chart = json(r);
    int by_day = 0, by_hour = 0;
    for (const std::string& d : chart["days"].getMemberNames())
        by_day += chart["days"][d].asInt();
    for (const Json::Value& n : chart["hours"])
        by_hour += n.asInt();
    EXPECT_EQ(chart["hours"].size(), 24u);
    EXPECT_EQ(by_day, 64);
    EXPECT_EQ(by_hour, 64);

    // The two serials come once each, in order.
    r = get("/api/telephones", session());
    ASSERT_TRUE(r);
    const Json::Value phones = json(r);
    ASSERT_EQ(phones.size(), 2u);
    EXPECT_EQ(phones[0]["serial"].asString(), "A1B2");
    EXPECT_EQ(phones[1]["serial"].asString(), "C3D4");
}

}  // namespace
