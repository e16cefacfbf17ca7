#include "call_log.h"

#include <uuid/uuid.h>

#include <memory>

#include "call_schema.h"
#include "number_index.h"

namespace telrec {

namespace {

static_assert(CCallLog::kSchemaVersion == 6);

struct CStmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using stmt_ptr = std::unique_ptr<sqlite3_stmt, CStmtDeleter>;

std::string new_uuid()
{
    uuid_t u;
    uuid_generate_random(u);
    char text[37];
    uuid_unparse_lower(u, text);
    return text;
}

time_point from_epoch(int64_t s)
{
    return std::chrono::system_clock::from_time_t(std::time_t(s));
}

int64_t to_epoch(time_point t)
{
    return int64_t(std::chrono::system_clock::to_time_t(t));
}

// Times are stored as text (for people and other programs); read back
// through SQLite's own date functions.
std::optional<time_point> column_time(sqlite3_stmt* s, int i)
{
    if (sqlite3_column_type(s, i) == SQLITE_NULL)
        return std::nullopt;
    return from_epoch(sqlite3_column_int64(s, i));
}

std::string column_text(sqlite3_stmt* s, int i)
{
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? reinterpret_cast<const char*>(t) : "";
}

CCallRow read_row(sqlite3_stmt* s)
{
    CCallRow r;
    r.id = sqlite3_column_int64(s, 0);
    r.uuid = column_text(s, 1);
    r.desk = column_text(s, 2);
    r.serial = column_text(s, 3);
    r.product = column_text(s, 4);
    r.direction = column_text(s, 5);
    r.parallel = sqlite3_column_int(s, 6) != 0;
    r.number = column_text(s, 7);
    r.start = column_time(s, 8).value_or(time_point{});
    r.answer = column_time(s, 9);
    r.end = column_time(s, 10);
    r.recording = column_text(s, 11);
    r.size = sqlite3_column_int64(s, 12);
    r.length = sqlite3_column_double(s, 13);
    r.status = column_text(s, 14);
    r.source = column_text(s, 15);
    return r;
}

// The select list with the UTC times as epoch seconds.
std::string select_list()
{
    return "SELECT id, uuid, desk, serial, product, direction, parallel, number, "
           "unixepoch(start_utc), unixepoch(answer_utc), unixepoch(end_utc), recording, "
           "size, length, status, source FROM calls";
}

void bind_text(sqlite3_stmt* s, int i, const std::string& v)
{
    sqlite3_bind_text(s, i, v.c_str(), int(v.size()), SQLITE_TRANSIENT);
}

void bind_time(sqlite3_stmt* s, int local_i, int utc_i, const std::optional<time_point>& t)
{
    if (t) {
        bind_text(s, local_i, local_text(*t));
        bind_text(s, utc_i, utc_text(*t));
    } else {
        sqlite3_bind_null(s, local_i);
        sqlite3_bind_null(s, utc_i);
    }
}

}  // namespace

std::string failed_status(const std::string& reason)
{
    return "failed: " + reason;
}

CCallLog::~CCallLog()
{
    if (db_)
        sqlite3_close(db_);
}

bool CCallLog::fail(const std::string& what)
{
    error_ = what + ": " + (db_ ? sqlite3_errmsg(db_) : "no database");
    return false;
}

bool CCallLog::exec(const char* sql)
{
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK)
        return true;
    error_ = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return false;
}

int CCallLog::schema_version() const
{
    sqlite3_stmt* raw = nullptr;
    if (!db_ || sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &raw, nullptr) != SQLITE_OK)
        return -1;
    stmt_ptr s(raw);
    return sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int(s.get(), 0) : -1;
}

bool CCallLog::open(const std::string& path, bool read_only)
{
    const int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK)
        return fail(path);
    // Another process (a second reader, sqlite3 at the prompt) may hold a
    // lock for a moment: wait for it rather than fail a call's row.
    sqlite3_busy_timeout(db_, 5000);
    if (!read_only && !exec("PRAGMA journal_mode = WAL"))
        return fail(path + ": journal");
    const int version = schema_version();
    if (version < 0)
        return fail(path);
    if (version > kSchemaVersion) {
        error_ = path + ": schema version " + std::to_string(version) +
                 " is newer than this telrec knows (" + std::to_string(kSchemaVersion) + ")";
        return false;
    }
    // A reader takes an older log as it is (the service brings it up to
    // date when it starts): every version has the columns a reader reads.
    if (read_only)
        return version >= 1 || fail(path + ": not a telrec call log yet");
    return migrate();
}

