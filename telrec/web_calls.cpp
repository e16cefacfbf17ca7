/*
 * Answers the page's questions about calls (the list, live calls, the chart, the telephones, one
 * recording, a removal) as JSON. Each query tries the office's log first through office_or_desk.
 * It falls back to the desk's own SQLite log only when the office is not set or cannot be reached.
 * office_mutex_ guards the office connection and its settings, and mutex_ guards db_ (read
 * queries) and log_ (removals). Office rows and desk rows come out in the same JSON shape, marked
 * by "office". The desk list pages with a cursor of (start_utc, id) taken from the last row shown.
 */
#include "web_calls.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "call_log.h"
#include "call_schema.h"
#include "number_index.h"

namespace telrec {

namespace {

// Finalizes a statement when its stmt_ptr goes out of scope, so every early error return below
// releases it.
struct CStmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using stmt_ptr = std::unique_ptr<sqlite3_stmt, CStmtDeleter>;

// A NULL column reads as an empty string.
std::string text(sqlite3_stmt* s, int i)
{
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? reinterpret_cast<const char*>(t) : "";
}

// Keeps NULL apart from an empty text, so the page can tell an unanswered or unfinished call.
Json::Value text_or_null(sqlite3_stmt* s, int i)
{
    return sqlite3_column_type(s, i) == SQLITE_NULL ? Json::Value(Json::nullValue)
                                                    : Json::Value(text(s, i));
}

// The column order is the one call_json reads by index (0 id through 16 desk); changing one needs
// the other.
const char* const kColumns =
    "SELECT id, direction, parallel, number, serial, product, start_local, start_utc, "
    "answer_local, end_local, duration, recording, size, length, status, source, desk FROM calls";

// A desk row is playable whenever it names a file; office rows get their own test in office_json's
// caller.
Json::Value call_json(sqlite3_stmt* s)
{
    Json::Value v(Json::objectValue);
    v["id"] = Json::Int64(sqlite3_column_int64(s, 0));
    v["direction"] = text(s, 1);
    v["parallel"] = sqlite3_column_int(s, 2) != 0;
    v["number"] = text(s, 3);
    v["serial"] = text(s, 4);
    v["product"] = text(s, 5);
    v["start"] = text(s, 6);
    v["start_utc"] = text(s, 7);
    v["answer"] = text_or_null(s, 8);
    v["end"] = text_or_null(s, 9);
    v["duration"] = sqlite3_column_type(s, 10) == SQLITE_NULL
                        ? Json::Value(Json::nullValue)
                        : Json::Value(sqlite3_column_double(s, 10));
    // The page names the file, never its folder: only the id reaches it.
    const std::string file = text(s, 11);
    // With no '/' in the path, find_last_of gives npos and npos + 1 wraps to 0, so the whole name
    // is kept. "/r/a.wav" gives "a.wav".
    v["file"] = file.empty() ? Json::Value(Json::nullValue)
                             : Json::Value(file.substr(file.find_last_of('/') + 1));
    v["size"] = Json::Int64(sqlite3_column_int64(s, 12));
    v["length"] = sqlite3_column_double(s, 13);
    v["status"] = text(s, 14);
    v["source"] = text(s, 15);
    v["desk"] = text(s, 16);
    v["office"] = false;
    v["playable"] = !file.empty();
    return v;
}

// An absent time becomes JSON null, as a NULL column does in call_json.
Json::Value time_or_null(const std::optional<time_point>& t)
{
    return t ? Json::Value(local_text(*t)) : Json::Value(Json::nullValue);
}

// The cursor of the page after the one that ends with this call.
Json::Value next_page(const Json::Value& last)
{
    // The page sends these back as before_start and before_id, which calls_sql turns into the
    // bound on the next page.
    Json::Value next(Json::objectValue);
    next["start"] = last["start_utc"];
    next["id"] = last["id"];
    return next;
}

// A row of the office's log as call_json has a row of the desk's.
Json::Value office_json(const CCallRow& r, bool playable)
{
    // The duration is end minus start in seconds, null while the call has no end. The caller
    // decides playable.
    Json::Value v(Json::objectValue);
    v["id"] = Json::Int64(r.id);
    v["direction"] = r.direction;
    v["parallel"] = r.parallel;
    v["number"] = r.number;
    v["serial"] = r.serial;
    v["product"] = r.product;
    v["start"] = local_text(r.start);
    v["start_utc"] = utc_text(r.start);
    v["answer"] = time_or_null(r.answer);
    v["end"] = time_or_null(r.end);
    v["duration"] = r.end ? Json::Value(std::chrono::duration<double>(*r.end - r.start).count())
                          : Json::Value(Json::nullValue);
    v["file"] = r.recording.empty()
                    ? Json::Value(Json::nullValue)
                    : Json::Value(r.recording.substr(r.recording.find_last_of('/') + 1));
    v["size"] = Json::Int64(r.size);
    v["length"] = r.length;
    v["status"] = r.status;
    v["source"] = r.source;
    v["desk"] = r.desk;
    v["office"] = true;
    v["playable"] = playable;
    return v;
}

// The conditions of q (without paging) as named parameters; the times
// compared as the UTC text the log stores, so the index on start_utc
// serves both the range and the order. number_indexed: the part of the
// number is looked up in the numbers' index (number_index.h).
std::string where(const CWebQuery& q, bool number_indexed)
{
    // "1" lets every later condition be appended as an AND term. Only the filters q sets get a
    // condition, and bind_query binds only the names the statement holds.
    std::string w = " WHERE 1";
    if (!q.number.empty())
        w += number_condition(number_indexed, ":number");
    if (q.since)
        w += " AND start_utc >= :since";
    if (q.until)
        w += " AND start_utc < :until";
    if (!q.direction.empty())
        w += " AND direction = :direction";
    if (!q.serial.empty())
        w += " AND serial = :serial";
    return w;
}

// The page's chart from counts by day and hour.
Json::Value chart_json(const std::vector<day_hour_count_t>& counts)
{
    // Summed apart first: years of days are many lookups in a Json object.
    std::map<std::string, int64_t> days;
    // An hour outside 0..23 still counts in its day but in no hour.
    int64_t hours[24] = {};
    for (const day_hour_count_t& c : counts) {
        days[c.day] += c.count;
        if (c.hour >= 0 && c.hour < 24)
            hours[c.hour] += c.count;
    }
    Json::Value out(Json::objectValue);
    out["days"] = Json::Value(Json::objectValue);
    out["hours"] = Json::Value(Json::arrayValue);
    for (const auto& [day, n] : days)
        out["days"][day] = Json::Int64(n);
    for (const int64_t n : hours)
        out["hours"].append(Json::Int64(n));
    return out;
}

// Not "bind": with a std::string argument, lookup would also find std::bind.
void bind_named(sqlite3_stmt* s, const char* name, const std::string& v)
{
    // An index of 0 means the statement has no such parameter, and nothing is bound.
    // SQLITE_TRANSIENT makes SQLite copy the text, since v may be a temporary such as utc_text's
    // result.
    if (const int i = sqlite3_bind_parameter_index(s, name))
        sqlite3_bind_text(s, i, v.c_str(), int(v.size()), SQLITE_TRANSIENT);
}

// Binds every parameter a statement built by where, calls_sql or desk_chart may hold; names the
// statement lacks are skipped by bind_named.
void bind_query(sqlite3_stmt* s, const CWebQuery& q)
{
    bind_named(s, ":number", q.number);
    if (q.since)
        bind_named(s, ":since", utc_text(*q.since));
    if (q.until)
        bind_named(s, ":until", utc_text(*q.until));
    bind_named(s, ":direction", q.direction);
    bind_named(s, ":serial", q.serial);
    bind_named(s, ":before_start", q.before_start);
    if (const int i = sqlite3_bind_parameter_index(s, ":before_id"))
        sqlite3_bind_int64(s, i, q.before_id);
    if (const int i = sqlite3_bind_parameter_index(s, ":limit"))
        sqlite3_bind_int(s, i, q.limit + 1);
}

}  // namespace

// Chooses whether the chart can read the per-day table. This needs no number filter, and each
// bound present must fall on a local midnight; a bound at local 12:30 gives nullopt. A missing
// bound leaves its day empty, and desk_chart then adds no condition for it.
std::optional<chart_days_t> chart_days(const CWebQuery& q)
{
    if (!q.number.empty())
        return std::nullopt;
    chart_days_t days;
    for (const auto& [t, day] : {std::pair{q.since, &days.from}, std::pair{q.until, &days.to}}) {
        if (!t)
            continue;
        const std::string local = local_text(*t);
        // local_text starts with a ten-character day, followed by " 00:00:00" only at midnight.
        if (local.compare(10, std::string::npos, " 00:00:00") != 0)
            return std::nullopt;
        *day = local.substr(0, 10);
    }
    return days;
}

CWebCalls::~CWebCalls()
{
    if (db_)
        sqlite3_close(db_);
}

// Always returns false, so callers can return its result. The message is SQLite's last error on
// db_.
bool CWebCalls::fail(const char* what, std::string& error)
{
    error = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "no database");
    return false;
}

