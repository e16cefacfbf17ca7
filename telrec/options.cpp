/*
 * Turns the command line into a COptions. The first argument names the command when it does not
 * start with '-', and show, play and delete then need a call ID. Every later argument must be an
 * option that command accepts, checked and range-limited as it is read. The data dir and the
 * telsnd program get defaults from the environment first, and the recordings dir falls back under
 * the data dir at the end. Any bad input stops parsing with nullopt and a message in error.
 */
#include "options.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace telrec {

const char* const kUsage =
    "usage: telrec [run] [--recordings DIR] [--format mp3|wav] [--telsnd PROGRAM]\n"
    "              [--card SERIAL=DEVICE]... [--ring-gap SECONDS] [--keep-days DAYS]\n"
    "              [--min-free MB] [--pass-events PORT] [--allow-root]\n"
    "              [--web-port PORT | --no-web] [--database URL] [--desk NAME]\n"
    "       telrec list [--since DATE] [--until DATE] [--number DIGITS]\n"
    "                   [--direction in|out|missed] [--json] [--database URL]\n"
    "       telrec show ID [--json] [--database URL]\n"
    "       telrec play ID [--device DEVICE] [--telsnd PROGRAM]\n"
    "       telrec export --csv [the options of list]\n"
    "       telrec delete ID\n"
    "       telrec status\n"
    "       telrec open\n"
    "Records every call of the USB desk telephones with its number into a call log;\n"
    "telrec open shows it in the browser (http://127.0.0.1:8767/ by default).\n"
    "DATE is YYYY-MM-DD (local); both days are included.\n"
    "--database postgresql://... keeps the office's calls in one shared log too;\n"
    "list, show and export then show the whole office's calls.\n";

namespace {

std::string default_data_dir()
{
    // XDG_DATA_HOME counts only when it is an absolute path; with HOME unset or empty the dir is
    // relative to the working directory, as ./.local/share/telrec.
    if (const char* x = getenv("XDG_DATA_HOME"); x && *x == '/')
        return std::string(x) + "/telrec";
    const char* home = getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/share/telrec";
}

// telsnd installed beside telrec, else the one on PATH.
std::string default_telsnd()
{
    std::error_code ec;
    // /proc/self/exe links to the running binary, so an executable telsnd in the same directory
    // wins; when the link cannot be read or no such file is there, the bare name leaves the search
    // to PATH.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const std::filesystem::path beside = self.parent_path() / "telsnd";
        if (access(beside.c_str(), X_OK) == 0)
            return beside;
    }
    return "telsnd";
}