bool CCallLog::migrate()
{
    if (schema_steps() != kSchemaVersion) {
        error_ = "schema: " + std::to_string(schema_steps()) + " steps for version " +
                 std::to_string(kSchemaVersion);
        return false;
    }
    for (int v = schema_version(); v < kSchemaVersion; ++v) {
        const std::string step = "BEGIN IMMEDIATE;" + schema_step(v, dialect_t::sqlite) +
                                 "PRAGMA user_version = " + std::to_string(v + 1) + ";COMMIT;";
        if (!exec(step.c_str())) {
            const std::string why = error_;
            exec("ROLLBACK");
            error_ = "schema step to version " + std::to_string(v + 1) + ": " + why;
            return false;
        }
    }
    return true;
}

std::optional<std::vector<CCallRow>> CCallLog::close_interrupted()
{
    CListFilter open;
    open.open_only = true;
    std::optional<std::vector<CCallRow>> rows = list(open);
    if (!rows)
        return std::nullopt;
    for (CCallRow& r : *rows) {
        r.status = kStatusInterrupted;
        if (!update(r))
            return std::nullopt;
    }
    return rows;
}

bool CCallLog::insert(CCallRow& row)
{
    if (row.uuid.empty())
        row.uuid = new_uuid();
    sqlite3_stmt* raw = nullptr;
    const char* sql =
        "INSERT INTO calls (uuid, desk, serial, product, direction, parallel, number, "
        "start_local, start_utc, status, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10, ?11)";
    if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK)
        return fail("insert");
    stmt_ptr s(raw);
    bind_text(raw, 1, row.uuid);
    bind_text(raw, 2, row.desk);
    bind_text(raw, 3, row.serial);
    bind_text(raw, 4, row.product);
    bind_text(raw, 5, row.direction);
    sqlite3_bind_int(raw, 6, row.parallel ? 1 : 0);
    bind_text(raw, 7, row.number);
    bind_text(raw, 8, local_text(row.start));
    bind_text(raw, 9, utc_text(row.start));
    bind_text(raw, 10, row.status);
    bind_text(raw, 11, row.source);
    if (sqlite3_step(raw) != SQLITE_DONE)
        return fail("insert");
    row.id = sqlite3_last_insert_rowid(db_);
    return update(row);
}

bool CCallLog::update(const CCallRow& row)
{
    sqlite3_stmt* raw = nullptr;
    const char* sql =
        "UPDATE calls SET direction = ?2, parallel = ?3, number = ?4, answer_local = ?5, "
        "answer_utc = ?6, end_local = ?7, end_utc = ?8, duration = ?9, recording = ?10, "
        "size = ?11, length = ?12, status = ?13, "
        "outbox = (SELECT coalesce(max(outbox), 0) + 1 FROM calls) WHERE id = ?1";
    if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK)
        return fail("update");
    stmt_ptr s(raw);
    sqlite3_bind_int64(raw, 1, row.id);
    bind_text(raw, 2, row.direction);
    sqlite3_bind_int(raw, 3, row.parallel ? 1 : 0);
    bind_text(raw, 4, row.number);
    bind_time(raw, 5, 6, row.answer);
    bind_time(raw, 7, 8, row.end);
    if (row.end)
        sqlite3_bind_double(raw, 9, std::chrono::duration<double>(*row.end - row.start).count());
    else
        sqlite3_bind_null(raw, 9);
    if (row.recording.empty()) {
        sqlite3_bind_null(raw, 10);
        sqlite3_bind_null(raw, 11);
        sqlite3_bind_null(raw, 12);
    } else {
        bind_text(raw, 10, row.recording);
        sqlite3_bind_int64(raw, 11, row.size);
        sqlite3_bind_double(raw, 12, row.length);
    }
    bind_text(raw, 13, row.status);
    if (sqlite3_step(raw) != SQLITE_DONE)
        return fail("update");
    return true;
}