// The recordings folder is stored resolved, so shared_file compares real paths. It is stored empty
// when it cannot be resolved, and then no other desk's file is shared.
void CWebCalls::use_office(const std::string& url, const std::string& desk,
                           const std::string& recordings_dir)
{
    std::lock_guard<std::mutex> lock(office_mutex_);
    office_url_ = url;
    desk_ = desk;
    char real[PATH_MAX];
    recordings_dir_ = realpath(recordings_dir.c_str(), real) ? real : "";
}

// Hands the office lock to the caller, which keeps holding it for its office calls, also when this
// returns false. After a failed connect, no new attempt is made for 5 seconds.
bool CWebCalls::office_ready(std::unique_lock<std::mutex>& lock)
{
    lock = std::unique_lock<std::mutex>(office_mutex_);
    if (office_url_.empty())
        return false;
    if (office_.connected())
        return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < retry_)
        return false;
    // A page polls every second: an office away costs one wait for the
    // connection every few seconds, not one per request.
    if (office_.connect(office_url_, 2))
        return true;
    retry_ = now + std::chrono::seconds(5);
    return false;
}

// When the office answers, its result is returned. When it fails but stays connected, its error is
// returned without falling back. Only when it is not set, not reachable or drops the connection
// does the desk's log answer. The office lock is released before desk() runs, so the two mutexes
// are never held together here.
std::optional<Json::Value>
CWebCalls::office_or_desk(const std::function<bool(Json::Value&)>& office,
                          const std::function<std::optional<Json::Value>()>& desk,
                          std::string& error)
{
    {
        std::unique_lock<std::mutex> lock;
        if (office_ready(lock)) {
            Json::Value out;
            if (office(out))
                return out;
            if (office_.connected()) {
                error = office_.error();
                return std::nullopt;
            }
        }
    }
    return desk();
}

