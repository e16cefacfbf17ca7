// The call log as the page reads it: a page of calls newest first, the
// calls in progress, the counts for the chart, a call's recording, and
// deleting a call with its recording.
//
// Its own SQLite connection, beside the service's (WAL: reading does not
// wait for the service's writes; a delete waits up to the busy timeout).
// Thread-safe: the web server's threads share it, each call takes mutex_.
#pragma once

#include <json/json.h>
#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "call_log.h"
#include "clock_text.h"

namespace telrec {

struct CWebQuery {
    std::string number;  // a part of the number
    std::optional<time_point> since;
    std::optional<time_point> until;  // start before this
    std::string direction;            // "in", "out", "missed" or "" for all
    std::string serial;               // a telephone, "" for all
    // The page after the row with this start (UTC text) and id; empty for
    // the newest.
    std::string before_start;
    int64_t before_id = 0;
    int limit = 50;
};

class CWebCalls {
public:
    CWebCalls() = default;
    ~CWebCalls();
    CWebCalls(const CWebCalls&) = delete;
    CWebCalls& operator=(const CWebCalls&) = delete;

    // Opens the service's log (which the service created and brought up to
    // date). false with error set when it cannot.
    bool open(const std::string& path, std::string& error);

    // {"calls": [...], "next": {"start", "id"} or null}; nullopt with the
    // reason in error when the query fails. Uses the index on start_utc.
    std::optional<Json::Value> calls(const CWebQuery& q, std::string& error);
    // The calls in progress, newest first.
    std::optional<Json::Value> live(std::string& error);
    // {"days": {"YYYY-MM-DD": n, ...}, "hours": [24 counts]} by local time
    // for the calls q matches (paging ignored).
    std::optional<Json::Value> chart(const CWebQuery& q, std::string& error);
    // [{"serial", "product"}] of the telephones in the log.
    std::optional<Json::Value> telephones(std::string& error);

    enum class found_t { yes, no_call, no_recording, in_progress, failed };
    // The recording file of call id: only a file a row names is ever served.
    found_t recording(int64_t id, std::string& path, std::string& error);
    // Deletes call id's row and its recording file (path set to it, ""
    // without one), both or neither (CCallLog::remove). A call in progress
    // is not deleted.
    found_t remove(int64_t id, std::string& path, std::string& error);

    // The list query for q (named parameters), for a look at its plan.
    static std::string calls_sql(const CWebQuery& q);

private:
    bool fail(const char* what, std::string& error);

    std::mutex mutex_;
    sqlite3* db_ = nullptr;  // the page's queries; guarded by mutex_
    CCallLog log_;           // deleting, as the command line does; mutex_
};

}  // namespace telrec