// A whole decimal number from lo to hi, nothing else in the text.
std::optional<int64_t> whole_number(const std::string& text, int64_t lo, int64_t hi)
{
    // Checking the first character refuses what strtoll would otherwise take, such as leading
    // spaces, '+' or '-': '-5' and ' 7' both fail here.
    if (text.empty() || !isdigit(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long n = strtoll(text.c_str(), &end, 10);
    // errno catches values beyond the long long range, *end catches trailing text ('12x' stops at
    // 'x'), and lo and hi are both inclusive.
    if (errno || *end || n < lo || n > hi)
        return std::nullopt;
    return n;
}

}  // namespace

std::string desk_name(const COptions& options)
{
    if (!options.desk.empty())
        return options.desk;
    // The zeroed buffer and the size less one keep the name terminated even when gethostname
    // truncates it.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

std::optional<COptions> parse_options(const std::vector<std::string>& args, std::string& error)
{
    COptions o;
    o.data_dir = default_data_dir();
    o.telsnd = default_telsnd();
    size_t i = 0;
    // Only an argument not starting with '-' is a command; with none, o.command keeps whatever
    // COptions starts it with.
    if (i < args.size() && args[i].rfind("-", 0) != 0) {
        o.command = args[i++];
        static const char* const commands[] = {"run",    "list",   "show", "play", "export",
                                               "delete", "status", "open", "help"};
        if (std::find(std::begin(commands), std::end(commands), o.command) == std::end(commands)) {
            error = "unknown command '" + o.command + "'";
            return std::nullopt;
        }
    }
    const bool takes_id = o.command == "show" || o.command == "play" || o.command == "delete";
    if (takes_id) {
        // IDs start at 1; a missing ID, 0, or any text that is not all digits gives the same
        // message.
        const std::optional<int64_t> id =
            i < args.size() ? whole_number(args[i], 1, INT64_MAX) : std::nullopt;
        if (!id) {
            error = "telrec " + o.command + " takes the ID of a call (telrec list shows them)";
            return std::nullopt;
        }
        o.id = *id;
        ++i;
    }
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as this option's value by advancing i, so the loop's ++i then
        // moves past it; at the end of args it sets error and yields nullopt.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return std::nullopt;
            }
            return args[++i];
        };
        const bool run = o.command == "run";
        // export takes the filters of list
        const bool list = o.command == "list" || o.command == "export";
        if (a == "--help" || a == "-h") {
            // The loop goes on after --help, so any later options are judged as options of the
            // help command.
            o.command = "help";
        } else if (a == "--allow-root" && run) {
            o.allow_root = true;
        } else if (a == "--no-web" && run) {
            o.web = false;
        } else if (a == "--web-port" && run) {
            auto v = value();
            if (!v)
                return std::nullopt;
            char* end = nullptr;
            const long port = strtol(v->c_str(), &end, 10);
            // Unlike whole_number, strtol here takes leading spaces or a sign, and port 0 is in
            // range; end == start catches text with no digits at all.
            if (end == v->c_str() || *end || port < 0 || port > 65535) {
                error = "--web-port takes a port from 0 to 65535, not '" + *v + "'";
                return std::nullopt;
            }
            o.web_port = int(port);
        } else if (a == "--json" && (o.command == "list" || o.command == "show")) {
            o.json = true;
        } else if (a == "--csv" && o.command == "export") {
            o.csv = true;
        } else if (a == "--device" && o.command == "play") {
            auto v = value();
            if (!v)
                return std::nullopt;
            o.play_device = *v;
        } else if ((a == "--keep-days" || a == "--min-free" || a == "--pass-events") && run) {
            auto v = value();
            if (!v)
                return std::nullopt;
            const bool days = a == "--keep-days", mb = a == "--min-free";
            // The lower bound is 0 for days and megabytes and 1 for the port; the upper bound is
            // 36500 days, 1 << 24 (16777216) MB, or port 65535.
            const std::optional<int64_t> n = whole_number(*v, days || mb ? 0 : 1,
                                                          days ? 36500
                                                          : mb ? 1 << 24
                                                               : 65535);
            if (!n) {
                error = a +
                        (days ? " takes a number of days from 0 to 36500"
                         : mb ? " takes megabytes, 0 or more"
                              : " takes a port from 1 to 65535") +
                        ", not '" + *v + "'";
                return std::nullopt;
            }
            // Megabytes become bytes by shifting 20 bits: --min-free 500 gives 500 << 20 =
            // 524288000 bytes, and the largest, 1 << 24 MB, gives 1 << 44 bytes, well inside
            // int64_t.
            if (days)
                o.keep_days = int(*n);
            else if (mb)
                o.min_free_bytes = *n << 20;
            else
                o.pass_events_port = int(*n);
        } else if (a == "--database" && (run || list || o.command == "show")) {
            auto v = value();
            if (!v)
                return std::nullopt;
            if (v->rfind("postgresql://", 0) != 0 && v->rfind("postgres://", 0) != 0) {
                error = "--database takes a postgresql:// URL, not '" + *v + "'";
                return std::nullopt;
            }
            o.database = *v;
        } else if (a == "--desk" && (run || list || o.command == "show")) {
            auto v = value();
            if (!v)
                return std::nullopt;
            if (v->empty()) {
                error = "--desk takes a name";
                return std::nullopt;
            }
            o.desk = *v;
        } else if (a == "--recordings" && run) {
            auto v = value();
            if (!v)
                return std::nullopt;
            o.recordings_dir = *v;
        } else if (a == "--format" && run) {
            auto v = value();
            if (!v)
                return std::nullopt;
            if (*v != "mp3" && *v != "wav") {
                error = "--format is mp3 or wav, not '" + *v + "'";
                return std::nullopt;
            }
            o.format = *v;
        } else if (a == "--telsnd" && (run || o.command == "play")) {
            auto v = value();
            if (!v)
                return std::nullopt;
            o.telsnd = *v;
        } else if (a == "--card" && run) {
            auto v = value();
            if (!v)
                return std::nullopt;
            const size_t eq = v->find('=');
            // Refuses an empty side or no '=' at all: '=hw:1' (eq 0), 'ABC' (npos) and 'ABC=' (eq
            // + 1 == size). The split is at the first '=', so 'A=b=c' maps A to 'b=c'.
            if (eq == 0 || eq == std::string::npos || eq + 1 == v->size()) {
                error = "--card takes SERIAL=DEVICE, not '" + *v + "'";
                return std::nullopt;
            }
            // A repeated SERIAL replaces the DEVICE given before.
            o.cards[v->substr(0, eq)] = v->substr(eq + 1);
        } else if (a == "--ring-gap" && run) {
            auto v = value();
            if (!v)
                return std::nullopt;
            char* end = nullptr;
            const double s = strtod(v->c_str(), &end);
            // The negated range test also refuses NaN; 2.5 seconds becomes long(2500.0) = 2500 ms,
            // and fractions of a millisecond are cut off.
            if (end == v->c_str() || *end || !(s >= 1 && s <= 120)) {
                error = "--ring-gap takes seconds from 1 to 120, not '" + *v + "'";
                return std::nullopt;
            }
            o.ring_gap = std::chrono::milliseconds(long(s * 1000));
        } else if ((a == "--since" || a == "--until") && list) {
            auto v = value();
            if (!v)
                return std::nullopt;
            const std::optional<time_point> t = local_date(*v);
            if (!t) {
                error = a + " takes a date YYYY-MM-DD, not '" + *v + "'";
                return std::nullopt;
            }
            if (a == "--since")
                o.filter.since = t;
            else  // the whole of that day
                o.filter.until = local_date_after(*v);
        } else if (a == "--number" && list) {
            auto v = value();
            if (!v)
                return std::nullopt;
            o.filter.number = *v;
        } else if (a == "--direction" && list) {
            auto v = value();
            if (!v)
                return std::nullopt;
            if (*v != "in" && *v != "out" && *v != "missed") {
                error = "--direction is in, out or missed, not '" + *v + "'";
                return std::nullopt;
            }
            o.filter.direction = *v;
        } else {
            // An option known only to another command lands here too, so --json with run is
            // reported as unknown for run.
            error = "unknown option '" + a + "' for telrec " + o.command;
            return std::nullopt;
        }
    }
    // The check comes after the loop, so --csv may appear anywhere among export's options.
    if (o.command == "export" && !o.csv) {
        error = "telrec export writes --csv (the only format so far): give it";
        return std::nullopt;
    }
    // No option changes data_dir, so the default recordings dir always sits under the default data
    // dir.
    if (o.recordings_dir.empty())
        o.recordings_dir = o.data_dir + "/recordings";
    return o;
}

}  // namespace telrec