// The check against the folder needs a '/' right after the folder's path, so a folder "/rec" does
// not take "/records/x". The file must also be readable by this process.
bool CWebCalls::shared_file(const std::string& path) const
{
    char real[PATH_MAX];
    if (recordings_dir_.empty() || !realpath(path.c_str(), real))
        return false;
    const std::string p = real;
    return p.size() > recordings_dir_.size() &&
           p.compare(0, recordings_dir_.size(), recordings_dir_) == 0 &&
           p[recordings_dir_.size()] == '/' && access(real, R_OK) == 0;
}

// A row of this desk is always playable; another desk's only when its file resolves inside the
// shared recordings folder.
bool CWebCalls::playable(const CCallRow& r) const
{
    if (r.recording.empty())
        return false;
    return r.desk == desk_ || shared_file(r.recording);
}

// Opens the file twice: db_ for the page's reads and log_ for removals. Both refuse a log whose
// user_version differs from this program's schema. A busy log is waited on for up to 5 s before a
// statement fails.
bool CWebCalls::open(const std::string& path, std::string& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return fail(path.c_str(), error);
    sqlite3_busy_timeout(db_, 5000);
    if (!log_.open(path)) {
        error = log_.error();
        return false;
    }
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &raw, nullptr) != SQLITE_OK)
        return fail(path.c_str(), error);
    stmt_ptr s(raw);
    if (sqlite3_step(raw) != SQLITE_ROW || sqlite3_column_int(raw, 0) != CCallLog::kSchemaVersion) {
        error = path + ": not a call log of this telrec's schema";
        return false;
    }
    return true;
}

