// Logging: threshold, names, header shape, cutting, dump_hex, and
// whole lines under concurrency.
#include "core/log.h"

// std::regex trips a false -Wmaybe-uninitialized in sanitizer builds (GCC 12).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log_control.h"
#include "support/capture.h"

using support::StdoutCapture;

namespace {

// Restores log_level after each test.
class Log : public ::testing::Test {
protected:
    // saved_ takes the threshold at the start of each test. TearDown restores it, so every test
    // starts from the process's initial value.
    void SetUp() override { saved_ = log_level; }
    void TearDown() override { log_level = saved_; }
    int saved_ = 6;
};

// Matches the HH:MM:SS.mmm time in a logd header.
const char kTime[] = R"(\d\d:\d\d:\d\d\.\d\d\d)";

// Splits on '\n' without keeping it; trailing text without a newline still counts as a line.
std::vector<std::string> lines_of(const std::string& s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

}  // namespace

TEST_F(Log, InitialThresholdIsTrace)
{
    // SetUp copied log_level, so this checks the threshold the process starts with.
    EXPECT_EQ(saved_, 6);
    StdoutCapture cap;
    // A line is written when level <= threshold, so levels 8 and 7 are dropped at threshold 6.
    logd(8, "f", 1, "debug\n");
    logd(7, "f", 2, "log\n");
    logd(6, "f", 3, "trace\n");
    std::string out = cap.finish();
    EXPECT_EQ(out.find("debug"), std::string::npos);
    EXPECT_EQ(out.find("log\n"), std::string::npos);
    EXPECT_NE(out.find("trace\n"), std::string::npos);
}

TEST_F(Log, ThresholdTable)
{
    // Threshold -1 silences levels 0-8; threshold 8 prints all of them. For example, at threshold
    // 3 a level-4 line prints nothing.
    for (int threshold = -1; threshold <= 8; ++threshold) {
        log_level = threshold;
        for (int level = 0; level <= 8; ++level) {
            StdoutCapture cap;
            logd(level, "f", 1, "m\n");
            std::string out = cap.finish();
            EXPECT_EQ(!out.empty(), level <= threshold)
                << "level " << level << " threshold " << threshold;
        }
    }
}

TEST_F(Log, LevelNames)
{
    const char* names[] = {"unkown", "PANIC", "FAULT", "ERROR", "WARNING",
                           "INFO",   "TRACE", "LOG",   "DEBUG"};
    // Threshold 100 lets every level through, including 9 and 100 below.
    log_level = 100;
    for (int level = 0; level <= 8; ++level) {
        EXPECT_STREQ(stag[level], names[level]);
        StdoutCapture cap;
        logd(level, "f", 1, "m\n");
        std::string out = cap.finish();
        // rfind(prefix, 0) == 0 tests that the output starts with the prefix.
        EXPECT_EQ(out.rfind(std::string("[") + names[level] + "] ", 0), 0u) << out;
    }
    for (int level : {-1, 9, 100}) {  // outside 0-8: named like level 0
        StdoutCapture cap;
        logd(level, "f", 1, "m\n");
        std::string out = cap.finish();
        EXPECT_EQ(out.rfind("[unkown] ", 0), 0u) << out;
    }
}

TEST_F(Log, HeaderShape)
{
    StdoutCapture cap;
    logd(5, "set_prop", 196, "Device Set_prop [%s]\n", "x");
    // The header's function name is the caller's, which inside a gtest body is TestBody; the line
    // number varies, hence \d+.
    LOGD(3, "macro %d\n", 7);
    std::string out = cap.finish();
    std::vector<std::string> l = lines_of(out);
    ASSERT_EQ(l.size(), 2u) << out;
    EXPECT_TRUE(std::regex_match(l[0], std::regex(std::string(R"(\[INFO\] )") + kTime +
                                                  R"( set_prop:196:\t Device Set_prop \[x\])")))
        << l[0];
    EXPECT_TRUE(std::regex_match(
        l[1], std::regex(std::string(R"(\[ERROR\] )") + kTime + R"( TestBody:\d+:\t macro 7)")))
        << l[1];
    // Hours, minutes, seconds in range.
    int h = -1, m = -1, s = -1, ms = -1;
    ASSERT_EQ(sscanf(l[0].c_str(), "[INFO] %d:%d:%d.%d", &h, &m, &s, &ms), 4);
    // A seconds value of 60 is allowed for a leap second.
    EXPECT_TRUE(h >= 0 && h < 24 && m >= 0 && m < 60 && s >= 0 && s <= 60 && ms >= 0 && ms < 1000);
}

// The time of a line is the wall clock's, seconds and milliseconds from one
// reading: lines logged over a second boundary do not go back in time.
TEST_F(Log, TimeIsTheLocalTimeWithItsOwnMilliseconds)
{
    // Milliseconds since local midnight, of the clock and of a line.
    auto clock_ms = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        tm t{};
        localtime_r(&ts.tv_sec, &t);
        return ((t.tm_hour * 60 + t.tm_min) * 60 + t.tm_sec) * 1000L + ts.tv_nsec / 1000000;
    };
    for (int i = 0; i < 12; ++i) {
        StdoutCapture cap;
        // The logged time must fall between two clock readings taken around the call. It would not
        // if seconds and milliseconds came from different readings across a second boundary.
        const long before = clock_ms();
        LOGD(5, "tick\n");
        const long after = clock_ms();
        const std::string line = cap.finish();
        int h = -1, m = -1, s = -1, ms = -1;
        ASSERT_EQ(sscanf(line.c_str(), "[INFO] %d:%d:%d.%d", &h, &m, &s, &ms), 4) << line;
        const long logged = ((h * 60L + m) * 60 + s) * 1000 + ms;
        // Milliseconds since midnight wrap at midnight, which makes after smaller than before.
        if (after < before)
            continue;  // midnight passed
        EXPECT_GE(logged, before) << line;
        EXPECT_LE(logged, after) << line;
        // 12 × 97 ms is about 1.16 s, so the iterations cross at least one second boundary at
        // shifting millisecond offsets.
        std::this_thread::sleep_for(std::chrono::milliseconds(97));
    }
}

