/*
 * Keeps the office's PostgreSQL copy of the call log through libpq. connect opens the connection
 * with short timeouts, then migrate brings the shared schema up to this build's version under an
 * advisory lock. upsert and remove write rows keyed by uuid, while list, get, newest, chart and
 * telephones read them back into CCallRow and the web page's types. Every value is sent as a text
 * parameter built by CParams, which makes it valid UTF-8. Any failure sets error_, and a lost
 * connection is also closed, so the caller must connect again.
 */
#include "office_log.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "call_schema.h"
#include "web_calls.h"

namespace telrec {

namespace {

// Every desk takes this lock while it brings the schema up to date.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7305220316)";

// libpq's messages on one line: they end in a line break and may hold more.
std::string trimmed(const char* text)
{
    std::string s;
    for (const char* c = text ? text : ""; *c; ++c) {
        // Example: "FATAL:  x\nDETAIL: y\n" becomes "FATAL:  x DETAIL: y". Each line break or tab
        // turns into one space, and trailing spaces are dropped.
        if (*c == '\n' || *c == '\t') {
            if (!s.empty() && s.back() != ' ')
                s += ' ';
        } else {
            s += *c;
        }
    }
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// The office's database holds UTF-8 and refuses anything else, which would
// hold the row up for good; the desk's log takes whatever bytes a telephone
// sent. A byte that does not start a valid sequence becomes U+FFFD.
std::string valid_utf8(const std::string& in)
{
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        // The lead byte gives the sequence length: 110xxxxx means two bytes, 1110xxxx three and
        // 11110xxx four. A stray continuation byte, or a byte of 0xF8 and above, gives 0.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A NUL byte is refused as well, because libpq takes parameters as C strings and a NUL
        // would cut the value short.
        bool ok = len > 0 && i + len <= n && c != 0;
        for (size_t k = 1; ok && k < len; ++k)
            ok = (p[i + k] & 0xC0) == 0x80;
        if (ok && len > 1) {
            // No overlong forms, no surrogates, nothing beyond U+10FFFF.
            uint32_t cp = c & (0x7F >> len);
            for (size_t k = 1; k < len; ++k)
                cp = (cp << 6) | (p[i + k] & 0x3F);
            static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            // Example: C0 80 decodes to 0, which is below 0x80 and so overlong. Each of its two
            // bytes then becomes U+FFFD in turn.
            ok = cp >= least[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (ok) {
            out.append(in, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so the bytes after a bad lead byte are judged again on
            // their own.
            ++i;
        }
    }
    return out;
}

// Parameters as text; nullptr for SQL NULL.
class CParams {
public:
    // null_ runs in step with values_, so pointers() can tell a NULL apart from an empty text.
    void add(const std::string& v) { values_.push_back(valid_utf8(v)), null_.push_back(false); }
    void add_null() { values_.emplace_back(), null_.push_back(true); }
    template <typename T>
    void add_number(T v)
    {
        add(std::to_string(v));
    }
    // Each time takes two parameters, local text then UTC text, matching the *_local and *_utc
    // column pairs. An absent time gives two NULLs.
    void add_time(const std::optional<time_point>& t)
    {
        if (t) {
            add(local_text(*t));
            add(utc_text(*t));
        } else {
            add_null();
            add_null();
        }
    }
    // The pointers point into values_, so they stay valid only while this CParams lives and is not
    // added to.
    std::vector<const char*> pointers() const
    {
        std::vector<const char*> p;
        for (size_t i = 0; i < values_.size(); ++i)
            p.push_back(null_[i] ? nullptr : values_[i].c_str());
        return p;
    }
    int size() const { return int(values_.size()); }

private:
    std::vector<std::string> values_;
    std::vector<bool> null_;
};

// Times come back as whole epoch seconds read from the UTC columns, so no time zone has to be
// parsed here.
const char* const kSelectList =
    "SELECT id, uuid, desk, serial, product, direction, parallel, number, "
    "extract(epoch FROM start_utc::timestamptz)::bigint, "
    "extract(epoch FROM answer_utc::timestamptz)::bigint, "
    "extract(epoch FROM end_utc::timestamptz)::bigint, recording, size, length, status, source "
    "FROM calls";

std::optional<time_point> value_time(PGresult* r, int row, int col)
{
    if (PQgetisnull(r, row, col))
        return std::nullopt;
    return std::chrono::system_clock::from_time_t(std::time_t(atoll(PQgetvalue(r, row, col))));
}

CCallRow read_row(PGresult* r, int i)
{
    CCallRow c;
    c.id = atoll(PQgetvalue(r, i, 0));
    c.uuid = PQgetvalue(r, i, 1);
    c.desk = PQgetvalue(r, i, 2);
    c.serial = PQgetvalue(r, i, 3);
    c.product = PQgetvalue(r, i, 4);
    c.direction = PQgetvalue(r, i, 5);
    c.parallel = atoi(PQgetvalue(r, i, 6)) != 0;
    c.number = PQgetvalue(r, i, 7);
    // A NULL start reads as the clock's epoch instead of failing the row.
    c.start = value_time(r, i, 8).value_or(time_point{});
    c.answer = value_time(r, i, 9);
    c.end = value_time(r, i, 10);
    c.recording = PQgetvalue(r, i, 11);
    c.size = atoll(PQgetvalue(r, i, 12));
    c.length = atof(PQgetvalue(r, i, 13));
    c.status = PQgetvalue(r, i, 14);
    c.source = PQgetvalue(r, i, 15);
    return c;
}

std::vector<CCallRow> read_rows(PGresult* r)
{
    std::vector<CCallRow> rows;
    for (int i = 0; i < PQntuples(r); ++i)
        rows.push_back(read_row(r, i));
    return rows;
}

// A LIKE pattern for the numbers holding part: the form pg_trgm's index
// serves (strpos would read every row), with LIKE's own characters in part
// taken literally.
std::string holding(const std::string& part)
{
    // Example: the part 5_1 becomes %5\_1%, so the underscore matches only itself; backslash is
    // LIKE's default escape character in PostgreSQL.
    std::string pattern = "%";
    for (const char c : part) {
        if (c == '%' || c == '_' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

// The page's conditions of q (without paging), as CWebCalls has them; the
// times compared as the UTC text the log stores, so the index on start_utc
// serves both the range and the order.
std::string page_where(const CWebQuery& q, CParams& p)
{
    std::string w = " WHERE true";
    auto add = [&](const std::string& v, const char* before, const char* after) {
        p.add(v);
        // Each placeholder is numbered from p's size after its add, so the conditions stay in step
        // with their parameters in whatever order they are added.
        w += before + ("$" + std::to_string(p.size())) + after;
    };
    if (!q.number.empty())
        add(holding(q.number), " AND number LIKE ", "");
    if (q.since)
        add(utc_text(*q.since), " AND start_utc >= ", "");
    if (q.until)
        add(utc_text(*q.until), " AND start_utc < ", "");
    if (!q.direction.empty())
        add(q.direction, " AND direction = ", "");
    if (!q.serial.empty())
        add(q.serial, " AND serial = ", "");
    return w;
}

}  // namespace

COfficeLog::~COfficeLog()
{
    disconnect();
}

void COfficeLog::disconnect()
{
    if (conn_)
        PQfinish(conn_);
    conn_ = nullptr;
}

bool COfficeLog::connected() const
{
    return conn_ && PQstatus(conn_) == CONNECTION_OK;
}

bool COfficeLog::fail(const std::string& what, PGresult* res)
{
    // The result's own message is preferred. When there is no result, or its message is empty, the
    // connection's last message is used.
    const std::string why =
        res && PQresultErrorMessage(res)[0] ? PQresultErrorMessage(res) : PQerrorMessage(conn_);
    error_ = what + ": " + trimmed(why.c_str());
    // A lost connection is made again at the next use.
    if (conn_ && PQstatus(conn_) != CONNECTION_OK)
        disconnect();
    return false;
}

COfficeLog::result_ptr COfficeLog::exec(const std::string& sql,
                                        const std::vector<const char*>& values, ExecStatusType want)
{
    if (!conn_) {
        error_ = "office call log: not connected";
        return nullptr;
    }
    // The values are sent as text with no declared types, so the server infers the type of each $n
    // from the query.
    result_ptr r(PQexecParams(conn_, sql.c_str(), int(values.size()), nullptr, values.data(),
                              nullptr, nullptr, 0));
    // A null result from libpq reports PGRES_FATAL_ERROR, so it also ends up here.
    if (PQresultStatus(r.get()) != want) {
        fail("office call log", r.get());
        return nullptr;
    }
    return r;
}

bool COfficeLog::connect(const std::string& url, int timeout_s)
{
    disconnect();
    const std::string timeout = std::to_string(timeout_s);
    // A server that vanishes without closing (a cable pulled, a host gone)
    // fails a query within about ten seconds instead of holding the sender,
    // and the service's stop behind it, for the system's TCP timeouts. These
    // come first: the URL's own settings, when it has them, win.
    const char* keys[] = {
        "connect_timeout",  "tcp_user_timeout", "keepalives_idle", "keepalives_interval",
        "keepalives_count", "application_name", "dbname",          nullptr};
    // tcp_user_timeout is in milliseconds (10 s). Keepalives start after 5 s idle and give up
    // after 3 probes 2 s apart.
    const char* values[] = {timeout.c_str(), "10000",     "5",    "2", "3",
                            "telrec",        url.c_str(), nullptr};
    // expand_dbname set to 1 makes the dbname value be read as a full connection string or URL,
    // whose settings override the ones listed before it.
    conn_ = PQconnectdbParams(keys, values, 1);
    if (!conn_) {
        error_ = "office call log: out of memory";
        return false;
    }
    if (PQstatus(conn_) != CONNECTION_OK) {
        error_ = trimmed(PQerrorMessage(conn_));
        disconnect();
        return false;
    }
    // Messages at the level of notices (IF NOT EXISTS) are not for people.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    // The schema is checked on every connection, so a connect succeeds only once the office schema
    // matches this build's steps.
    if (!migrate()) {
        disconnect();
        return false;
    }
    return true;
}

int COfficeLog::schema_version()
{
    if (!conn_)
        return -1;
    // The CHECK (one) primary key allows a single row, so exactly one row is expected here.
    result_ptr r(PQexec(conn_, "SELECT version FROM schema_version"));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1)
        return -1;
    return atoi(PQgetvalue(r.get(), 0, 0));
}

bool COfficeLog::migrate()
{
    auto run = [this](const std::string& sql) {
        result_ptr r(PQexec(conn_, sql.c_str()));
        const ExecStatusType st = PQresultStatus(r.get());
        // fail returns false, so a failed statement both records error_ and ends the chain of run
        // calls.
        return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || fail("office schema", r.get());
    };
    auto give_up = [&] {
        // The first failure's message is kept, and the ROLLBACK's own result is ignored.
        const std::string why = error_;
        if (conn_)
            result_ptr(PQexec(conn_, "ROLLBACK"));
        error_ = why;
        return false;
    };
    // The transaction-scoped advisory lock makes desks that connect at the same time migrate one
    // after another. It is released at COMMIT or ROLLBACK.
    if (!run("BEGIN") || !run(kSchemaLock))
        return give_up();
    // ON CONFLICT DO NOTHING leaves an existing version alone, so a new database starts at 0.
    if (!run("CREATE TABLE IF NOT EXISTS schema_version (one BOOLEAN PRIMARY KEY DEFAULT TRUE "
             "CHECK (one), version INTEGER NOT NULL);"
             "INSERT INTO schema_version (version) VALUES (0) ON CONFLICT DO NOTHING"))
        return give_up();
    const int version = schema_version();
    if (version < 0) {
        error_ = "office schema: no version";
        return give_up();
    }
    if (version > CCallLog::kSchemaVersion) {
        error_ = "office schema version " + std::to_string(version) +
                 " is newer than this telrec knows (" + std::to_string(CCallLog::kSchemaVersion) +
                 ")";
        return give_up();
    }
    // Every step and its version bump run in one transaction, so a failure returns the database to
    // the version it started at. An empty step, which only concerns the desk's own log, still
    // advances the number.
    for (int v = version; v < schema_steps(); ++v) {
        const std::string step = schema_step(v, dialect_t::postgres);
        if ((!step.empty() && !run(step)) ||
            !run("UPDATE schema_version SET version = " + std::to_string(v + 1)))
            return give_up();
    }
    return run("COMMIT") || give_up();
}

bool COfficeLog::upsert(const CCallRow& row)
{
    // uuid is the conflict key; without it, later sends of the same call could not find its row.
    if (row.uuid.empty()) {
        error_ = "office call log: a row without its uuid";
        return false;
    }
    CParams p;
    p.add(row.uuid);
    p.add(row.desk);
    p.add(row.serial);
    p.add(row.product);
    p.add(row.direction);
    p.add_number(row.parallel ? 1 : 0);
    p.add(row.number);
    p.add(local_text(row.start));
    p.add(utc_text(row.start));
    p.add_time(row.answer);  // 10, 11
    p.add_time(row.end);     // 12, 13
    // The duration is computed here in seconds, as a double, and stays NULL while the call has no
    // end.
    if (row.end)
        p.add_number(std::chrono::duration<double>(*row.end - row.start).count());
    else
        p.add_null();
    if (row.recording.empty()) {
        p.add_null();
        p.add_null();
        p.add_null();
    } else {
        p.add(row.recording);
        p.add_number(row.size);
        p.add_number(row.length);
    }
    p.add(row.status);
    p.add(row.source);
    static const char* const sql =
        "INSERT INTO calls (uuid, desk, serial, product, direction, parallel, number, "
        "start_local, start_utc, answer_local, answer_utc, end_local, end_utc, duration, "
        "recording, size, length, status, source) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
        "$10, $11, $12, $13, $14, $15, $16, $17, $18, $19) ON CONFLICT (uuid) DO UPDATE SET "
        "desk = EXCLUDED.desk, serial = EXCLUDED.serial, product = EXCLUDED.product, "
        "direction = EXCLUDED.direction, parallel = EXCLUDED.parallel, "
        "number = EXCLUDED.number, start_local = EXCLUDED.start_local, "
        "start_utc = EXCLUDED.start_utc, answer_local = EXCLUDED.answer_local, "
        "answer_utc = EXCLUDED.answer_utc, end_local = EXCLUDED.end_local, "
        "end_utc = EXCLUDED.end_utc, duration = EXCLUDED.duration, "
        "recording = EXCLUDED.recording, size = EXCLUDED.size, length = EXCLUDED.length, "
        "status = EXCLUDED.status, source = EXCLUDED.source";
    // ON CONFLICT (uuid) turns a second send of the same call into an update of its existing row,
    // so the call stays a single row.
    return exec(sql, p.pointers(), PGRES_COMMAND_OK) != nullptr;
}

bool COfficeLog::remove(const std::string& uuid)
{
    const std::string text = valid_utf8(uuid);
    return exec("DELETE FROM calls WHERE uuid = $1", {text.c_str()}, PGRES_COMMAND_OK) != nullptr;
}

std::optional<std::vector<CCallRow>> COfficeLog::list(const CListFilter& f)
{
    CParams p;
    // WHERE true lets every later condition begin with AND.
    std::string sql = std::string(kSelectList) + " WHERE true";
    if (!f.number.empty()) {
        p.add(holding(f.number));
        sql += " AND number LIKE $" + std::to_string(p.size());
    }
    if (f.since) {
        p.add(utc_text(*f.since));
        sql += " AND start_utc >= $" + std::to_string(p.size());
    }
    if (f.until) {
        p.add(utc_text(*f.until));
        sql += " AND start_utc < $" + std::to_string(p.size());
    }
    if (!f.direction.empty()) {
        p.add(f.direction);
        sql += " AND direction = $" + std::to_string(p.size());
    }
    if (f.open_only) {
        p.add(kStatusInProgress);
        sql += " AND status = $" + std::to_string(p.size());
    }
    // Oldest first, with id breaking ties between calls that start in the same second.
    sql += " ORDER BY start_utc, id";
    const result_ptr r = exec(sql, p.pointers(), PGRES_TUPLES_OK);
    if (!r)
        return std::nullopt;
    return read_rows(r.get());
}

std::optional<CCallRow> COfficeLog::get(int64_t id)
{
    // The id is sent as text and cast by the server to the id column's type.
    const std::string text = std::to_string(id);
    const result_ptr r =
        exec(std::string(kSelectList) + " WHERE id = $1", {text.c_str()}, PGRES_TUPLES_OK);
    if (!r)
        return std::nullopt;
    if (PQntuples(r.get()) == 0) {
        error_ = "no call " + text;
        return std::nullopt;
    }
    return read_row(r.get(), 0);
}

std::optional<std::vector<CCallRow>> COfficeLog::newest(const CWebQuery& q)
{
    CParams p;
    std::string sql = std::string(kSelectList) + page_where(q, p);
    // Example: with before_start at 10:00:05 and before_id 42, the page holds the calls started
    // before that second, plus those of the same second whose id is below 42.
    if (!q.before_start.empty()) {
        p.add(q.before_start);
        const std::string start = "$" + std::to_string(p.size());
        p.add_number(q.before_id);
        // The first term bounds the walk along the index; the second leaves
        // out the rows of the same second already shown.
        sql += " AND start_utc <= " + start + " AND (start_utc < " + start + " OR id < $" +
               std::to_string(p.size()) + ")";
    }
    // limit + 1 rows are fetched, so the extra row shows whether more rows follow the page.
    p.add_number(q.limit + 1);
    sql += " ORDER BY start_utc DESC, id DESC LIMIT $" + std::to_string(p.size());
    const result_ptr r = exec(sql, p.pointers(), PGRES_TUPLES_OK);
    if (!r)
        return std::nullopt;
    return read_rows(r.get());
}

std::optional<std::vector<day_hour_count_t>> COfficeLog::chart(const CWebQuery& q)
{
    CParams p;
    const std::optional<chart_days_t> days = chart_days(q);
    std::string sql;
    // When chart_days gives whole days, the hourly sums of calls_per_day are read; otherwise the
    // calls themselves are counted by local day and hour. An empty from or to leaves that end of
    // the range open.
    if (days) {
        sql = "SELECT day, " + chart_hour_sums() + " FROM calls_per_day WHERE true";
        auto add = [&](const std::string& v, const char* column_is) {
            p.add(v);
            sql += column_is + ("$" + std::to_string(p.size()));
        };
        if (!days->from.empty())
            add(days->from, " AND day >= ");
        if (!days->to.empty())
            add(days->to, " AND day < ");
        if (!q.direction.empty())
            add(q.direction, " AND direction = ");
        if (!q.serial.empty())
            add(q.serial, " AND serial = ");
        sql += " GROUP BY day";
    } else {
        // start_local is "YYYY-MM-DD HH:MM:SS", so characters 1-10 are the day and characters
        // 12-13 the hour.
        sql = "SELECT substr(start_local, 1, 10), substr(start_local, 12, 2)::integer, count(*) "
              "FROM calls" +
              page_where(q, p) + " GROUP BY 1, 2";
    }
    const result_ptr r = exec(sql, p.pointers(), PGRES_TUPLES_OK);
    if (!r)
        return std::nullopt;
    std::vector<day_hour_count_t> counts;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        const char* day = PQgetvalue(r.get(), i, 0);
        if (!days) {
            counts.push_back(
                {day, atoi(PQgetvalue(r.get(), i, 1)), atoll(PQgetvalue(r.get(), i, 2))});
            continue;
        }
        // Each summed row spreads into up to 24 hour entries. Hours with no calls are left out,
        // just as the grouped query never yields them.
        for (int h = 0; h < 24; ++h)
            if (const int64_t n = atoll(PQgetvalue(r.get(), i, 1 + h)))
                counts.push_back({day, h, n});
    }
    return counts;
}

std::optional<std::vector<office_phone_t>> COfficeLog::telephones()
{
    // PostgreSQL has no skip scan: DISTINCT would sort the whole log. The
    // serials one after another by the index on (serial, start_utc), each
    // with its newest row's product from the same index.
    const result_ptr r =
        exec("WITH RECURSIVE s AS (SELECT min(serial) AS serial FROM calls UNION ALL "
             "SELECT (SELECT min(serial) FROM calls WHERE serial > s.serial) FROM s "
             "WHERE s.serial IS NOT NULL) "
             "SELECT serial, (SELECT product FROM calls c WHERE c.serial = s.serial "
             "ORDER BY start_utc DESC LIMIT 1) FROM s WHERE serial IS NOT NULL ORDER BY serial",
             {}, PGRES_TUPLES_OK);
    if (!r)
        return std::nullopt;
    std::vector<office_phone_t> phones;
    // The product comes from the serial's newest row; a serial whose newest row has a NULL product
    // reads as an empty text.
    for (int i = 0; i < PQntuples(r.get()); ++i)
        phones.push_back({PQgetvalue(r.get(), i, 0), PQgetvalue(r.get(), i, 1)});
    return phones;
}

}  // namespace telrec