// Newest first. Rows of the same second as the cursor are split by id, which matches the ORDER
// BY's second key.
std::string CWebCalls::calls_sql(const CWebQuery& q, bool number_indexed)
{
    std::string sql = std::string(kColumns) + where(q, number_indexed);
    if (!q.before_start.empty())
        // The first term bounds the walk along the index; the second
        // leaves out the rows of the same second already shown.
        sql += " AND start_utc <= :before_start AND (start_utc < :before_start OR id < "
               ":before_id)";
    return sql + " ORDER BY start_utc DESC, id DESC LIMIT :limit";
}

// Office rows are cut to the page size. When the office returns more than that, the extra row
// makes a next cursor, as in desk_calls.
std::optional<Json::Value> CWebCalls::calls(const CWebQuery& q, std::string& error)
{
    const auto office = [&](Json::Value& out) {
        const auto rows = office_.newest(q);
        if (!rows)
            return false;
        out = Json::Value(Json::objectValue);
        out["calls"] = Json::Value(Json::arrayValue);
        out["next"] = Json::Value(Json::nullValue);
        out["office"] = true;
        out["office_down"] = false;
        for (size_t i = 0; i < rows->size() && int(i) < q.limit; ++i) {
            const CCallRow& r = (*rows)[i];
            out["calls"].append(office_json(r, playable(r)));
        }
        if (int(rows->size()) > q.limit)
            out["next"] = next_page(out["calls"][q.limit - 1]);
        return true;
    };
    const auto desk = [&] {
        std::optional<Json::Value> out = desk_calls(q, error);
        if (out) {
            (*out)["office"] = false;
            // The desk's own calls stand in for the office's only when
            // the office cannot be reached.
            (*out)["office_down"] = !office_url_.empty();
        }
        return out;
    };
    return office_or_desk(office, desk, error);
}

// Example with a limit of 2 and rows A, B, C: A and B are appended, C arrives while the page is
// full, and the cursor comes from B.
std::optional<Json::Value> CWebCalls::desk_calls(const CWebQuery& q, std::string& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string sql = calls_sql(q, number_index_narrows(db_, q.number));
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        fail("list", error);
        return std::nullopt;
    }
    stmt_ptr s(raw);
    bind_query(raw, q);
    Json::Value out(Json::objectValue);
    out["calls"] = Json::Value(Json::arrayValue);
    out["next"] = Json::Value(Json::nullValue);
    for (;;) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE)
            return out;
        if (rc != SQLITE_ROW) {
            fail("list", error);
            return std::nullopt;
        }
        if (int(out["calls"].size()) == q.limit) {
            // One more row than asked for: there is a next page.
            out["next"] = next_page(out["calls"][q.limit - 1]);
            return out;
        }
        out["calls"].append(call_json(raw));
    }
}

// Only the office's open calls. They are appended in the reverse of the order list returns them,
// and are never playable while open.
std::optional<Json::Value> CWebCalls::live(std::string& error)
{
    const auto office = [&](Json::Value& out) {
        CListFilter f;
        f.open_only = true;
        const auto rows = office_.list(f);
        if (!rows)
            return false;
        out = Json::Value(Json::arrayValue);
        for (auto r = rows->rbegin(); r != rows->rend(); ++r)
            out.append(office_json(*r, false));
        return true;
    };
    return office_or_desk(
        office, [&] { return desk_live(error); }, error);
}

// The calls whose status is in progress, newest first.
std::optional<Json::Value> CWebCalls::desk_live(std::string& error)
{
    const std::string sql =
        // "+": sorted after the lookup by status, never by walking the
        // whole log along calls_start (which SQLite prefers once ANALYZE
        // has told it how few statuses there are).
        std::string(kColumns) + " WHERE status = :status ORDER BY +start_utc DESC, id DESC";
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        fail("live calls", error);
        return std::nullopt;
    }
    stmt_ptr s(raw);
    bind_named(raw, ":status", kStatusInProgress);
    Json::Value out(Json::arrayValue);
    for (;;) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE)
            return out;
        if (rc != SQLITE_ROW) {
            fail("live calls", error);
            return std::nullopt;
        }
        out.append(call_json(raw));
    }
}

std::optional<Json::Value> CWebCalls::chart(const CWebQuery& q, std::string& error)
{
    const auto office = [&](Json::Value& out) {
        const auto counts = office_.chart(q);
        if (counts)
            out = chart_json(*counts);
        return counts.has_value();
    };
    return office_or_desk(
        office, [&] { return desk_chart(q, error); }, error);
}