TEST_F(Log, NoNewlineAddedAndOrderedWithPrintf)
{
    StdoutCapture cap;
    // With no trailing newline, the printf output lands on the same line and in call order, so
    // both go to stdout in sequence.
    logd(5, "open", 10, "opening: ");
    printf("a ");
    printf("b ");
    logd(5, "open", 12, "done\n");
    std::string out = cap.finish();
    EXPECT_TRUE(std::regex_match(out, std::regex(std::string(R"(\[INFO\] )") + kTime +
                                                 R"( open:10:\t opening: a b \[INFO\] )" + kTime +
                                                 R"( open:12:\t done\n)")))
        << out;
}

TEST_F(Log, LongLineIsCutAndEndsTheLine)
{
    std::string big(5000, 'x');
    StdoutCapture cap;
    logd(5, "f", 1, "%s\n", big.c_str());
    logd(5, "f", 2, "next\n");
    std::string out = cap.finish();
    std::vector<std::string> l = lines_of(out);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].size() + 1, size_t(LOG_LINE_MAX - 1));  // 1023 bytes with '\n'
    // After the header's "\t " only x's remain, so the cut adds no marker.
    EXPECT_EQ(l[0].find_first_not_of('x', l[0].find("\t ") + 2), std::string::npos);
    EXPECT_NE(l[1].find("next"), std::string::npos);

    // A line that just fits (1023 bytes with its newline) is not cut.
    StdoutCapture cap2;
    // An empty message measures the header alone. For example, a 30-byte header gives a fill of
    // 1024 - 2 - 30 = 992, and 30 + 992 + 1 = 1023 bytes.
    logd(5, "f", 1, "%s", "");
    size_t header = cap2.finish().size();
    std::string fill(LOG_LINE_MAX - 2 - header, 'y');
    StdoutCapture cap3;
    logd(5, "f", 1, "%s\n", fill.c_str());
    std::string exact = cap3.finish();
    EXPECT_EQ(exact.size(), size_t(LOG_LINE_MAX - 1));
    EXPECT_EQ(exact.substr(header), fill + "\n");

    // A function name longer than the buffer: the header itself is cut.
    std::string longname(3000, 'n');
    StdoutCapture cap4;
    logd(5, longname.c_str(), 1, "msg\n");
    std::string cut = cap4.finish();
    EXPECT_EQ(cut.size(), size_t(LOG_LINE_MAX - 1));
    EXPECT_EQ(cut.back(), '\n');
}

