// The user configuration file $HOME/.config/.vexconfig, read at every start.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fixture.h"

using namespace mgrtest;
namespace fs = std::filesystem;

namespace {

class ManagerConfig : public ConfigHomeTest {
protected:
    // One start and stop, as an application would do it.
    int beatheart_after_start()
    {
        EXPECT_EQ(hid_server_start(&EventLog::callback, &log), 0);
        hid_server_stop();
        // gheckBeatheart keeps its value across starts, so a start whose file gives no usable
        // value leaves what the previous start set.
        return gheckBeatheart;
    }
};

TEST_F(ManagerConfig, BeatheartValues)
{
    EXPECT_EQ(beatheart_after_start(), 0) << "no file";

    struct case_t {
        const char* what;
        std::string text;
        int expected;
    };
    const std::string pad(500, '#');
    // The cases run in order and depend on one another: "file without the key" expects 44 only
    // because "low 8 bits" set it (300 - 256 = 44). In the 512-byte case, 500 '#', a line feed and
    // 11 '#' fill exactly 512 bytes, so the BEATHEART line is never read. In the last case, 499
    // '#', a line feed and "BEATHEART=" take 510 bytes, leaving only "12" of "123".
    const case_t cases[] = {
        {"spaces and CR", "FOO=1\n  BEATHEART = 5\r\nBAR=2", 5},
        {"low 8 bits", "BEATHEART=300", 44},
        {"file without the key keeps the value", "OTHER=9\n", 44},
        {"no digits", "BEATHEART=abc", 0},
        {"set again", "BEATHEART=9", 9},
        {"lower-case key ignored", "beatheart=7\n", 9},
        {"line without '=' ignored", "BEATHEART 8\n", 9},
        {"last line wins", "BEATHEART=3\nBEATHEART=4\n", 4},
        {"empty file keeps the value", "", 4},
        {"only the first 512 bytes", pad + "\n" + std::string(11, '#') + "\nBEATHEART=77\n", 4},
        {"a line cut at byte 512", std::string(499, '#') + "\nBEATHEART=123", 12},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        write_config(c.text);
        EXPECT_EQ(beatheart_after_start(), c.expected);
    }

    // Removing the file, rather than emptying it, covers the start where the file cannot be
    // opened.
    fs::remove(home / ".config" / ".vexconfig");
    EXPECT_EQ(beatheart_after_start(), 12) << "a missing file keeps the value";
}

TEST_F(ManagerConfig, UnsetHomeIsSkipped)
{
    write_config("BEATHEART=6\n");
    // Without HOME the start does not apply the 6 written above; once HOME is restored, the next
    // start reads it.
    ASSERT_EQ(unsetenv("HOME"), 0);
    EXPECT_EQ(beatheart_after_start(), 0);
    ASSERT_EQ(setenv("HOME", home.c_str(), 1), 0);
    EXPECT_EQ(beatheart_after_start(), 6);
}

// LOGLEVEL sets the log threshold at each start; a value that is not a
// whole number leaves it alone.
TEST_F(ManagerConfig, LoglevelSetsTheThreshold)
{
    // The setter returns the level it replaces, so saved holds the caller's level, and after each
    // start, setting 6 again reads back what the start left.
    const int saved = telhid_set_log_level(6);
    struct case_t {
        const char* text;
        int expected;
    };
    const case_t cases[] = {
        {"LOGLEVEL = 3\n", 3},  {"BEATHEART=1\r\nLOGLEVEL=0\r\n", 0},
        {"LOGLEVEL = 8", 8},    {"LOGLEVEL = loud\n", 6},
        {"LOGLEVEL = 4x\n", 6}, {"LOGLEVEL =\n", 6},
        {"OTHER = 2\n", 6},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.text);
        // Resetting to 6 before each case makes 6 the sign of a value the start ignored, as with
        // "loud", "4x" and an empty value.
        telhid_set_log_level(6);
        write_config(c.text);
        EXPECT_EQ(hid_server_start(&EventLog::callback, &log), 0);
        hid_server_stop();
        EXPECT_EQ(telhid_set_log_level(6), c.expected);
    }
    telhid_set_log_level(saved);
}

}  // namespace
