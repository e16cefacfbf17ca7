/*
 * Turns the monitor's arguments into monitor_options_t and holds the usage text. Arguments are
 * scanned in order: flags set booleans, and value options take the next argument through a shared
 * lambda. The first bad argument stops parsing with a message for the user, and fields set by
 * earlier arguments stay as they are. When an option is repeated, the later value replaces the
 * earlier one.
 */
#include "options.h"

#include <charconv>

const char* const m_monitor_usage =
    "usage: telhid-monitor [OPTIONS]\n"
    "\n"
    "Prints every event of the attached telephones, one JSON line each, and\n"
    "sends the commands read from standard input, one per line:\n"
    "    NAME [PARAMETER] [@DEVICE]\n"
    "NAME is a command name exactly as --list commands shows it (quote it as\n"
    "\"NAME\" when it begins or ends with a blank), PARAMETER its parameter\n"
    "text (quote it to keep blanks at its ends), DEVICE a telephone number or\n"
    "\"all\" (the default). Each command is answered with its result code and\n"
    "text. Lines starting with # are ignored.\n"
    "\n"
    "options:\n"
    "  --pretty               readable lines: time, device, event, values\n"
    "  --lang zh|en|id        language of event and command names (default zh);\n"
    "                         id: stable ASCII identifiers such as handset_up\n"
    "  --tcp PORT             receive the events over TCP instead of the callback:\n"
    "                         listen on 127.0.0.1:PORT (0: any free port) and let\n"
    "                         the library connect there; the announcement of a\n"
    "                         newly found telephone is delivered to callbacks only\n"
    "  --linger MS            keep showing events MS milliseconds after the end\n"
    "                         of input (default 0)\n"
    "  --list commands|events print the names and exit\n"
    "  --verbose              show the library's diagnostics on standard error\n"
    "  --version              print the library version and exit\n"
    "  --help                 this text\n"
    "\n"
    "Stops on Ctrl-C or at the end of input.\n";

namespace {

// Accepts only a whole decimal integer in [lo, hi]. from_chars must consume every byte, so "12x",
// "" and " 12" fail, as does a value outside int. A value like "70000" for --tcp parses but fails
// the upper bound of 65535.
bool to_int(const std::string& s, int lo, int hi, int& v)
{
    const char* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, v);
    return ec == std::errc() && p == end && v >= lo && v <= hi;
}

}  // namespace

bool parse_options(const std::vector<std::string>& args, monitor_options_t& opt, std::string& error)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The lambda advances i past the value it consumes, so the loop's ++i moves on to the
        // argument after it. When the option is the last argument, error names that option.
        auto value = [&](std::string& v) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            v = args[++i];
            return true;
        };
        std::string v;
        if (a == "--pretty") {
            opt.pretty = true;
        } else if (a == "--verbose") {
            opt.verbose = true;
        } else if (a == "--help" || a == "-h") {
            opt.help = true;
        } else if (a == "--version") {
            opt.version = true;
        } else if (a == "--lang") {
            if (!value(v))
                return false;
            // The codes are 0 for zh, 1 for en and 2 for id; -1, the default, means no language
            // was chosen.
            if (v == "zh")
                opt.language = 0;
            else if (v == "en")
                opt.language = 1;
            else if (v == "id")
                opt.language = 2;
            else {
                error = "--lang takes zh, en or id, not '" + v + "'";
                return false;
            }
        } else if (a == "--tcp") {
            if (!value(v))
                return false;
            if (!to_int(v, 0, 65535, opt.tcp_port)) {
                error = "--tcp takes a port 0-65535, not '" + v + "'";
                return false;
            }
        } else if (a == "--linger") {
            if (!value(v))
                return false;
            // The upper bound is one day: 24 × 3600 × 1000 = 86400000 ms.
            if (!to_int(v, 0, 24 * 3600 * 1000, opt.linger_ms)) {
                error = "--linger takes milliseconds, not '" + v + "'";
                return false;
            }
        } else if (a == "--list") {
            if (!value(v))
                return false;
            // The singular forms are accepted as well.
            if (v == "commands" || v == "command")
                opt.list = te_list_kind::commands;
            else if (v == "events" || v == "event")
                opt.list = te_list_kind::events;
            else {
                error = "--list takes commands or events, not '" + v + "'";
                return false;
            }
        } else {
            // Every other argument is rejected, including positional ones.
            error = "unknown option '" + a + "'";
            return false;
        }
    }
    return true;
}