std::optional<bool> CCallLog::has_call(const std::string& serial, const std::string& number,
                                       time_point t)
{
    sqlite3_stmt* raw = nullptr;
    const char* sql =
        "SELECT 1 FROM calls WHERE serial = ?1 AND number = ?2 AND "
        "(substr(start_local, 1, 16) = ?3 OR substr(answer_local, 1, 16) = ?3) LIMIT 1";
    if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) {
        fail("lookup");
        return std::nullopt;
    }
    stmt_ptr s(raw);
    bind_text(raw, 1, serial);
    bind_text(raw, 2, number);
    bind_text(raw, 3, local_text(t).substr(0, 16));
    const int rc = sqlite3_step(raw);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        fail("lookup");
        return std::nullopt;
    }
    return rc == SQLITE_ROW;
}

std::optional<std::vector<CCallRow>> CCallLog::list(const CListFilter& f)
{
    std::string sql = select_list() + " WHERE 1";
    if (!f.number.empty())
        sql += number_condition(number_index_narrows(db_, f.number), "?1");
    if (f.since)
        sql += " AND unixepoch(start_utc) >= ?2";
    if (f.until)
        sql += " AND unixepoch(start_utc) < ?3";
    if (!f.direction.empty())
        sql += " AND direction = ?4";
    if (f.open_only)
        sql += " AND status = ?5";
    sql += " ORDER BY start_utc, id";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        fail("list");
        return std::nullopt;
    }
    stmt_ptr s(raw);
    bind_text(raw, 1, f.number);
    sqlite3_bind_int64(raw, 2, f.since ? to_epoch(*f.since) : 0);
    sqlite3_bind_int64(raw, 3, f.until ? to_epoch(*f.until) : 0);
    bind_text(raw, 4, f.direction);
    bind_text(raw, 5, kStatusInProgress);
    std::vector<CCallRow> rows;
    for (;;) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE)
            return rows;
        if (rc != SQLITE_ROW) {
            fail("list");
            return std::nullopt;
        }
        rows.push_back(read_row(raw));
    }
}

std::optional<CCallRow> CCallLog::get(int64_t id)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, (select_list() + " WHERE id = ?1").c_str(), -1, &raw, nullptr) !=
        SQLITE_OK) {
        fail("lookup");
        return std::nullopt;
    }
    stmt_ptr s(raw);
    sqlite3_bind_int64(raw, 1, id);
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_ROW)
        return read_row(raw);
    if (rc == SQLITE_DONE)
        error_ = "no call " + std::to_string(id);
    else
        fail("lookup");
    return std::nullopt;
}

bool CCallLog::remove(int64_t id, const std::function<bool(const CCallRow&, std::string&)>& also)
{
    if (!exec("BEGIN IMMEDIATE"))
        return fail("remove");
    auto give_up = [this](const std::string& why) {
        exec("ROLLBACK");
        error_ = why;
        return false;
    };
    const std::optional<CCallRow> row = get(id);
    if (!row)
        return give_up(error_);
    if (row->status == kStatusInProgress)
        return give_up("call " + std::to_string(id) + " is in progress");
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "DELETE FROM calls WHERE id = ?1", -1, &raw, nullptr) != SQLITE_OK)
        return give_up("remove: " + std::string(sqlite3_errmsg(db_)));
    stmt_ptr s(raw);
    sqlite3_bind_int64(raw, 1, id);
    if (sqlite3_step(raw) != SQLITE_DONE)
        return give_up("remove: " + std::string(sqlite3_errmsg(db_)));
    sqlite3_stmt* mark = nullptr;
    if (sqlite3_prepare_v2(db_, "INSERT OR IGNORE INTO removed (uuid) VALUES (?1)", -1, &mark,
                           nullptr) != SQLITE_OK)
        return give_up("remove: " + std::string(sqlite3_errmsg(db_)));
    stmt_ptr m(mark);
    bind_text(mark, 1, row->uuid);
    if (sqlite3_step(mark) != SQLITE_DONE)
        return give_up("remove: " + std::string(sqlite3_errmsg(db_)));
    std::string why;
    if (also && !also(*row, why))
        return give_up(why);
    if (!exec("COMMIT"))
        return give_up("remove: " + error_);
    return true;
}