TEST_F(Log, LogstrIsUnfilteredAndAddsNewline)
{
    // Threshold -1 would silence every logd call; logstr still prints. Its level is only shown in
    // the tag, even at -2.
    log_level = -1;
    StdoutCapture cap;
    logstr("tag", 7, "hello %s", "there");
    logstr("t", -2, "%s", std::string(3000, 'q').c_str());
    std::string out = cap.finish();
    std::vector<std::string> l = lines_of(out);
    ASSERT_EQ(l.size(), 2u) << out;
    // logstr's header has no milliseconds and no space before the message.
    EXPECT_TRUE(std::regex_match(l[0], std::regex(R"(\[\d\d:\d\d:\d\d tag/7\]hello there)")))
        << l[0];
    // Here 1023 characters come before the newline, one more than a cut logd line.
    EXPECT_EQ(l[1].size(), size_t(LOG_LINE_MAX - 1));  // 1023 chars, then '\n'
    EXPECT_EQ(out.back(), '\n');
}

TEST_F(Log, DumpHexTable)
{
    struct Case {
        std::vector<unsigned char> bytes;
        std::string lines;
    };
    std::vector<unsigned char> b17;
    // i*17 gives 00, 11, … FF for i = 0..15. For i = 16, 272 = 0x110 truncates to 0x10, which
    // starts a second row: 16 bytes per row.
    for (int i = 0; i < 17; ++i)
        b17.push_back((unsigned char)(i * 17));
    const Case cases[] = {
        {{}, ""},
        {{0x01, 0xAB, 0x10}, "01,AB,10\n"},
        {b17, "00,11,22,33,44,55,66,77,88,99,AA,BB,CC,DD,EE,FF\n10\n"},
        {std::vector<unsigned char>(32, 0xFF), "FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF\n"
                                               "FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF,FF\n"},
    };
    std::regex title(std::string(R"(\[INFO\] )") + kTime + R"( dump_hex:\d+:\t report: )");
    for (const Case& c : cases) {
        StdoutCapture cap;
        dump_hex("report", c.bytes.data(), int(c.bytes.size()));
        std::string out = cap.finish();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, title)) << out;
        EXPECT_EQ(m.position(0), 0);
        // The title has no newline of its own: the first row follows it directly. With no bytes
        // the output is the title alone.
        EXPECT_EQ(out.substr(size_t(m.length(0))), c.lines);
    }
    // Below INFO only the title is suppressed; the byte lines are written.
    log_level = 2;
    StdoutCapture cap;
    unsigned char two[] = {0xDE, 0xAD};
    dump_hex("quiet", two, 2);
    // A null pointer and a negative length print nothing, not even a row.
    dump_hex("none", nullptr, 5);
    dump_hex("neg", two, -1);
    EXPECT_EQ(cap.finish(), "DE,AD\n");
}

