// The check that fails a test on an unexpected error line.
#include "support/error_lines.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrorLines, OnlyUndeclaredErrorLinesAreReported)
{
    // The FAULT line's value holds a line feed, so its "]" continuation has no marker and is
    // skipped. Its first part is a routine message. "ERROR" without brackets is no marker, and the
    // last line is checked even without a line feed.
    const std::string text =
        "[INFO] 10:00:00.000 f:1:\t fine\n"
        "[ERROR] 10:00:00.001 write:64:\t hid write failed\n"
        "[FAULT] 10:00:00.002 query_dev_info:53:\t m_prot:default, "
        "evt=[{\"dev\":3,\"event\":\"电话机插入 \",\"value\":\"0\"}\n"
        "]\n"
        "plain progress line mentioning ERROR in words\n"
        "[PANIC] 10:00:00.003 f:2:\t out of memory\n"
        "[ERROR] 10:00:00.004 read_proc:331:\t read failed (-1)";  // no line feed
    // With nothing declared, three lines are reported, each as the whole line without its line
    // feed.
    std::vector<std::string> allowed;
    EXPECT_EQ(testlog::unexpected_lines(text, testlog::library_error_markers(), allowed),
              (std::vector<std::string>{"[ERROR] 10:00:00.001 write:64:\t hid write failed",
                                        "[PANIC] 10:00:00.003 f:2:\t out of memory",
                                        "[ERROR] 10:00:00.004 read_proc:331:\t read failed (-1)"}));
    // Each declared substring clears the lines containing it, and only the PANIC line is left.
    allowed.push_back("hid write failed");
    allowed.push_back("read failed");
    EXPECT_EQ(testlog::unexpected_lines(text, testlog::library_error_markers(), allowed),
              (std::vector<std::string>{"[PANIC] 10:00:00.003 f:2:\t out of memory"}));
}

// Another thread's line after a line left open (the device open's progress
// list) is judged on its own message.
TEST(ErrorLines, ALineLeftOpenIsReadPieceByPiece)
{
    // The open line has no line feed, so the next header lands mid-line and `log_pieces` splits
    // there. A routine piece is ignored and the open piece has no marker. When an error piece
    // follows, the whole combined line is reported. Declaring "write failed" clears it.
    const std::string open = "[INFO] 10:00:00.000 open:155:\t open HID sss1629 [max:20:,0";
    const std::string routine = "[FAULT] 10:00:00.001 query_dev_info:43:\t m_prot:default, "
                                "evt=[{\"dev\":6,\"event\":\"电话机插入 \",\"value\":\"0\"}";
    const std::string error = "[ERROR] 10:00:00.002 write:64:\t hid write failed";
    const auto& markers = testlog::library_error_markers();
    EXPECT_TRUE(testlog::unexpected_lines(open + routine + "\n", markers, {}).empty());
    EXPECT_EQ(testlog::unexpected_lines(open + error + "\n", markers, {}),
              (std::vector<std::string>{open + error}));
    EXPECT_EQ(testlog::unexpected_lines(open + routine + error + "\n", markers, {}),
              (std::vector<std::string>{open + routine + error}));
    EXPECT_TRUE(testlog::unexpected_lines(open + routine + error + "\n", markers, {"write failed"})
                    .empty());
}

// The routine lines are whole messages: another message of the same
// function, or a routine message with more after it, is an error.
TEST(ErrorLines, RoutineEntriesMatchWholeMessagesOnly)
{
    // The "1" in place of a time stops the header regex from matching, so each case is a single
    // piece. `log_message` still cuts at ":\t ". The expected flags say extra text after a routine
    // message, or another message of the same function, is not routine.
    const struct {
        const char* line;
        bool routine;
    } cases[] = {
        {"[FAULT] 1 query_dev_info:53:\t m_prot:default, "
         "evt=[{\"dev\":12,\"event\":\"Phone attached\",\"value\":\"0\"}",
         true},
        {"[ERROR] 1 regist:145:\t Protocol:[default] retisted", true},
        {"[ERROR] 1 freeAll:156:\t Prot:[te_prot] destroy", true},
        {"[ERROR] 1 find:189:\t Protocol:[nothing] not found", true},
        {"[FAULT] 1 query_dev_info:60:\t no answer from the telephone", false},
        {"[ERROR] 1 regist:145:\t Protocol:[default] retisted twice", false},
        {"[FAULT] 1 query_dev_info:53:\t m_prot:default, "
         "evt=[{\"dev\":1,\"event\":\"电话按键\",\"value\":\"3\"}",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A line counts as routine exactly when nothing is reported for it.
        const auto left = testlog::unexpected_lines(c.line, testlog::library_error_markers(), {});
        EXPECT_EQ(left.empty(), c.routine);
    }
}

}  // namespace
