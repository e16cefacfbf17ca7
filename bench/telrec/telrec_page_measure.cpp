// Measures what the page asks of the call log, on a log of many calls
// (default 300000: a busy desk's years), each query repeated:
//   - the newest page, a page half way down (by its cursor), the last;
//   - a page by a part of the number, by telephone, by direction, by a
//     month's dates;
//   - the charts for everything and for a month; the telephones; the calls
//     in progress.
// Usage: telrec_page_measure [--calls N] [--analyze] (default 300000;
// --analyze gives SQLite the statistics a user's ANALYZE would, which
// change its plans).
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
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--calls") == 0 && i + 1 < argc)
            calls = atoi(argv[++i]);
        else if (strcmp(argv[i], "--analyze") == 0)
            analyze = true;
    char tmpl[] = "/tmp/telrec_page_measure_XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string path = std::string(tmpl) + "/calls.db";
    const auto t0 = Clock::now();
    if (!fill(path, calls, analyze))
        return 1;
    printf("%d calls written in %.1f s\n", calls,
           std::chrono::duration<double>(Clock::now() - t0).count());

    CWebCalls web;
    std::string error;
    if (!web.open(path, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto page = [&](CWebQuery q) {
        return [&web, q] {
            std::string e;
            return web.calls(q, e).has_value();
        };
    };
    // The cursors of a page half way down and of the last page.
    auto cursor_at = [&](int row) {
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
    measure("a number nobody called (whole log)", page(q));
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
