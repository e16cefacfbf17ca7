/*
 * Turns one text line into words and runs it as a command against the vtel registry, replying "ok
 * ..." with return 0 or "error: ..." with return -1. execute handles the session-wide commands
 * (help, plug, list, reset, sleep, phone) itself and sends every other line to a telephone,
 * looking its name and word count up in m_phone_cmds. The telephone is the one the session picked,
 * else the last one phones() lists. run_command keeps one session for the process: it copies it
 * under a mutex, runs the line without the lock, then stores the copy back.
 */
#include "control.h"

#include "frames.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace vtel::detail {
namespace {

using args_t = std::vector<std::string>;

// Sent after "ok " in reply to help; it lists the command syntax only.
const char* const m_help =
    "plug CHIP [version=N|none] [path=P] [vid=H] [pid=H] [usage_page=H] [usage=H] [interface=N] "
    "[serial=S] [openable=yes|no] [state=N] [hw=N] [sound=yes|no]; unplug [ID]; replug "
    "[ID]; phone "
    "ID; list; "
    "reset; "
    "version N|none; openable yes|no; state N; "
    "key K...; handset up|down; handsfree on|off; parallel up|down; ring; dialdone; busy; dtmf D; "
    "call NUMBER [MM-DD HH:MM] | call P|O|E; record missed|answered|dialled NUMBER [MM-DD HH:MM]; "
    "uploaddone; volume N; report-state N; report-version N; hwtype N; frame OP [HEX...]; report "
    "HEX...; earpiece FILE|off; microphone FILE|off; "
    "expect OP [MS]; frames; written; sent; clear; sleep MS; help";

// Words are runs of non-space characters, so no word is ever empty; an empty or all-space line
// gives no words.
args_t split(std::string_view line)
{
    args_t out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j])))
            ++j;
        if (j > i)
            out.emplace_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// Whole text as a number (decimal, or hex with 0x); false otherwise.
bool number(const std::string& s, long& v, int base = 0)
{
    // strtol on an empty string consumes nothing and leaves end at the terminator, which would
    // pass the check below.
    if (s.empty())
        return false;
    char* end = nullptr;
    // Base 0 takes decimal, 0x hex and leading-0 octal ("010" is 8); any trailing character such
    // as "12a" fails the check.
    v = std::strtol(s.c_str(), &end, base);
    return *end == 0;
}

bool byte_arg(const std::string& s, uint8_t& b, int base = 0)
{
    long v;
    // With base 16, "FF" gives 255 and "100" gives 256, which is refused.
    if (!number(s, v, base) || v < 0 || v > 0xFF)
        return false;
    b = static_cast<uint8_t>(v);
    return true;
}

bool hex_bytes(const args_t& a, size_t from, std::vector<uint8_t>& out)
{
    // Stops at the first bad word and returns false, leaving the bytes already pushed in out.
    for (size_t i = from; i < a.size(); ++i) {
        uint8_t b;
        if (!byte_arg(a[i], b, 16))
            return false;
        out.push_back(b);
    }
    return true;
}

bool yes_no(const std::string& s, bool& v)
{
    if (s == "yes" || s == "1" || s == "on" || s == "true")
        v = true;
    else if (s == "no" || s == "0" || s == "off" || s == "false")
        v = false;
    else
        return false;
    return true;
}

// Upper-case pairs joined by single spaces: {0x0A, 0xFF} gives "0A FF"; buf holds two digits and
// the terminator.
std::string hex_text(const std::vector<uint8_t>& b)
{
    std::string s;
    char buf[4];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02X", x);
        if (!s.empty())
            s += ' ';
        s += buf;
    }
    return s;
}

call_time_t now_time()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_mon counts from 0, hence the +1.
    return {tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
}

// "MM-DD HH:MM" from two arguments starting at i; the current time if absent.
bool call_time(const args_t& a, size_t i, call_time_t& t)
{
    t = now_time();
    if (a.size() <= i)
        return true;
    // The time takes exactly two words after i; one or three is an error.
    if (a.size() != i + 2)
        return false;
    return std::sscanf(a[i].c_str(), "%d-%d", &t.month, &t.day) == 2 &&
           std::sscanf(a[i + 1].c_str(), "%d:%d", &t.hour, &t.minute) == 2;
}

int fail(std::string& reply, const std::string& why)
{
    reply = "error: " + why;
    return -1;
}

// A negative rc becomes an error reply with what, or a generic reason when what is empty; what is
// ignored on success.
int done(std::string& reply, int rc, const std::string& what = {})
{
    if (rc < 0)
        return fail(reply, what.empty() ? "telephone unplugged or value out of range" : what);
    reply = "ok";
    return 0;
}

