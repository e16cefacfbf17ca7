/*
 * Carries out telrec list, show, export, delete, play and status against the desk's SQLite call
 * log, the office's PostgreSQL log, or the running service's lock and status files. For list and
 * export, calls_to_list chooses the rows: the office's when --database is given and the office
 * answers, otherwise the desk's own log opened read-only. show_call asks only the log the options
 * name, while delete and play always work on the desk's log. play_call starts a telsnd child of
 * its own and reads its messages until the playback ends; a signal only sets an atomic flag that
 * the loop polls.
 */
#include "commands.h"

#include <json/json.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "instance_lock.h"
#include "office_log.h"
#include "telsnd_child.h"

namespace telrec {

namespace {

std::string local_or_empty(const std::optional<time_point>& t)
{
    return t ? local_text(*t) : "";
}

// One call as a JSON object for --json. An absent answer or end becomes an empty string, and ids
// and sizes are written as 64-bit integers.
Json::Value row_json(const CCallRow& r)
{
    Json::Value v(Json::objectValue);
    v["id"] = Json::Int64(r.id);
    v["uuid"] = r.uuid;
    v["desk"] = r.desk;
    v["serial"] = r.serial;
    v["product"] = r.product;
    v["direction"] = r.direction;
    v["parallel"] = r.parallel;
    v["number"] = r.number;
    v["start"] = local_text(r.start);
    v["answer"] = local_or_empty(r.answer);
    v["end"] = local_or_empty(r.end);
    v["recording"] = r.recording;
    v["size"] = Json::Int64(r.size);
    v["length"] = r.length;
    v["status"] = r.status;
    v["source"] = r.source;
    return v;
}

// An empty indentation makes jsoncpp write the whole value on one line, so each list or call is a
// single output line.
std::string one_line(const Json::Value& v)
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

// Opens the call log: -1 when open, else the exit code to return (0 when
// there is no log yet and `missing_is_empty`, as for a list).
int open_log(const COptions& o, CCallLog& log, bool read_only, bool missing_is_empty = true)
{
    // The file is checked with access before open, so a missing log gives the "no calls logged
    // yet" message and its own exit code rather than an open error.
    const std::string path = o.data_dir + "/calls.db";
    if (access(path.c_str(), F_OK) != 0) {
        std::cerr << "telrec: no calls logged yet (" << path << ")\n";
        return missing_is_empty ? 0 : 1;
    }
    if (!log.open(path, read_only)) {
        std::cerr << "telrec: call log " << log.error() << "\n";
        return 1;
    }
    // -1 lies outside the exit codes, which lets callers return early whenever rc >= 0.
    return -1;
}

// The call with o.id, or nullopt after saying why not.
std::optional<CCallRow> the_call(const COptions& o, CCallLog& log)
{
    std::optional<CCallRow> r = log.get(o.id);
    if (!r)
        std::cerr << "telrec: " << log.error() << "\n";
    return r;
}

// A field of RFC 4180 CSV: quoted when it holds a comma, quote or line break.
std::string csv_field(const std::string& s)
{
    // Example: a"b becomes "a""b", with each quote doubled and the whole field quoted; a field
    // without special characters is returned unchanged.
    if (s.find_first_of(",\"\r\n") == std::string::npos)
        return s;
    std::string out = "\"";
    for (const char c : s) {
        out += c;
        if (c == '"')
            out += '"';
    }
    return out + "\"";
}

// With --database, the office's calls; nullopt without it, or when the
// office cannot be reached (said on standard error: the caller reads the
// desk's own log instead).
std::optional<std::vector<CCallRow>> office_calls(const COptions& o)
{
    if (o.database.empty())
        return std::nullopt;
    COfficeLog office;
    std::optional<std::vector<CCallRow>> rows;
    // A failed connect leaves rows empty, so a connection failure and a query failure share the
    // same message and the same fallback.
    if (office.connect(o.database))
        rows = office.list(o.filter);
    if (!rows)
        std::cerr << "telrec: office call log unreachable (" << office.error()
                  << "); the calls of this desk's own log follow\n";
    return rows;
}

// A recording this desk cannot reach, of another desk's call: where it is.
std::string elsewhere(const COptions& o, const CCallRow& r)
{
    // Empty when the call has no recording, when the call is this desk's, or when the file can be
    // read from here anyway.
    if (r.recording.empty() || r.desk == desk_name(o) || access(r.recording.c_str(), R_OK) == 0)
        return "";
    return "on desk " + r.desk;
}

// The rows list and export show: the office's, or the desk's own.
std::optional<std::vector<CCallRow>> calls_to_list(const COptions& o, int& rc)
{
    rc = 0;
    // When the office's list fails, office_calls has already said so and the desk's log is read
    // instead; rc stays 0 on that path.
    if (std::optional<std::vector<CCallRow>> office = office_calls(o))
        return office;
    CCallLog log;
    // open_log returns 0 when there is no log yet, so list and export then print no rows and
    // succeed.
    if (rc = open_log(o, log, true); rc >= 0)
        return std::nullopt;
    std::optional<std::vector<CCallRow>> rows = log.list(o.filter);
    // Reset because open_log returned -1 to mean the log is open.
    rc = 0;
    if (!rows) {
        std::cerr << "telrec: call log: " << log.error() << "\n";
        rc = 1;
    }
    return rows;
}

// Written only by the signal handler, since storing to a lock-free atomic is something a handler
// may do; play's loop reads it.
std::atomic<bool> g_play_interrupted{false};

void on_play_signal(int)
{
    g_play_interrupted.store(true);
}

}  // namespace

int list_calls(const COptions& o)
{
    int rc = 0;
    const std::optional<std::vector<CCallRow>> rows = calls_to_list(o, rc);
    if (!rows)
        return rc;
    if (o.json) {
        Json::Value all(Json::arrayValue);
        for (const CCallRow& r : *rows)
            all.append(row_json(r));
        std::cout << one_line(all) << "\n";
        return 0;
    }
    std::printf("%-6s %-19s %-8s %-16s %8s  %-12s %s\n", "ID", "START", "DIR", "NUMBER", "SECONDS",
                "TELEPHONE", "STATUS");
    for (const CCallRow& r : *rows) {
        // A call still in progress has no end and shows 0 seconds.
        const double seconds =
            r.end ? std::chrono::duration<double>(*r.end - r.start).count() : 0.0;
        const std::string dir = r.direction + (r.parallel ? "/par" : "");
        const std::string where = elsewhere(o, r);
        const std::string status = r.status + (where.empty() ? "" : ", " + where);
        // The id is cast to long long to match %lld.
        std::printf("%-6lld %-19s %-8s %-16s %8.0f  %-12s %s\n", static_cast<long long>(r.id),
                    local_text(r.start).c_str(), dir.c_str(),
                    r.number.empty() ? "unknown" : r.number.c_str(), seconds, r.serial.c_str(),
                    status.c_str());
    }
    return 0;
}

int show_status(const COptions& o)
{
    // holder returns 0 both when the lock is free and when the file is missing. Exit code 3 is the
    // usual "not running" status of a status command.
    const int pid = CInstanceLock::holder(o.data_dir + "/telrec.lock");
    if (pid == 0) {
        std::cout << "telrec is not running\n";
        return 3;
    }
    std::cout << "telrec is running (pid " << pid << ")\n";
    std::ifstream in(o.data_dir + "/status.json");
    Json::Value v;
    // A missing or unreadable status.json still counts as running; only the extra detail lines are
    // skipped.
    if (!in || !Json::Reader().parse(in, v))
        return 0;
    if (v["web_port"].isInt())
        std::cout << "the call log's page: http://127.0.0.1:" << v["web_port"].asInt()
                  << "/ (telrec open)\n";
    // The calls the office's log has not got yet, counted now.
    CCallLog log;
    // The desk's log is opened read-only here, and only when status.json says an office log is in
    // use.
    if (v["office"].asBool() && log.open(o.data_dir + "/calls.db", true)) {
        const std::optional<int64_t> n = log.waiting();
        std::cout << "office call log: "
                  << (n ? std::to_string(*n) + " call(s) wait to be sent" : log.error()) << "\n";
    }
    for (const Json::Value& t : v["telephones"]) {
        std::cout << "telephone " << t["serial"].asString() << " (" << t["product"].asString()
                  << "): "
                  << (t["card"].isString() ? "card " + t["card"].asString()
                                           : std::string("no card"));
        if (t["call"].isObject()) {
            const Json::Value& c = t["call"];
            std::cout << "; call " << c["direction"].asString() << " "
                      << (c["number"].asString().empty() ? "unknown" : c["number"].asString())
                      << " since " << c["since"].asString()
                      << (c["recording"].isString() ? ", recording" : ", not recorded");
        }
        std::cout << "\n";
    }
    return 0;
}

int show_call(const COptions& o)
{
    std::optional<CCallRow> r;
    // With --database only the office is asked. Unlike list, a failure there does not fall back to
    // the desk's log.
    if (!o.database.empty()) {
        COfficeLog office;
        if (office.connect(o.database))
            r = office.get(o.id);
        if (!r) {
            std::cerr << "telrec: office call log: " << office.error() << "\n";
            return 1;
        }
    } else {
        CCallLog log;
        // missing_is_empty is false here: for a single call, a missing log is an error with exit
        // code 1.
        if (const int rc = open_log(o, log, true, false); rc >= 0)
            return rc;
        r = the_call(o, log);
        if (!r)
            return 1;
    }
    if (o.json) {
        std::cout << one_line(row_json(*r)) << "\n";
        return 0;
    }
    const auto line = [](const char* name, const std::string& value) {
        std::printf("%-10s %s\n", name, value.c_str());
    };
    line("call", std::to_string(r->id) + " (" + r->uuid + ")");
    line("desk", r->desk);
    line("telephone", r->serial + " (" + r->product + ")");
    line("direction", r->direction + (r->parallel ? ", on a parallel telephone" : ""));
    line("number", r->number.empty() ? "unknown" : r->number);
    line("start", local_text(r->start));
    line("answered", r->answer ? local_text(*r->answer) : "-");
    line("end", r->end ? local_text(*r->end) : "-");
    if (r->end)
        line("duration", std::to_string(std::lround(
                             std::chrono::duration<double>(*r->end - r->start).count())) +
                             " s");
    line("status", r->status);
    line("source", r->source);
    if (r->recording.empty()) {
        line("recording", "none");
    } else {
        char figures[64];
        std::snprintf(figures, sizeof figures, " (%.1f s, %lld bytes)", r->length,
                      static_cast<long long>(r->size));
        line("recording", r->recording + figures);
        // A non-empty where names the other desk that holds the file. Otherwise, an unreadable
        // path on this desk means the file is gone.
        if (const std::string where = elsewhere(o, *r); !where.empty())
            line("", where);
        else if (access(r->recording.c_str(), R_OK) != 0)
            line("", "the file is not there any more");
    }
    return 0;
}

int export_calls(const COptions& o)
{
    // The header is written before the rows are read, so a failed or empty export still prints it.
    // Lines end in CRLF, as RFC 4180 asks.
    std::cout << "id,uuid,desk,serial,product,direction,parallel,number,start,answer,end,"
                 "duration,recording,size,length,status,source\r\n";
    int rc = 0;
    const std::optional<std::vector<CCallRow>> rows = calls_to_list(o, rc);
    if (!rows)
        return rc;
    for (const CCallRow& r : *rows) {
        // Rounded to whole seconds, and empty for a call that has no end.
        const std::string duration =
            r.end ? std::to_string(
                        std::lround(std::chrono::duration<double>(*r.end - r.start).count()))
                  : "";
        char length[32] = "";
        if (!r.recording.empty())
            std::snprintf(length, sizeof length, "%.1f", r.length);
        // For a call without a recording, size and length are left as empty fields rather than
        // zeros.
        const std::string fields[] = {std::to_string(r.id),
                                      r.uuid,
                                      r.desk,
                                      r.serial,
                                      r.product,
                                      r.direction,
                                      r.parallel ? "1" : "0",
                                      r.number,
                                      local_text(r.start),
                                      local_or_empty(r.answer),
                                      local_or_empty(r.end),
                                      duration,
                                      r.recording,
                                      r.recording.empty() ? "" : std::to_string(r.size),
                                      length,
                                      r.status,
                                      r.source};
        std::string line;
        for (const std::string& f : fields)
            line += (line.empty() ? "" : ",") + csv_field(f);
        std::cout << line << "\r\n";
    }
    // A write error on standard output leaves the stream failed, and the command then exits with
    // 1.
    return std::cout.flush() ? 0 : 1;
}

int delete_call(const COptions& o)
{
    CCallLog log;
    if (const int rc = open_log(o, log, false, false); rc >= 0)
        return rc;
    std::string file;
    // The callback gets the row that log.remove is about to delete. Returning false keeps the row,
    // and why becomes the log's error. A recording that is already gone (ENOENT) does not stop the
    // delete.
    const bool removed = log.remove(o.id, [&](const CCallRow& r, std::string& why) {
        file = r.recording;
        if (file.empty() || unlink(file.c_str()) == 0 || errno == ENOENT)
            return true;
        why = file + ": " + std::strerror(errno) + " (the call stays in the log)";
        return false;
    });
    if (!removed) {
        std::cerr << "telrec: " << log.error() << "\n";
        return 1;
    }
    std::cout << "call " << o.id << " deleted" << (file.empty() ? "" : ", and " + file) << "\n";
    return 0;
}

int play_call(const COptions& o)
{
    CCallLog log;
    if (const int rc = open_log(o, log, true, false); rc >= 0)
        return rc;
    const std::optional<CCallRow> r = the_call(o, log);
    if (!r)
        return 1;
    if (r->recording.empty()) {
        std::cerr << "telrec: call " << o.id << " has no recording (" << r->status << ")\n";
        return 1;
    }
    if (access(r->recording.c_str(), R_OK) != 0) {
        std::cerr << "telrec: " << r->recording << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    // These names are checked before telsnd is started, so no child process is spawned for a name
    // that will be refused.
    if (r->recording.find_first_of("\"\\") != std::string::npos ||
        o.play_device.find_first_of("\"\\") != std::string::npos) {
        std::cerr << "telrec: a file or device name with \" or \\ cannot be played\n";
        return 1;
    }
    // A telsnd of its own: the service's are busy recording.
    CTelsndChild telsnd(o.telsnd);
    if (!telsnd.start()) {
        std::cerr << "telrec: telsnd did not start: " << telsnd.error() << "\n";
        return 1;
    }
    // The handlers are installed only after telsnd has started, so a Ctrl-C before that point ends
    // the command with the default action.
    struct sigaction sa {};
    sa.sa_handler = on_play_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    auto& client = telsnd.client();
    const std::string device = o.play_device.empty() ? "default" : o.play_device;
    if (!client.send(support::play_cmd(r->recording, "once", device))) {
        std::cerr << "telrec: telsnd is not answering\n";
        return 1;
    }
    std::printf("playing call %lld, %.0f s, on %s\n", static_cast<long long>(o.id), r->length,
                device.c_str());
    std::fflush(stdout);
    bool asked_to_stop = false;
    for (;;) {
        // exitplay is sent once only. The loop then keeps reading until telsnd reports the end,
        // and a failed send gives up at once.
        if (g_play_interrupted.load() && !asked_to_stop) {
            asked_to_stop = client.send(R"({"cmd":"exitplay"})");
            if (!asked_to_stop)
                return 1;
        }
        // The 200 ms wait lets the loop notice the interrupt flag even while telsnd sends nothing.
        const std::optional<std::string> msg = client.next(std::chrono::milliseconds(200));
        if (!msg) {
            if (client.closed()) {
                std::cerr << "telrec: telsnd ended during the playback\n";
                return 1;
            }
            continue;
        }
        // Messages are matched as text, not parsed: an error message that carries type 1 ends the
        // command with exit code 1.
        if (msg->find("\"error\"") != std::string::npos &&
            msg->find("\"type\":1") != std::string::npos) {
            std::cerr << "telrec: the playback failed: " << *msg << "\n";
            return 1;
        }
        // time -1 marks the end of the playback. 130 is the shell's code for an interrupted
        // command, given for SIGINT and SIGTERM alike.
        if (msg->find("\"time\":-1") != std::string::npos)
            return asked_to_stop ? 130 : 0;
    }
}

}  // namespace telrec