// With chart_days' days, the sums come from calls_per_day, one row per day with 24 hour sums after
// the day column. Otherwise the calls are grouped by local day and hour. Both results become the
// same chart through chart_json.
std::optional<Json::Value> CWebCalls::desk_chart(const CWebQuery& q, std::string& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::optional<chart_days_t> days = chart_days(q);
    std::string sql;
    if (days) {
        sql = "SELECT day, " + chart_hour_sums() + " FROM calls_per_day WHERE 1";
        if (!days->from.empty())
            sql += " AND day >= :from";
        if (!days->to.empty())
            sql += " AND day < :to";
        if (!q.direction.empty())
            sql += " AND direction = :direction";
        if (!q.serial.empty())
            sql += " AND serial = :serial";
        sql += " GROUP BY day";
    } else {
        // Characters 1 to 10 of start_local are the day, and characters 12 to 13 the hour.
        sql = "SELECT substr(start_local, 1, 10), CAST(substr(start_local, 12, 2) AS INTEGER), "
              "count(*) FROM calls" +
              where(q, number_index_narrows(db_, q.number)) + " GROUP BY 1, 2";
    }
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        fail("chart", error);
        return std::nullopt;
    }
    stmt_ptr s(raw);
    // On the per-day query, only :direction and :serial match names bind_query knows; the rest are
    // skipped.
    bind_query(raw, q);
    if (days) {
        bind_named(raw, ":from", days->from);
        bind_named(raw, ":to", days->to);
    }
    std::vector<day_hour_count_t> counts;
    for (;;) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW) {
            fail("chart", error);
            return std::nullopt;
        }
        const std::string day = text(raw, 0);
        if (!days) {
            counts.push_back({day, sqlite3_column_int(raw, 1), sqlite3_column_int64(raw, 2)});
            continue;
        }
        // Hours with no calls are left out, just as they give no group in the query over calls.
        for (int h = 0; h < 24; ++h)
            if (const int64_t n = sqlite3_column_int64(raw, 1 + h))
                counts.push_back({day, h, n});
    }
    return chart_json(counts);
}

std::optional<Json::Value> CWebCalls::telephones(std::string& error)
{
    const auto office = [&](Json::Value& out) {
        const auto phones = office_.telephones();
        if (!phones)
            return false;
        out = Json::Value(Json::arrayValue);
        for (const office_phone_t& p : *phones) {
            Json::Value t(Json::objectValue);
            t["serial"] = p.serial;
            t["product"] = p.product;
            out.append(t);
        }
        return true;
    };
    return office_or_desk(
        office, [&] { return desk_telephones(error); }, error);
}

// The recursion steps from each serial to the next larger one and stops when min finds none
// (NULL). Each step's product is the one on that serial's newest row.
std::optional<Json::Value> CWebCalls::desk_telephones(std::string& error)
{
    // DISTINCT would read the whole index on (serial, number): the serials
    // one after another instead, each a seek in that index, and each one's
    // product from its newest row by the index on (serial, start_utc).
    const char* sql =
        "WITH RECURSIVE s(serial) AS (SELECT min(serial) FROM calls UNION ALL "
        "SELECT (SELECT min(serial) FROM calls WHERE serial > s.serial) FROM s "
        "WHERE s.serial IS NOT NULL) "
        "SELECT serial, (SELECT product FROM calls c WHERE c.serial = s.serial "
        "ORDER BY start_utc DESC LIMIT 1) FROM s WHERE serial IS NOT NULL ORDER BY serial";
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) {
        fail("telephones", error);
        return std::nullopt;
    }
    stmt_ptr s(raw);
    Json::Value out(Json::arrayValue);
    for (;;) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE)
            return out;
        if (rc != SQLITE_ROW) {
            fail("telephones", error);
            return std::nullopt;
        }
        Json::Value t(Json::objectValue);
        t["serial"] = text(raw, 0);
        t["product"] = text(raw, 1);
        out.append(t);
    }
}

