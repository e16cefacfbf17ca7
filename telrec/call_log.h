// The call log: one SQLite database (WAL) with a row per call.
//
// Every change is its own transaction, so a crash or kill loses nothing
// already written; a live call's row is written when it begins (status
// "in progress") and completed when it ends. Opening the log closes the
// rows a stopped service left open as "interrupted".
//
// The schema carries its version (PRAGMA user_version) and is brought up
// to date step by step (m_migrations); a database newer than this program
// is refused rather than changed. The steps are call_schema.h's, shared
// with the office's database.
//
// Not thread-safe: one thread uses a CCallLog at a time (the service's loop;
// the command line opens its own).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clock_text.h"

namespace telrec {

// The status texts a row can carry.
inline constexpr const char* kStatusInProgress = "in progress";
inline constexpr const char* kStatusRecorded = "recorded";
inline constexpr const char* kStatusMissed = "missed";
inline constexpr const char* kStatusNoCard = "no card";
inline constexpr const char* kStatusRemoved = "cut short: telephone removed";
inline constexpr const char* kStatusInterrupted = "interrupted";
// "failed: <reason>"
std::string failed_status(const std::string& reason);

struct CCallRow {
    int64_t id = 0;    // given by insert
    std::string uuid;  // given by insert when empty
    std::string desk;  // host name
    std::string serial;
    std::string product;
    std::string direction;  // "in", "out", "missed"
    bool parallel = false;
    std::string number;
    time_point start{};
    std::optional<time_point> answer;
    std::optional<time_point> end;
    std::string recording;  // file, "" without one
    int64_t size = 0;       // bytes of the file
    double length = 0;      // seconds recorded
    std::string status;
    std::string source = "live";  // "live" or "uploaded"
};

// A row not yet sent to the office database, with the number of its latest
// change (the order of sending).
struct COutboxRow {
    int64_t change = 0;
    CCallRow row;
};

struct CListFilter {
    std::string number;  // a part of the number
    std::optional<time_point> since;
    std::optional<time_point> until;  // start before this
    std::string direction;            // "" for all
    bool open_only = false;
};

class CCallLog {
public:
    CCallLog() = default;
    ~CCallLog();
    CCallLog(const CCallLog&) = delete;
    CCallLog& operator=(const CCallLog&) = delete;

    // Opens (creating it and its schema when missing) the database at path;
    // read_only opens an existing one for the command line. false with
    // error() set when it cannot be opened or its schema is not one this
    // program knows.
    bool open(const std::string& path, bool read_only = false);
    // Closes every row left "in progress" as "interrupted" with its end
    // time unknown; returns them (their recording files need checking), or
    // nullopt on failure.
    std::optional<std::vector<CCallRow>> close_interrupted();

    // Writes a new row; sets row.id and, when empty, row.uuid.
    bool insert(CCallRow& row);
    // Rewrites the row with row.id.
    bool update(const CCallRow& row);
    // Whether a call of this telephone with this number began (or was
    // answered) in the same minute as t: an uploaded record of it is
    // already in the log.
    std::optional<bool> has_call(const std::string& serial, const std::string& number,
                                 time_point t);
    std::optional<std::vector<CCallRow>> list(const CListFilter& filter);
    // The row with this id; nullopt with error() set when there is none
    // ("no call ID") or the log cannot be read.
    std::optional<CCallRow> get(int64_t id);
    // Removes the row with this id, a finished call's, in one transaction
    // with `also` (which removes its recording, say): when `also` returns
    // false, with error() set, the row stays. false with error() set when
    // there is no such row, the call is in progress, or the log fails.
    bool remove(int64_t id, const std::function<bool(const CCallRow&, std::string&)>& also);
    // The ids of finished calls that began before `before`, oldest first.
    std::optional<std::vector<int64_t>> finished_before(time_point before);

    // The outbox (office_sync.h): every insert and update marks the row
    // with a new change number, larger than any other waiting. outbox()
    // gives at most limit waiting rows, lowest change first; sent() clears
    // the mark only when it is still that change (a row changed again
    // meanwhile stays marked, and its newer state is sent next).
    std::optional<std::vector<COutboxRow>> outbox(int limit);
    bool sent(int64_t id, int64_t change);
    // The uuids of the calls removed here that the office's log may still
    // have, oldest removal first; removal_sent() forgets one once the
    // office removed it too. remove() records them.
    std::optional<std::vector<std::string>> removed();
    bool removal_sent(const std::string& uuid);
    // How many rows (and removals) wait to be sent.
    std::optional<int64_t> waiting();

    int schema_version() const;
    const std::string& error() const { return error_; }

    static constexpr int kSchemaVersion = 6;

private:
    bool exec(const char* sql);
    bool fail(const std::string& what);
    bool migrate();

    sqlite3* db_ = nullptr;
    std::string error_;
};

}  // namespace telrec