std::optional<std::vector<int64_t>> CCallLog::finished_before(time_point before)
{
    sqlite3_stmt* raw = nullptr;
    const char* sql = "SELECT id FROM calls WHERE start_utc < ?1 AND status != ?2 "
                      "ORDER BY start_utc, id";
    if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) {
        fail("list");
        return std::nullopt;
    }
    stmt_ptr s(raw);
    bind_text(raw, 1, utc_text(before));
    bind_text(raw, 2, kStatusInProgress);
    std::vector<int64_t> ids;
    for (;;) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE)
            return ids;
        if (rc != SQLITE_ROW) {
            fail("list");
            return std::nullopt;
        }
        ids.push_back(sqlite3_column_int64(raw, 0));
    }
}

std::optional<std::vector<COutboxRow>> CCallLog::outbox(int limit)
{
    sqlite3_stmt* raw = nullptr;
    const std::string sql = "SELECT id, uuid, desk, serial, product, direction, parallel, number, "
                            "unixepoch(start_utc), unixepoch(answer_utc), unixepoch(end_utc), "
                            "recording, size, length, status, source, outbox FROM calls "
                            "WHERE outbox IS NOT NULL ORDER BY outbox LIMIT ?1";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        fail("outbox");
        return std::nullopt;
    }
    stmt_ptr s(raw);
    sqlite3_bind_int(raw, 1, limit);
    std::vector<COutboxRow> rows;
    for (;;) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE)
            return rows;
        if (rc != SQLITE_ROW) {
            fail("outbox");
            return std::nullopt;
        }
        rows.push_back({sqlite3_column_int64(raw, 16), read_row(raw)});
    }
}

bool CCallLog::sent(int64_t id, int64_t change)
{
    sqlite3_stmt* raw = nullptr;
    const char* sql = "UPDATE calls SET outbox = NULL WHERE id = ?1 AND outbox = ?2";
    if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK)
        return fail("outbox");
    stmt_ptr s(raw);
    sqlite3_bind_int64(raw, 1, id);
    sqlite3_bind_int64(raw, 2, change);
    return sqlite3_step(raw) == SQLITE_DONE || fail("outbox");
}

std::optional<std::vector<std::string>> CCallLog::removed()
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT uuid FROM removed ORDER BY rowid", -1, &raw, nullptr) !=
        SQLITE_OK) {
        fail("outbox");
        return std::nullopt;
    }
    stmt_ptr s(raw);
    std::vector<std::string> uuids;
    for (;;) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE)
            return uuids;
        if (rc != SQLITE_ROW) {
            fail("outbox");
            return std::nullopt;
        }
        uuids.push_back(column_text(raw, 0));
    }
}

bool CCallLog::removal_sent(const std::string& uuid)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "DELETE FROM removed WHERE uuid = ?1", -1, &raw, nullptr) !=
        SQLITE_OK)
        return fail("outbox");
    stmt_ptr s(raw);
    bind_text(raw, 1, uuid);
    return sqlite3_step(raw) == SQLITE_DONE || fail("outbox");
}

std::optional<int64_t> CCallLog::waiting()
{
    // An older log read as it is: its rows are marked when the service
    // brings it up to date.
    if (schema_version() < 3)
        return 0;
    sqlite3_stmt* raw = nullptr;
    const char* sql = schema_version() < 4
                          ? "SELECT count(*) FROM calls WHERE outbox IS NOT NULL"
                          : "SELECT (SELECT count(*) FROM calls WHERE outbox IS NOT NULL) + "
                            "(SELECT count(*) FROM removed)";
    if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK ||
        sqlite3_step(raw) != SQLITE_ROW) {
        sqlite3_finalize(raw);
        fail("outbox");
        return std::nullopt;
    }
    stmt_ptr s(raw);
    return sqlite3_column_int64(raw, 0);
}

}  // namespace telrec