// For an office call, the office must be reachable. The row must name a file that this desk can
// play, or the result is other_desk with error holding the row's desk. A desk call only needs a
// row with a file.
CWebCalls::found_t CWebCalls::recording(int64_t id, bool office, std::string& path,
                                        std::string& error)
{
    if (office) {
        std::unique_lock<std::mutex> lock;
        if (!office_ready(lock))
            return found_t::unreachable;
        const std::optional<CCallRow> row = office_.get(id);
        if (!row) {
            // The office's "no call" error means the id is unknown; other errors while still
            // connected are failures.
            if (office_.connected() && office_.error().rfind("no call", 0) == 0)
                return found_t::no_call;
            if (!office_.connected())
                return found_t::unreachable;
            error = "recording: " + office_.error();
            return found_t::failed;
        }
        if (row->recording.empty())
            return found_t::no_recording;
        if (!playable(*row)) {
            error = row->desk;
            return found_t::other_desk;
        }
        path = row->recording;
        return found_t::yes;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT recording FROM calls WHERE id = ?1", -1, &raw, nullptr) !=
        SQLITE_OK) {
        fail("recording", error);
        return found_t::failed;
    }
    stmt_ptr s(raw);
    sqlite3_bind_int64(raw, 1, id);
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE)
        return found_t::no_call;
    if (rc != SQLITE_ROW) {
        fail("recording", error);
        return found_t::failed;
    }
    path = text(raw, 0);
    return path.empty() ? found_t::no_recording : found_t::yes;
}

// An office call can be removed only from the desk that recorded it. The office row is read under
// the office lock, which is released before remove_by_uuid takes mutex_.
CWebCalls::found_t CWebCalls::remove(int64_t id, bool office, std::string& path, std::string& error)
{
    if (office) {
        std::string uuid;
        {
            std::unique_lock<std::mutex> lock;
            if (!office_ready(lock))
                return found_t::unreachable;
            const std::optional<CCallRow> row = office_.get(id);
            if (!row) {
                if (!office_.connected())
                    return found_t::unreachable;
                if (office_.error().rfind("no call", 0) == 0)
                    return found_t::no_call;
                error = "delete: " + office_.error();
                return found_t::failed;
            }
            if (row->desk != desk_) {
                error = row->desk;
                return found_t::other_desk;
            }
            uuid = row->uuid;
        }
        // The desk's own row of the call, and the file, go first; the
        // office's row follows through the removal sync.
        const found_t done = remove_by_uuid(uuid, path, error);
        if (done == found_t::yes) {
            // Gone from the office's log now too, so the page's next list
            // does not show it again; the sync's own removal of it is then a
            // removal of nothing.
            std::unique_lock<std::mutex> lock;
            if (office_ready(lock))
                office_.remove(uuid);
        }
        return done;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return remove_here(id, path, error);
}

CWebCalls::found_t CWebCalls::remove_by_uuid(const std::string& uuid, std::string& path,
                                             std::string& error)
{
    // Finds the desk's own row by the uuid the office row carries. No such row gives no_call.
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT id FROM calls WHERE uuid = ?1", -1, &raw, nullptr) !=
        SQLITE_OK) {
        fail("delete", error);
        return found_t::failed;
    }
    stmt_ptr s(raw);
    sqlite3_bind_text(raw, 1, uuid.c_str(), int(uuid.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE)
        return found_t::no_call;
    if (rc != SQLITE_ROW) {
        fail("delete", error);
        return found_t::failed;
    }
    return remove_here(sqlite3_column_int64(raw, 0), path, error);
}

// The caller holds mutex_. A call still in progress is refused, and a file that is already gone
// counts as removed.
CWebCalls::found_t CWebCalls::remove_here(int64_t id, std::string& path, std::string& error)
{
    const std::optional<CCallRow> row = log_.get(id);
    if (!row) {
        if (log_.error().rfind("no call", 0) == 0)
            return found_t::no_call;
        error = "delete: " + log_.error();
        return found_t::failed;
    }
    if (row->status == kStatusInProgress)
        return found_t::in_progress;
    // As telrec delete does: the file goes inside the row's transaction, so
    // a file that cannot be removed keeps its row.
    const bool removed = log_.remove(id, [&](const CCallRow& r, std::string& why) {
        path = r.recording;
        if (path.empty() || unlink(path.c_str()) == 0 || errno == ENOENT)
            return true;
        why = path + ": " + strerror(errno) + " (the call stays in the log)";
        return false;
    });
    if (!removed) {
        error = "delete: " + log_.error();
        return found_t::failed;
    }
    return found_t::yes;
}

}  // namespace telrec
