// Text, clock and file helpers: table-driven cases.
#include "core/utils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "support/capture.h"
#include "support/temp_dir.h"

using support::StdoutCapture;
using support::TempDir;

// Each case copies the input, trims it in place and compares. The vertical-tab case comes back
// unchanged, so the expected behaviour is that trimming stops at a character it does not strip,
// even when a space stands next to it.
TEST(Trim, Table)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // clang-format off
    const Case cases[] = {
        {" \tA B\r\n", "A B"}, {"", ""},         {" \n\r\t", ""},
        {"abc", "abc"},        {"  a", "a"},     {"a  ", "a"},
        {"\t\ta b\t", "a b"},  {"x", "x"},       {"\v a \v", "\v a \v"},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::string s = c.in;
        trim(s);
        EXPECT_EQ(s, c.out) << "input [" << c.in << "]";
    }
}

TEST(GetKeyValue, Table)
{
    struct Case {
        const char* line;
        const char* key;
        const char* value;
    };
    // clang-format off
    const Case cases[] = {
        {"ACTION=add", "ACTION", "add"},
        {"A = B = C", "A", "B = C"},
        {"=v", "", "v"},
        {"k=", "k", ""},
        {" HID_ID = 0003:000004D9:00002832\n", "HID_ID", "0003:000004D9:00002832"},
        {"no equals sign", "old-key", "old-value"},   // outputs unchanged
        {"", "old-key", "old-value"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // get_key_value takes a writable char pointer, so each line is copied with its terminating
        // zero into a buffer it may touch; the check below still requires the text to come back as
        // it went in.
        std::vector<char> line(c.line, c.line + std::strlen(c.line) + 1);
        std::string key = "old-key", value = "old-value";
        // The return is 0 in every case, including lines without '='; only the outputs show
        // whether a split happened. The split is at the first '=', and both sides are trimmed, so
        // "A = B = C" gives key "A" and value "B = C".
        EXPECT_EQ(get_key_value(line.data(), key, value), 0);
        EXPECT_EQ(key, c.key) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
        EXPECT_STREQ(line.data(), c.line) << "line must be unchanged";
    }
    // A null line must be accepted and must leave key and value as they were.
    std::string key = "k", value = "v";
    EXPECT_EQ(get_key_value(nullptr, key, value), 0);
    EXPECT_EQ(key, "k");
    EXPECT_EQ(value, "v");
}

// The output vector is appended to, not cleared, and the result is its total size. In the last
// case "x" plus "p" and "q" gives 3. Empty text adds nothing, not even one empty field, whereas
// ":" adds two empty ones.
TEST(StringSplit, Table)
{
    struct Case {
        std::string text;
        char sep;
        std::vector<std::string> before, after;
        int result;
    };
    // clang-format off
    const Case cases[] = {
        {"0003:000004D9:00002832", ':', {}, {"0003", "000004D9", "00002832"}, 3},
        {"a::b", ':', {}, {"a", "", "b"}, 3},
        {"abc", ':', {}, {"abc"}, 1},
        {"a:", ':', {}, {"a", ""}, 2},
        {":", ':', {}, {"", ""}, 2},
        {"", ':', {}, {}, 0},
        {"", ':', {"x"}, {"x"}, 0},                 // empty text: untouched, 0
        {"p,q", ',', {"x"}, {"x", "p", "q"}, 3},   // appended, counts old ones
    };
    // clang-format on
    for (const Case& c : cases) {
        std::vector<std::string> out = c.before;
        EXPECT_EQ(string_split(c.text, out, c.sep), c.result) << c.text;
        EXPECT_EQ(out, c.after) << c.text;
    }
}

TEST(Atox, Table)
{
    struct Case {
        const char* s;
        int stride;
        long v;
    };
    // clang-format off
    const Case cases[] = {
        {"000004D9", 1, 0x4D9},      {"1a2B", 1, 0x1A2B},
        {"123456789", 1, 0x12345678}, {"x12", 1, 0},
        {"1234", 2, 0x13},           {"", 1, 0},
        {"fFfFfFfF", 1, 0xFFFFFFFFL}, {"ffffffffff", 1, 0xFFFFFFFFL},
        {"12g4", 1, 0x12},           {"2832\n", 1, 0x2832},
        {"123", 2, 0x13},            {"12", 3, 0x1},
        {"1", 4, 0x1},               {"1x2y3z", 2, 0x123},
        {"AB", 0, 0xAB},             {"AB", -3, 0xAB},   // stride < 1 taken as 1
    };
    // clang-format on
    for (const Case& c : cases) {
        // Exactly sized heap copy: ASan reports any read past the zero.
        size_t n = std::strlen(c.s) + 1;
        // Each case is worked out from the text's hex digits. Parsing stops at the first non-hex
        // character, so "12g4" gives 0x12 and "x12" gives 0. It takes at most eight digits, so
        // "123456789" gives 0x12345678. A stride of n uses every n-th character: "1234" with
        // stride 2 reads '1' and '3', giving 0x13. "12" with stride 3 gives 0x1 without stepping
        // past the zero.
        std::unique_ptr<char[]> copy(new char[n]);
        std::memcpy(copy.get(), c.s, n);
        EXPECT_EQ(atox(copy.get(), c.stride), c.v) << c.s << " stride " << c.stride;
    }
    // A null text yields 0.
    EXPECT_EQ(atox(nullptr, 1), 0);
}

TEST(Atox, NeverReadsPastTheZeroAtAPageEnd)
{
    // The text ends exactly at the end of a readable page; the next page is
    // inaccessible, so any over-read faults, with or without a sanitizer.
    long page = sysconf(_SC_PAGESIZE);
    void* mem = nullptr;
    // Two page-aligned pages are allocated; the second is then made inaccessible, so a read past
    // the end of the first page faults.
    ASSERT_EQ(posix_memalign(&mem, page, 2 * page), 0);
    char* base = static_cast<char*>(mem);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    const char* texts[] = {"1", "12", "123", "1234567"};
    for (const char* t : texts) {
        size_t n = std::strlen(t) + 1;
        // The text is placed so that its zero is the last byte of the readable page. For "12", n
        // is 3, so the text starts three bytes before the boundary.
        char* s = base + page - n;
        std::memcpy(s, t, n);
        // Strides up to 9 exceed every text's length, so atox must notice the zero before jumping
        // past it.
        for (int stride = 1; stride <= 9; ++stride)
            (void)atox(s, stride);
    }
    // Read and write access is restored before free, since the allocator may write to the block.
    mprotect(base + page, page, PROT_READ | PROT_WRITE);
    free(mem);
}

TEST(GetTickCount, NeverDecreasesAndAdvances)
{
    uint64_t prev = GetTickCount();
    // This checks monotonicity over many back-to-back reads, where equal values are allowed.
    for (int i = 0; i < 100000; ++i) {
        uint64_t now = GetTickCount();
        ASSERT_GE(now, prev);
        prev = now;
    }
    uint64_t a = GetTickCount();
    usleep(50 * 1000);
    // After a 50 ms sleep, at least 49 must have elapsed, which implies millisecond units with up
    // to 1 ms of rounding.
    EXPECT_GE(GetTickCount() - a, 49u);
}

TEST(ReadFile, Table)
{
    TempDir dir;
    struct Case {
        std::string content;
    };
    const Case cases[] = {
        {"0123456789"}, {""}, {std::string("a\0b\0c", 5)}, {std::string(100000, 'z')}};
    for (const Case& c : cases) {
        std::string path = dir.path + "/f";
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        fwrite(c.content.data(), 1, c.content.size(), f);
        fclose(f);
        std::string got = readfile(path.c_str());
        // readfile returns the content plus one trailing '\0', so even an empty file gives a
        // one-character string.
        ASSERT_EQ(got.size(), c.content.size() + 1);
        EXPECT_EQ(got.back(), '\0');
        EXPECT_EQ(got.substr(0, c.content.size()), c.content);
    }
    // A missing file and a null path both give an empty string, not the one-character result of an
    // empty file.
    EXPECT_EQ(readfile((dir.path + "/missing").c_str()), "");
    EXPECT_EQ(readfile(nullptr), "");
}

// Read to the end, whatever size the system tells: a proc file says 0.
TEST(ReadFileBytes, ToTheEndAndAtMostMax)
{
    TempDir dir;
    const std::string path = dir.path + "/f";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite("0123456789", 1, 10, f);
    fclose(f);
    const struct {
        size_t max;
        std::string expected;
    } cases[] = {{100, "0123456789"}, {10, "0123456789"}, {4, "0123"}, {0, ""}};
    std::vector<uint8_t> out;
    for (const auto& c : cases) {
        // The cap is checked both above and below the file size; a max of 0 reads nothing but
        // still succeeds.
        ASSERT_TRUE(read_file_bytes(path.c_str(), c.max, out)) << c.max;
        EXPECT_EQ(std::string(out.begin(), out.end()), c.expected) << c.max;
    }
    ASSERT_TRUE(read_file_bytes("/proc/self/stat", 4096, out));
    EXPECT_GT(out.size(), 10u);
    EXPECT_FALSE(read_file_bytes((dir.path + "/missing").c_str(), 10, out));
    // A failed read leaves out empty, even though it held the /proc bytes before.
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(read_file_bytes(nullptr, 10, out));
}

TEST(Dirs, ProcDirHoldsThisProgram)
{
    std::string d = get_proc_dir();
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[0], '/');
    char exe[4096] = {};
    // readlink does not add a terminating zero; the zeroed buffer and the size minus one keep exe
    // terminated.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string e = exe;
    // get_proc_dir must equal the executable's path with its last component removed.
    EXPECT_EQ(e.substr(0, e.rfind('/')), d);
}

TEST(Dirs, CurrDirFollowsChdirAndReportsFailure)
{
    char old[4096];
    ASSERT_TRUE(getcwd(old, sizeof old));
    TempDir dir;
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    char real[4096];
    // The working directory is compared after realpath, since the temporary path may contain
    // symbolic links that getcwd resolves.
    ASSERT_TRUE(realpath(dir.path.c_str(), real));
    EXPECT_EQ(get_curr_dir(), real);

    // A removed working directory makes getcwd fail.
    std::string gone = dir.path + "/gone";
    // Removing the directory the process stands in makes getcwd fail on Linux.
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    StdoutCapture cap;
    std::string r = get_curr_dir();
    std::string out = cap.finish();
    // The old working directory is restored before the expectations, so the following checks run,
    // and TempDir is later cleaned up, from a directory that still exists.
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(r, "");
    // On failure, get_curr_dir returns an empty string and prints this text to stdout, with no
    // newline.
    EXPECT_EQ(out, "getcwd() error");
}