// Several threads log (and dump bytes) at once: every line comes out whole,
// with its header, exactly once; long lines come out cut but whole.
TEST_F(Log, ConcurrentLinesStayWhole)
{
    const int kThreads = 8, kLines = 400;
    // Threshold INFO: the workers' lines (ERROR, WARNING) and the dump_hex
    // titles, which stay open for their bytes, are written.
    log_level = 5;
    // Worker lines bind groups 2-5: line number, T, L and pad. A dump_hex title must carry its
    // 16-byte row on the same line, in group 6. Another thread's output between the title and its
    // bytes therefore fails the match.
    std::regex line_re(std::string(R"(\[(ERROR|WARNING)\] )") + kTime +
                       R"( worker:(\d+):\t T(\d+) L(-?\d+) ([a-z]*)|\[INFO\] )" + kTime +
                       R"( dump_hex:\d+:\t bytes: ((([0-9A-F]{2}),){15}[0-9A-F]{2}))");
    std::string out;
    {
        StdoutCapture cap;
        std::vector<std::thread> ts;
        // All threads spin until go is set, so their logging overlaps as much as possible.
        std::atomic<bool> go{false};
        for (int t = 0; t < kThreads; ++t)
            ts.emplace_back([t, &go] {
                while (!go)
                    std::this_thread::yield();
                unsigned char bytes[16];
                for (int i = 0; i < 16; ++i)
                    bytes[i] = (unsigned char)(t * 16 + i);
                for (int i = 0; i < kLines; ++i) {
                    // Payload length and letter depend on (t, i): checked below.
                    std::string pad(size_t((t * 131 + i * 17) % 300), char('a' + (t + i) % 26));
                    // 3 + (i & 1) alternates ERROR and WARNING, both within threshold 5.
                    logd(3 + (i & 1), "worker", t, "T%d L%d %s\n", t, i, pad.c_str());
                    if (i % 50 == 0)
                        dump_hex("bytes", bytes, 16);
                    // True at i = 0, 100, 200 and 300, giving 4 cut lines per thread, 32 in all. i
                    // % 50 gives 8 dumps per thread, 64 in all.
                    if (i % 100 == 0)
                        logd(3, "worker", t, "T%d L-1 %s\n", t, std::string(2000, 'z').c_str());
                }
            });
        go = true;
        for (auto& th : ts)
            th.join();
        out = cap.finish();
    }
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back(), '\n');
    std::map<std::pair<int, int>, int> seen;
    int cut_lines = 0, byte_lines = 0;
    for (const std::string& l : lines_of(out)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line_re))
            << "corrupt line: [" << l.substr(0, 200) << "]";
        // Group 3 matches only on worker lines; otherwise the line is a dump_hex title with its
        // row.
        if (m[3].matched) {
            int t = std::stoi(m[3]), i = std::stoi(m[4]);
            ASSERT_EQ(std::stoi(m[2]), t);
            if (i < 0) {  // the long line: cut to 1023 bytes with its newline
                EXPECT_EQ(l.size() + 1, size_t(LOG_LINE_MAX - 1));
                EXPECT_EQ(m[5].str().find_first_not_of('z'), std::string::npos);
                ++cut_lines;
                continue;
            }
            std::string pad(size_t((t * 131 + i * 17) % 300), char('a' + (t + i) % 26));
            ASSERT_EQ(m[5].str(), pad) << l;
            // Counting per (t, i) catches both lost and duplicated lines.
            ++seen[{t, i}];
        } else {
            // A title with its bytes: 16 bytes of one thread, t*16 .. t*16+15.
            const std::string row = m[6];
            int first = std::stoi(row.substr(0, 2), nullptr, 16);
            for (int k = 0; k < 16; ++k)
                ASSERT_EQ(std::stoi(row.substr(size_t(3 * k), 2), nullptr, 16), first + k) << l;
            ++byte_lines;
        }
    }
    EXPECT_EQ(seen.size(), size_t(kThreads * kLines));
    for (auto& kv : seen)
        EXPECT_EQ(kv.second, 1);
    // kLines / 100 = 4 and kLines / 50 = 8 per thread, as the loop produces.
    EXPECT_EQ(cut_lines, kThreads * (kLines / 100));
    EXPECT_EQ(byte_lines, kThreads * (kLines / 50));
}
