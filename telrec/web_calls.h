// The call log as the page reads it: a page of calls newest first, the
// calls in progress, the counts for the chart, a call's recording, and
// deleting a call with its recording.
//
// Its own SQLite connection, beside the service's (WAL: reading does not
// wait for the service's writes; a delete waits up to the busy timeout).
// With the office's log (use_office), the list, the chart, the telephones and
// the calls in progress are the whole office's, read through one libpq
// connection; when the office cannot be reached they are the desk's own,
// and the answers say so ("office_down").
// Thread-safe: the web server's threads share it. Each call takes mutex_
// (SQLite) or office_mutex_ (libpq), never both at once.
#pragma once

#include <json/json.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "call_log.h"
#include "clock_text.h"
#include "office_log.h"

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

// The local days of q's dates, [from, to) ("" where open), when the
// chart's daily counts (calls_per_day) answer for q: no part of a number
// (the counts do not know numbers) and dates at local midnight, as the
// page sends them. Otherwise the chart counts the calls themselves.
struct chart_days_t {
    std::string from;
    std::string to;
};
std::optional<chart_days_t> chart_days(const CWebQuery& q);

class CWebCalls {
public:
    CWebCalls() = default;
    ~CWebCalls();
    CWebCalls(const CWebCalls&) = delete;
    CWebCalls& operator=(const CWebCalls&) = delete;

    // Opens the service's log (which the service created and brought up to
    // date). false with error set when it cannot.
    bool open(const std::string& path, std::string& error);
    // Reads the office's log at url (COfficeLog::connect) for the page,
    // this desk being desk. A recording of another desk is served only from
    // below recordings_dir (a folder the desks share). Call before serving.
    void use_office(const std::string& url, const std::string& desk,
                    const std::string& recordings_dir);

    // {"calls": [...], "next": {"start", "id"} or null, "office": bool,
    // "office_down": bool}; nullopt with the reason in error when the query
    // fails. Uses the index on start_utc. A call's "office" says whose ids
    // it has (the office's or the desk's); "playable" whether this desk
    // serves its recording.
    std::optional<Json::Value> calls(const CWebQuery& q, std::string& error);
    // The calls in progress, newest first (the office's when it can be
    // reached).
    std::optional<Json::Value> live(std::string& error);
    // {"days": {"YYYY-MM-DD": n, ...}, "hours": [24 counts]} by local time
    // for the calls q matches (paging ignored).
    std::optional<Json::Value> chart(const CWebQuery& q, std::string& error);
    // [{"serial", "product"}] of the telephones in the log.
    std::optional<Json::Value> telephones(std::string& error);

    enum class found_t {
        yes,
        no_call,
        no_recording,
        in_progress,
        failed,
        other_desk,   // the office's call of another desk (its name in error)
        unreachable,  // an office id while the office cannot be reached
    };
    // The recording file of call id (the office's id when office): only a
    // file a row names is ever served; another desk's only when this desk
    // can open it below the shared recordings folder.
    found_t recording(int64_t id, bool office, std::string& path, std::string& error);
    // Deletes call id's row and its recording file (path set to it, ""
    // without one), both or neither (CCallLog::remove). A call in progress
    // is not deleted, nor another desk's call (office ids). The office's
    // row goes at once when it can (else the removal sync takes it later).
    found_t remove(int64_t id, bool office, std::string& path, std::string& error);

    // The list query for q (named parameters), for a look at its plan;
    // number_indexed: through the numbers' index (number_index.h).
    static std::string calls_sql(const CWebQuery& q, bool number_indexed);

private:
    bool fail(const char* what, std::string& error);
    // Takes office_mutex_ for the caller (lock), connecting when needed
    // (not again within a few seconds of a failure). false when the office
    // is not used or cannot be reached.
    bool office_ready(std::unique_lock<std::mutex>& lock);
    // The office's answer when the office is used and can be reached
    // (office runs with office_mutex_ held, fills its argument and says
    // whether the query went through); nullopt with the office's error
    // when it refuses the query; else the desk's own answer (desk, run
    // without office_mutex_).
    std::optional<Json::Value>
    office_or_desk(const std::function<bool(Json::Value&)>& office,
                   const std::function<std::optional<Json::Value>()>& desk, std::string& error);
    // Another desk's recording that this desk can open: realpath below
    // recordings_dir_.
    bool shared_file(const std::string& path) const;
    // Whether the page serves the office row's recording.
    bool playable(const CCallRow& r) const;
    std::optional<Json::Value> desk_calls(const CWebQuery& q, std::string& error);
    std::optional<Json::Value> desk_live(std::string& error);
    std::optional<Json::Value> desk_chart(const CWebQuery& q, std::string& error);
    std::optional<Json::Value> desk_telephones(std::string& error);
    // remove() of the desk's call with this uuid; takes mutex_.
    found_t remove_by_uuid(const std::string& uuid, std::string& path, std::string& error);
    // remove() of the desk's call id; mutex_ held.
    found_t remove_here(int64_t id, std::string& path, std::string& error);

    std::mutex mutex_;
    sqlite3* db_ = nullptr;  // the page's queries; guarded by mutex_
    CCallLog log_;           // deleting, as the command line does; mutex_

    // Set by use_office before serving, read-only after.
    std::string office_url_;
    std::string desk_;
    std::string recordings_dir_;
    std::mutex office_mutex_;
    COfficeLog office_;                            // guarded by office_mutex_
    std::chrono::steady_clock::time_point retry_;  // no connecting before; office_mutex_
};

}  // namespace telrec
