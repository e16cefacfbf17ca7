// Measures what the page asks of the call log, on a log of many calls
// (default 300000: a busy desk's years), each query repeated:
//   - the newest page, a page half way down (by its cursor), the last;
//   - a page by a part of the number (a rare part, a common one, one in no
//     number), by telephone, by direction, by a month's dates;
//   - the charts for everything and for a month; the telephones; the calls
//     in progress.
// Usage: telrec_page_measure [--calls N] [--analyze] [--postgres]
// (default 300000; --analyze gives SQLite the statistics a user's ANALYZE
// would, which change its plans; --postgres measures the same queries on
// the office's log, a throwaway PostgreSQL 15 server filled alike, through
// the page's reader with --database).
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "call_log.h"
#include "office_log.h"
#include "support/postgres_server.h"
#include "web_calls.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace telrec;

// The log filled in one transaction: a call every 7 minutes back from
// now, on four telephones, a third missed.
bool fill(const std::string& path, int calls, bool analyze)
{
    {
        CCallLog log;
        if (!log.open(path)) {
            fprintf(stderr, "%s\n", log.error().c_str());
            return false;
        }
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        return false;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO calls (uuid, desk, serial, product, direction, number, "
                       "start_local, start_utc, end_local, end_utc, duration, recording, size, "
                       "length, status, source) VALUES (?1, 'desk', ?2, 'Phone', ?3, ?4, ?5, "
                       "?6, ?5, ?6, 60, ?7, 100000, 60, ?8, 'live')",
                       -1, &s, nullptr);
    const time_point now = std::chrono::system_clock::now();
    const char* serials[] = {"A1B2", "C3D4", "E5F6", "G7H8"};
    for (int i = 0; i < calls; ++i) {
        const time_point t = now - std::chrono::minutes(7) * i;
        const bool missed = i % 3 == 0;
        const std::string uuid = "u" + std::to_string(i);
        const std::string number = "0" + std::to_string(30000000 + (i * 7919) % 9000000);
        const std::string local = local_text(t), utc = utc_text(t);
        const std::string rec = missed ? "" : "/recordings/" + uuid + ".mp3";
        sqlite3_bind_text(s, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, serials[i % 4], -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 3, missed ? "missed" : (i % 2 ? "in" : "out"), -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 4, number.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 5, local.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 6, utc.c_str(), -1, SQLITE_TRANSIENT);
        if (missed)
            sqlite3_bind_null(s, 7);
        else
            sqlite3_bind_text(s, 7, rec.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 8, missed ? "missed" : "recorded", -1, SQLITE_STATIC);
        if (sqlite3_step(s) != SQLITE_DONE) {
            fprintf(stderr, "fill: %s\n", sqlite3_errmsg(db));
            return false;
        }
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_exec(db, analyze ? "COMMIT; ANALYZE" : "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return true;
}

// The office's log filled alike on the server (generated there: a million
// rows in seconds), then analysed as autovacuum would.
bool fill_office(const std::string& url, int calls)
{
    {
        COfficeLog office;
        if (!office.connect(url)) {
            fprintf(stderr, "%s\n", office.error().c_str());
            return false;
        }
    }
    PGconn* c = PQconnectdb(url.c_str());
    const std::string sql =
        "INSERT INTO calls (uuid, desk, serial, product, direction, number, start_local, "
        "start_utc, end_local, end_utc, duration, recording, size, length, status, source) "
        "SELECT 'u' || i, 'desk', (ARRAY['A1B2', 'C3D4', 'E5F6', 'G7H8'])[i % 4 + 1], 'Phone', "
        "CASE WHEN i % 3 = 0 THEN 'missed' WHEN i % 2 = 1 THEN 'in' ELSE 'out' END, "
        "'0' || (30000000 + (i::bigint * 7919) % 9000000), to_char(t, 'YYYY-MM-DD HH24:MI:SS'), "
        "to_char(t AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
        "to_char(t, 'YYYY-MM-DD HH24:MI:SS'), "
        "to_char(t AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), 60, "
        "CASE WHEN i % 3 = 0 THEN NULL ELSE '/recordings/u' || i || '.mp3' END, 100000, 60, "
        "CASE WHEN i % 3 = 0 THEN 'missed' ELSE 'recorded' END, 'live' FROM ("
        "SELECT i, date_trunc('second', now()) - i * interval '7 minutes' AS t "
        "FROM generate_series(0, " +
        std::to_string(calls - 1) + ") i) g";
    bool ok = true;
    // VACUUM runs on its own, outside the INSERT's transaction.
    for (const std::string& step :
         {sql, std::string("VACUUM ANALYZE calls"), std::string("VACUUM ANALYZE calls_per_day")}) {
        PGresult* r = PQexec(c, step.c_str());
        ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok)
            fprintf(stderr, "fill: %s", PQerrorMessage(c));
        PQclear(r);
    }
    PQfinish(c);
    return ok;
}

void measure(const char* what, const std::function<bool()>& query)
{
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
        const auto t0 = Clock::now();
        if (!query()) {
            printf("%-40s failed\n", what);
            return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    printf("%-40s median %8.2f ms  max %8.2f ms\n", what, ms[ms.size() / 2], ms.back());
}

}  // namespace

int main(int argc, char** argv)
{
    int calls = 300000;
    bool analyze = false;
    bool postgres = false;
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--calls") == 0 && i + 1 < argc)
            calls = atoi(argv[++i]);
        else if (strcmp(argv[i], "--analyze") == 0)
            analyze = true;
        else if (strcmp(argv[i], "--postgres") == 0)
            postgres = true;
    char tmpl[] = "/tmp/telrec_page_measure_XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string path = std::string(tmpl) + "/calls.db";
    support::CPostgresServer server;
    const auto t0 = Clock::now();
    if (postgres) {
        if (!support::CPostgresServer::available()) {
            fprintf(stderr, "PostgreSQL 15 is not installed (%s)\n", support::kPostgresBin);
            return 1;
        }
        // The desk's own log stays empty: every answer must be the office's.
        if (!server.create("measure-secret") || !fill(path, 0, false) ||
            !fill_office(server.url(), calls)) {
            fprintf(stderr, "%s\n", server.error().c_str());
            return 1;
        }
    } else if (!fill(path, calls, analyze)) {
        return 1;
    }
    printf("%d calls written in %.1f s%s\n", calls,
           std::chrono::duration<double>(Clock::now() - t0).count(),
           postgres ? " (PostgreSQL)" : "");

    CWebCalls web;
    std::string error;
    if (postgres)
        web.use_office(server.url(), "desk", tmpl);
    if (!web.open(path, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto page = [&](CWebQuery q) {
        return [&web, q, postgres] {
            std::string e;
            const std::optional<Json::Value> v = web.calls(q, e);
            return v && (!postgres || (*v)["office"].asBool());
        };
    };
    // The cursors of a page half way down and of the last page.
    auto cursor_at = [&](int row) {
        if (postgres) {
            PGconn* c = PQconnectdb(server.url().c_str());
            const std::string sql =
                "SELECT start_utc, id FROM calls ORDER BY start_utc DESC, id DESC LIMIT 1 "
                "OFFSET " +
                std::to_string(row);
            PGresult* r = PQexec(c, sql.c_str());
            CWebQuery q;
            if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
                q.before_start = PQgetvalue(r, 0, 0);
                q.before_id = atoll(PQgetvalue(r, 0, 1));
            }
            PQclear(r);
            PQfinish(c);
            return q;
        }
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT start_utc, id FROM calls ORDER BY start_utc DESC, id DESC "
                           "LIMIT 1 OFFSET ?1",
                           -1, &s, nullptr);
        sqlite3_bind_int(s, 1, row);
        CWebQuery q;
        if (sqlite3_step(s) == SQLITE_ROW) {
            q.before_start = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            q.before_id = sqlite3_column_int64(s, 1);
        }
        sqlite3_finalize(s);
        sqlite3_close(db);
        return q;
    };
    const time_point now = std::chrono::system_clock::now();
    CWebQuery month;
    month.since = now - std::chrono::hours(24 * 400);
    month.until = now - std::chrono::hours(24 * 370);

    measure("newest page", page({}));
    measure("page half way down", page(cursor_at(calls / 2)));
    measure("last page", page(cursor_at(std::max(0, calls - 30))));
    CWebQuery q;
    q.number = "3123";
    measure("page by a part of the number", page(q));
    q = {};
    q.number = "no such";
    measure("a number nobody called", page(q));
    // Every trigram of this one is common; the string itself is in no number.
    q.number = "12345678";
    measure("digits nobody called", page(q));
    // The start of a tenth of all numbers.
    q.number = "033";
    measure("page by a common part", page(q));
    q.number = "3123";
    measure("chart of a part of the number", [&] {
        std::string e;
        return web.chart(q, e).has_value();
    });
    q = {};
    q.serial = "E5F6";
    measure("page of one telephone", page(q));
    q = {};
    q.direction = "missed";
    measure("page of missed calls", page(q));
    measure("page of a month a year ago", page(month));
    measure("chart, everything", [&] {
        std::string e;
        return web.chart({}, e).has_value();
    });
    q = {};
    q.direction = "missed";
    measure("chart of missed calls", [&] {
        std::string e;
        return web.chart(q, e).has_value();
    });
    measure("chart, a month", [&] {
        std::string e;
        return web.chart(month, e).has_value();
    });
    measure("telephones", [&] {
        std::string e;
        return web.telephones(e).has_value();
    });
    measure("calls in progress", [&] {
        std::string e;
        return web.live(e).has_value();
    });
    std::filesystem::remove_all(tmpl);
    return 0;
}
