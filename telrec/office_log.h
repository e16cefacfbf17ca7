// The office's call log: one PostgreSQL database (through libpq) that every
// desk of an office writes its calls into and reads the whole office's
// calls from. The schema is the desk log's own (call_schema.h) in
// PostgreSQL's words; the version lives in a one-row table schema_version.
//
// A row is known by its uuid, given on the desk where the call was: writing
// a row is an upsert by uuid, so sending the same change twice (an answer
// lost with the connection) leaves one row with that change.
//
// Not thread-safe: one thread uses a COfficeLog at a time.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "call_log.h"

namespace telrec {

struct CWebQuery;

// The calls of one local day and hour of the day, for the page's charts.
struct day_hour_count_t {
    std::string day;  // YYYY-MM-DD, local
    int hour = 0;     // 0 .. 23, local
    int64_t count = 0;
};

// A telephone of the office's log, with the product of its newest call.
struct office_phone_t {
    std::string serial;
    std::string product;
};

class COfficeLog {
public:
    COfficeLog() = default;
    ~COfficeLog();
    COfficeLog(const COfficeLog&) = delete;
    COfficeLog& operator=(const COfficeLog&) = delete;

    // Connects to url (a postgresql:// URL or key=value text; a password
    // from the URL or ~/.pgpass), waiting at most timeout_s seconds unless
    // the URL says otherwise (a query on a silent server fails after about
    // ten seconds), and brings the schema up to date (in one
    // transaction under an advisory lock, so desks starting together do not
    // race). false with error() set on failure, or when the database's
    // schema is newer than this program knows.
    bool connect(const std::string& url, int timeout_s = 5);
    bool connected() const;
    void disconnect();

    // Writes the row (by its uuid, which it must have) as it is on its desk;
    // bytes that are not UTF-8 in its texts become U+FFFD. On failure,
    // connected() tells a lost office from a row the office refused.
    bool upsert(const CCallRow& row);
    // Removes the call with this uuid (none there is no failure).
    bool remove(const std::string& uuid);
    // The office's calls, as CCallLog::list; ids are the office's own.
    std::optional<std::vector<CCallRow>> list(const CListFilter& filter);
    // The call with the office's id; nullopt with error() "no call ID"
    // when there is none.
    std::optional<CCallRow> get(int64_t id);
    int schema_version();

    // The page's queries (web_calls.h), on the whole office's calls.
    // newest: the calls q matches after q's cursor, newest first by
    // (start_utc, id), at most q.limit + 1 rows (one more than a page, so the
    // caller knows there is a next one). nullopt with error() on failure.
    std::optional<std::vector<CCallRow>> newest(const CWebQuery& q);
    // The counts by local day and hour of the calls q matches (paging
    // ignored).
    std::optional<std::vector<day_hour_count_t>> chart(const CWebQuery& q);
    // Every telephone of the office's log, by serial.
    std::optional<std::vector<office_phone_t>> telephones();

    const std::string& error() const { return error_; }

private:
    struct CResultDeleter {
        void operator()(PGresult* r) const { PQclear(r); }
    };
    using result_ptr = std::unique_ptr<PGresult, CResultDeleter>;

    bool migrate();
    bool fail(const std::string& what, PGresult* res = nullptr);
    // Runs sql with values (texts; nullptr for NULL). Its result when the
    // status is want; else nullptr with error() set, as when not connected.
    result_ptr exec(const std::string& sql, const std::vector<const char*>& values,
                    ExecStatusType want);

    PGconn* conn_ = nullptr;
    std::string error_;
};

}  // namespace telrec