int cmd_plug(session_t& s, const args_t& a, std::string& reply)
{
    // Settings after the chip are key=value words; the first bad one aborts before anything is
    // plugged.
    if (a.size() < 2)
        return fail(reply,
                    "plug needs a chip: sss1629, ht82r83x, tl8258, std-headset or std-keypad");
    auto chip = chip_by_name(a[1]);
    if (!chip)
        return fail(reply, "unknown chip '" + a[1] + "'");
    phone_cfg_t cfg;
    cfg.chip = *chip;
    for (size_t i = 2; i < a.size(); ++i) {
        size_t eq = a[i].find('=');
        if (eq == std::string::npos)
            return fail(reply, "expected key=value, got '" + a[i] + "'");
        std::string k = a[i].substr(0, eq), v = a[i].substr(eq + 1);
        long n = 0;
        bool ok = true;
        if (k == "version") {
            // 0 to 254 are accepted, so 255 is refused; "none" is stored as -1.
            ok = v == "none" || (number(v, n) && n >= 0 && n < 0xFF);
            cfg.version = v == "none" ? -1 : static_cast<int>(n);
        } else if (k == "path") {
            ok = !v.empty();
            cfg.path = v;
        } else if (k == "serial") {
            cfg.serial = v;
        } else if (k == "openable") {
            ok = yes_no(v, cfg.openable);
        } else if (k == "sound") {
            ok = yes_no(v, cfg.sound);

        } else if (k == "interface") {
            ok = number(v, n);
            cfg.interface_number = static_cast<int>(n);
        } else if (k == "state" || k == "hw") {
            uint8_t b = 0;
            ok = byte_arg(v, b);
            (k == "state" ? cfg.state : cfg.hw_type) = b;
        } else if (k == "vid" || k == "pid" || k == "usage_page" || k == "usage") {
            // Parsed as hexadecimal with or without 0x, so vid=04D9 and vid=0x04D9 agree, up to
            // 0xFFFF.
            ok = number(v, n, 16) && n >= 0 && n <= 0xFFFF;
            auto u = static_cast<uint16_t>(n);
            (k == "vid"          ? cfg.vid
             : k == "pid"        ? cfg.pid
             : k == "usage_page" ? cfg.usage_page
                                 : cfg.usage) = u;
        } else {
            return fail(reply, "unknown setting '" + k + "'");
        }
        if (!ok)
            return fail(reply, "bad value for " + k + ": '" + v + "'");
    }
    // On failure the registry's last_plug_error text explains why.
    CPhone p = plug(cfg);
    if (!p)
        return fail(reply, "cannot plug: " + last_plug_error());
    // A newly plugged telephone becomes the session's current one.
    s.current = p.id();
    reply = "ok phone " + std::to_string(p.id()) + " " + p.path();
    return 0;
}

CPhone current(const session_t& s)
{
    // The picked id is looked up again each time, so a handle may come back empty if that
    // telephone is gone.
    if (s.current)
        return find(s.current);
    auto all = phones();
    // With no pick, the last of phones() is used; with none at all, an empty handle.
    return all.empty() ? CPhone() : all.back();
}

// A telephone named by an optional id argument, else the session's one.
CPhone target(const session_t& s, const args_t& a, size_t i)
{
    long id;
    // A word that is not a number is ignored and the current telephone used.
    if (a.size() > i && number(a[i], id))
        return find(static_cast<int>(id));
    return current(s);
}

int cmd_list(std::string& reply)
{
    reply = "ok";
    for (const CPhone& p : phones()) {
        char buf[160];
        // Entries are joined by ";", so two telephones read "ok 1 ... open=0; 2 ... open=0"; a
        // line longer than the buffer is cut.
        std::snprintf(buf, sizeof buf, "%s %d %s %04X:%04X %s %s open=%d", reply == "ok" ? "" : ";",
                      p.id(), chip_name(p.chip()), p.vid(), p.pid(), p.path().c_str(),
                      p.plugged() ? "plugged" : "unplugged", p.open_handles());
        reply += buf;
    }
    return 0;
}

// The reply to a line no command takes: an unknown word, or a known one with
// arguments of the wrong number or form.
int unknown(std::string& reply, const std::string& c)
{
    return fail(reply, "unknown command or wrong arguments: '" + c + "' (try help)");
}

// The commands to one telephone. Each gets the whole line (a[0] is its name)
// with a count of words its row admits.

