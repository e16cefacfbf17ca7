// The command line: what each command takes, and the words for what it does
// not.
#include "options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

namespace {

using telrec::parse_options;

// Splits a command line at whitespace, with no quoting, so "play 12 --device plughw:1,0" gives the
// four words "play", "12", "--device" and "plughw:1,0", and no value here can hold a space.
std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

TEST(TelrecOptions, CommandsTakeTheirOwnOptions)
{
    std::string error;
    auto o = parse_options(words("run --keep-days 90 --min-free 500 --pass-events 5000"), error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->keep_days, 90);
    // --min-free is given in megabytes and kept in bytes, so 500 becomes 500 << 20 = 524288000.
    EXPECT_EQ(o->min_free_bytes, int64_t(500) << 20);
    EXPECT_EQ(o->pass_events_port, 5000);
    // With no --min-free the floor is 200 MB, which is 209715200 bytes.
    EXPECT_EQ(parse_options(words("run"), error)->min_free_bytes, int64_t(200) << 20);

    o = parse_options(words("play 12 --device plughw:1,0"), error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->id, 12);
    EXPECT_EQ(o->play_device, "plughw:1,0");
    // --direction is accepted beside --csv and --number, and the number filter is kept as text,
    // not as a number.
    o = parse_options(words("export --csv --number 88 --direction in"), error);
    ASSERT_TRUE(o) << error;
    EXPECT_TRUE(o->csv);
    EXPECT_EQ(o->filter.number, "88");
}

TEST(TelrecOptions, WrongCommandLinesAreNamed)
{
    // Each line must be refused, and error must hold exactly this text, so a change of wording in
    // the parser has to be made here as well.
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"record", "unknown command 'record'"},
        {"show", "telrec show takes the ID of a call (telrec list shows them)"},
        {"delete -3", "telrec delete takes the ID of a call (telrec list shows them)"},
        {"play 0", "telrec play takes the ID of a call (telrec list shows them)"},
        {"show 99999999999999999999",
         "telrec show takes the ID of a call (telrec list shows them)"},
        {"delete 5 --json", "unknown option '--json' for telrec delete"},
        {"export", "telrec export writes --csv (the only format so far): give it"},
        {"list --csv", "unknown option '--csv' for telrec list"},
        {"run --keep-days -1", "--keep-days takes a number of days from 0 to 36500, not '-1'"},
        {"run --keep-days 7x", "--keep-days takes a number of days from 0 to 36500, not '7x'"},
        {"run --min-free lots", "--min-free takes megabytes, 0 or more, not 'lots'"},
        {"run --pass-events 70000", "--pass-events takes a port from 1 to 65535, not '70000'"},
        {"run --pass-events", "--pass-events needs a value"},
        {"status --keep-days 3", "unknown option '--keep-days' for telrec status"},
    };
    // A fresh error string for each case, so text left by an earlier case cannot make a later one
    // pass.
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parse_options(words(c.line), error)) << c.line;
        EXPECT_EQ(error, c.error) << c.line;
    }
}

TEST(TelrecOptions, PageHasAFixedPortAnotherOrNone)
{
    std::string error;
    auto o = parse_options(words("run"), error);
    ASSERT_TRUE(o) << error;
    // With no options, run serves the page on 8767 and has it turned on.
    EXPECT_EQ(o->web_port, 8767);
    EXPECT_TRUE(o->web);
    // A line that starts with an option and has no command word is still accepted.
    EXPECT_EQ(parse_options(words("--web-port 9000"), error)->web_port, 9000);
    // Port 0 is accepted for --web-port, while --pass-events starts its range at 1.
    EXPECT_EQ(parse_options(words("run --web-port 0"), error)->web_port, 0);
    EXPECT_FALSE(parse_options(words("run --no-web"), error)->web);
    // open is a command of its own.
    EXPECT_EQ(parse_options(words("open"), error)->command, "open");

    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"run --web-port 65536", "--web-port takes a port from 0 to 65535, not '65536'"},
        {"run --web-port -1", "--web-port takes a port from 0 to 65535, not '-1'"},
        {"run --web-port 80x", "--web-port takes a port from 0 to 65535, not '80x'"},
        {"run --web-port", "--web-port needs a value"},
        {"list --web-port 9000", "unknown option '--web-port' for telrec list"},
        {"open --no-web", "unknown option '--no-web' for telrec open"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(parse_options(words(c.line), error)) << c.line;
        EXPECT_EQ(error, c.error) << c.line;
    }
}

TEST(TelrecOptions, TheOfficeLogIsAPostgresqlUrlAndTheDeskAName)
{
    std::string error;
    auto o = parse_options(
        words("run --database postgresql://telrec@db:5432/calls --desk reception"), error);
    ASSERT_TRUE(o) << error;
    // The URL is kept as given, user, host and port included.
    EXPECT_EQ(o->database, "postgresql://telrec@db:5432/calls");
    EXPECT_EQ(telrec::desk_name(*o), "reception");
    const char* const readers[] = {"list --database postgres://db/calls",
                                   "show 4 --database postgresql:///calls",
                                   "export --csv --database postgresql://db/calls --desk a"};
    for (const char* line : readers) {
        o = parse_options(words(line), error);
        ASSERT_TRUE(o) << line << ": " << error;
        EXPECT_NE(o->database, "") << line;
    }
    // Without --desk: the host name.
    o = parse_options(words("run"), error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->database, "");
    // Zeroed, and given one byte less than its size, so the name stays NUL-terminated even when
    // gethostname cuts it short.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    // An empty desk makes desk_name fall back to the machine's host name.
    EXPECT_EQ(telrec::desk_name(*o), host);

    // --database is checked for its scheme only, and delete and play take neither option.
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"run --database calls.db", "--database takes a postgresql:// URL, not 'calls.db'"},
        {"run --database host=db", "--database takes a postgresql:// URL, not 'host=db'"},
        {"run --database", "--database needs a value"},
        {"run --desk", "--desk needs a value"},
        {"delete 3 --database postgresql://db/calls",
         "unknown option '--database' for telrec delete"},
        {"play 3 --desk a", "unknown option '--desk' for telrec play"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(parse_options(words(c.line), error)) << c.line;
        EXPECT_EQ(error, c.error) << c.line;
    }
}

}  // namespace