int cmd_unplug(CPhone& p, const args_t&, std::string& reply)
{
    p.unplug();
    return done(reply, 0);
}

int cmd_replug(CPhone& p, const args_t&, std::string& reply)
{
    p.plug();
    // Succeeds only if the telephone is plugged afterwards.
    return done(reply, p.plugged() ? 0 : -1, "cannot plug: " + last_plug_error());
}

int cmd_sound(CPhone& p, const args_t& a, std::string& reply)
{
    // "off" passes an empty file name.
    const std::string file = a[1] == "off" ? std::string() : a[1];
    std::string why;
    // One handler serves both rows; a[0] chooses earpiece or microphone.
    int rc = a[0] == "earpiece" ? p.earpiece(file, why) : p.microphone(file, why);
    return done(reply, rc, why);
}

int cmd_version(CPhone& p, const args_t& a, std::string& reply)
{
    long v;
    if (a[1] == "none")
        v = -1;
    else if (!number(a[1], v) || v < 0 || v >= 0xFF)
        return fail(reply, "version is 0-254 or none");
    p.set_version(static_cast<int>(v));
    return done(reply, 0);
}

int cmd_openable(CPhone& p, const args_t& a, std::string& reply)
{
    bool v;
    if (!yes_no(a[1], v))
        return fail(reply, "openable yes|no");
    p.set_openable(v);
    return done(reply, 0);
}

int cmd_state(CPhone& p, const args_t& a, std::string& reply)
{
    uint8_t b;
    if (!byte_arg(a[1], b))
        return fail(reply, "state is a byte");
    p.set_state(b);
    return done(reply, 0);
}

int cmd_key(CPhone& p, const args_t& a, std::string& reply)
{
    // Every key is checked before any is pressed, so an unknown key sends nothing.
    for (size_t i = 1; i < a.size(); ++i)
        if (!key_code(a[i]))
            return fail(reply, "unknown key '" + a[i] + "'");
    // Keys are pressed in order; the first failure stops the rest.
    for (size_t i = 1; i < a.size(); ++i)
        if (p.press_key(a[i]) < 0)
            return done(reply, -1);
    return done(reply, 0);
}

int cmd_hook(CPhone& p, const args_t& a, std::string& reply)
{
    // A word other than up or down gets the unknown-command reply, like a wrong word count.
    if (a[1] != "up" && a[1] != "down")
        return unknown(reply, a[0]);
    const bool up = a[1] == "up";
    return done(reply, a[0] == "handset" ? p.handset(up) : p.parallel(up));
}

int cmd_handsfree(CPhone& p, const args_t& a, std::string& reply)
{
    bool on;
    if (!yes_no(a[1], on))
        return fail(reply, "handsfree on|off");
    return done(reply, p.hands_free(on));
}

int cmd_ring(CPhone& p, const args_t&, std::string& reply)
{
    return done(reply, p.ring());
}

int cmd_dialdone(CPhone& p, const args_t&, std::string& reply)
{
    return done(reply, p.dial_done());
}

int cmd_busy(CPhone& p, const args_t&, std::string& reply)
{
    return done(reply, p.busy_tone());
}

int cmd_uploaddone(CPhone& p, const args_t&, std::string& reply)
{
    return done(reply, p.send_frame(evt::upload_done));
}

int cmd_dtmf(CPhone& p, const args_t& a, std::string& reply)
{
    if (a[1].size() != 1)
        return unknown(reply, a[0]);
    return done(reply, p.dtmf(a[1][0]));
}

int cmd_call(CPhone& p, const args_t& a, std::string& reply)
{
    // A single P, O or E is a special call; anything else is a number followed by an optional
    // time.
    if (a[1] == "P" || a[1] == "O" || a[1] == "E")
        return done(reply, p.incoming_call_special(a[1][0]));
    call_time_t t;
    if (!call_time(a, 2, t))
        return fail(reply, "time is MM-DD HH:MM");
    return done(reply, p.incoming_call(a[1], t), "number is up to 64 digits");
}

int cmd_record(CPhone& p, const args_t& a, std::string& reply)
{
    call_record_t r;
    if (a[1] == "missed")
        r.kind = te_call::missed;
    else if (a[1] == "answered")
        r.kind = te_call::answered;
    else if (a[1] == "dialled")
        r.kind = te_call::dialled;
    else
        return fail(reply, "record missed|answered|dialled NUMBER");
    r.number = a[2];
    if (!call_time(a, 3, r.time))
        return fail(reply, "time is MM-DD HH:MM");
    std::vector<uint8_t> data;
    // call_data builds the frame data from number and time; the kind's value becomes the frame
    // opcode.
    if (!call_data(r.number, r.time, data))
        return fail(reply, "number is up to 64 digits");
    return done(reply, p.send_frame(static_cast<uint8_t>(r.kind), data));
}

int cmd_volume(CPhone& p, const args_t& a, std::string& reply)
{
    long v;
    // A non-number reaches done as -1; range checking is left to report_volume.
    return done(reply, number(a[1], v) ? p.report_volume(static_cast<int>(v)) : -1,
                "volume is 0-254");
}

int cmd_report_state(CPhone& p, const args_t& a, std::string& reply)
{
    uint8_t b;
    return done(reply, byte_arg(a[1], b) ? p.report_state(b) : -1);
}

int cmd_report_version(CPhone& p, const args_t& a, std::string& reply)
{
    long v;
    return done(reply, number(a[1], v) ? p.report_version(static_cast<int>(v)) : -1,
                "version is 0-254");
}

int cmd_hwtype(CPhone& p, const args_t& a, std::string& reply)
{
    uint8_t b;
    return done(reply, byte_arg(a[1], b) ? p.report_hw_type(b) : -1);
}

int cmd_frame(CPhone& p, const args_t& a, std::string& reply)
{
    uint8_t op;
    std::vector<uint8_t> data;
    // Opcode and data are all read as hexadecimal bytes.
    if (!byte_arg(a[1], op, 16) || !hex_bytes(a, 2, data))
        return fail(reply, "frame OP [HEX...], hexadecimal bytes");
    return done(reply, p.send_frame(op, data), "unplugged, or 0xFF in the frame");
}

int cmd_report(CPhone& p, const args_t& a, std::string& reply)
{
    std::vector<uint8_t> bytes;
    if (!hex_bytes(a, 1, bytes))
        return fail(reply, "report HEX..., hexadecimal bytes");
    return done(reply, p.inject_report(bytes));
}

int cmd_expect(CPhone& p, const args_t& a, std::string& reply)
{
    uint8_t op;
    // Waits 2000 ms unless a third word gives another non-negative wait.
    long ms = 2000;
    if (!byte_arg(a[1], op, 16) || (a.size() == 3 && (!number(a[2], ms) || ms < 0)))
        return fail(reply, "expect OP [MS]");
    auto f = p.wait_frame(op, milliseconds(ms));
    if (!f)
        return fail(reply, "no frame " + a[1] + " within " + std::to_string(ms) + " ms");
    // The reply carries the bytes of the frame that arrived.
    reply = "ok " + hex_text(f->bytes());
    return 0;
}

// Each written report with its CLOCK_MONOTONIC time in microseconds; "!"
// marks one that is not an output report of this chip.
int cmd_written(CPhone& p, const args_t&, std::string& reply)
{
    reply = "ok";
    bool first = true;
    for (const report_t& r : p.written()) {
        long long us =
            std::chrono::duration_cast<std::chrono::microseconds>(r.time.time_since_epoch())
                .count();
        // The first entry follows "ok" after a space, later ones after ", ".
        reply +=
            (first ? " " : ", ") + std::to_string(us) + (r.valid ? " " : " ! ") + hex_text(r.bytes);
        first = false;
    }
    return 0;
}

int cmd_sent(CPhone& p, const args_t&, std::string& reply)
{
    reply = "ok";
    for (time_point t : p.sent())
        reply += " " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                          t.time_since_epoch())
                                          .count());
    return 0;
}

int cmd_clear(CPhone& p, const args_t&, std::string& reply)
{
    p.clear_written();
    return done(reply, 0);
}

int cmd_frames(CPhone& p, const args_t&, std::string& reply)
{
    reply = "ok";
    // Frames are joined like written reports, with a space first and ", " between.
    for (const frame_t& f : p.frames())
        reply += (reply == "ok" ? " " : ", ") + hex_text(f.bytes());
    return 0;
}

// A command to one telephone: its name, how many words may follow it, and
// what it does. A line whose count does not fit gets the reply of an
// unknown command.
struct phone_cmd_t {
    // Command word that selects this row.
    const char* name;
    // Fewest words allowed after the name.
    size_t min_args;
    // Most words allowed after the name; kAny means no limit.
    size_t max_args;
    int (*run)(CPhone& p, const args_t& a, std::string& reply);
};

// The largest size_t, so every word count is within it.
constexpr size_t kAny = static_cast<size_t>(-1);

// clang-format off
constexpr phone_cmd_t m_phone_cmds[] = {
    {"unplug",         0, kAny, cmd_unplug},
    {"replug",         0, kAny, cmd_replug},
    {"earpiece",       1, 1,    cmd_sound},
    {"microphone",     1, 1,    cmd_sound},
    {"version",        1, 1,    cmd_version},
    {"openable",       1, 1,    cmd_openable},
    {"state",          1, 1,    cmd_state},
    {"key",            1, kAny, cmd_key},
    {"handset",        1, 1,    cmd_hook},
    {"parallel",       1, 1,    cmd_hook},
    {"handsfree",      1, 1,    cmd_handsfree},
    {"ring",           0, 0,    cmd_ring},
    {"dialdone",       0, 0,    cmd_dialdone},
    {"busy",           0, 0,    cmd_busy},
    {"uploaddone",     0, 0,    cmd_uploaddone},
    {"dtmf",           1, 1,    cmd_dtmf},
    {"call",           1, kAny, cmd_call},
    {"record",         2, kAny, cmd_record},
    {"volume",         1, 1,    cmd_volume},
    {"report-state",   1, 1,    cmd_report_state},
    {"report-version", 1, 1,    cmd_report_version},
    {"hwtype",         1, 1,    cmd_hwtype},
    {"frame",          1, kAny, cmd_frame},
    {"report",         1, kAny, cmd_report},
    {"expect",         1, 2,    cmd_expect},
    {"written",        0, 0,    cmd_written},
    {"sent",           0, 0,    cmd_sent},
    {"clear",          0, 0,    cmd_clear},
    {"frames",         0, 0,    cmd_frames},
};
// clang-format on

int run_phone_command(CPhone& p, const args_t& a, std::string& reply)
{
    const std::string& c = a[0];
    const size_t args = a.size() - 1;
    // The first row whose name matches and whose bounds hold runs: "expect 41 100 7" has three
    // words, over the maximum of two, and gets the unknown-command reply.
    for (const phone_cmd_t& cmd : m_phone_cmds)
        if (c == cmd.name && args >= cmd.min_args && args <= cmd.max_args)
            return cmd.run(p, a, reply);
    return unknown(reply, c);
}

}  // namespace

int execute(session_t& s, std::string_view line, std::string& reply)
{
    // Only whole lines are comments: "#" is also a key label.
    args_t a = split(line);
    // split never yields an empty word, so a[0][0] exists; "#" counts as a comment only in first
    // place, leaving "key #" usable.
    if (!a.empty() && a[0][0] == '#')
        a.clear();
    if (a.empty()) {
        reply = "ok";
        return 0;
    }
    const std::string& c = a[0];
    if (c == "help") {
        reply = std::string("ok ") + m_help;
        return 0;
    }
    // plug is matched on its name alone because it takes any number of settings.
    if (c == "plug")
        return cmd_plug(s, a, reply);
    // list, reset, sleep or phone with the wrong word count fall through to the telephone table,
    // which has no such rows, so they get the unknown-command reply.
    if (c == "list" && a.size() == 1)
        return cmd_list(reply);
    if (c == "reset" && a.size() == 1) {
        reset();
        // After reset the old id no longer names a telephone, so the pick is cleared.
        s.current = 0;
        return done(reply, 0);
    }
    if (c == "sleep" && a.size() == 2) {
        long ms;
        if (!number(a[1], ms) || ms < 0)
            return fail(reply, "sleep MS");
        std::this_thread::sleep_for(milliseconds(ms));
        return done(reply, 0);
    }
    if (c == "phone" && a.size() == 2) {
        long id;
        // The id must name an existing telephone before it is picked.
        if (!number(a[1], id) || !find(static_cast<int>(id)))
            return fail(reply, "no telephone " + a[1]);
        s.current = static_cast<int>(id);
        return done(reply, 0);
    }
    // Only unplug and replug may name a telephone by id; every other command uses the current one.
    CPhone p = (c == "unplug" || c == "replug") ? target(s, a, 1) : current(s);
    if (!p)
        return fail(reply, "no telephone (plug one first)");
    return run_phone_command(p, a, reply);
}

}  // namespace vtel::detail

namespace vtel {

int run_command(std::string_view line, std::string& reply)
{
    static std::mutex mu;
    static detail::session_t session;
    // The line runs on a copy without the lock held, so a long sleep or expect does not block
    // other callers.
    detail::session_t s;
    {
        std::lock_guard lock(mu);
        s = session;
    }
    int rc = detail::execute(s, line, reply);
    std::lock_guard lock(mu);
    // The copy is written back whole; when calls overlap, the last to finish sets the session.
    session = s;
    return rc;
}

}  // namespace vtel
