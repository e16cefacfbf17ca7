// The check that fails a test on an unexpected error line.
#include "error_lines.h"

#include <gtest/gtest.h>

namespace {

// Checks that unexpected_lines returns, in input order, the lines that carry an error marker and
// contain no allowed text. The plain line with ERROR in its words is not reported, and neither is
// the FAULT line. Adding texts to the allowed list drops every line that contains one of them.
TEST(ErrorLines, OnlyUndeclaredErrorLinesAreReported)
{
    // The last line has no line feed, and the expectation shows that it is still read and
    // reported.
    const std::string text =
        "[INFO] 10:00:00.000 f:1:\t fine\n"
        "[ERROR] 10:00:00.001 write:64:\t hid write failed\n"
        "[FAULT] 10:00:00.002 query_dev_info:53:\t m_prot:default, evt=[{}]\n"
        "plain progress line mentioning ERROR in words\n"
        "[PANIC] 10:00:00.003 f:2:\t out of memory\n"
        "[ERROR] 10:00:00.004 read_proc:331:\t read failed (-1)";  // no line feed
    std::vector<std::string> allowed = testlog::library_routine_lines();
    EXPECT_EQ(testlog::unexpected_lines(text, testlog::library_error_markers(), allowed),
              (std::vector<std::string>{"[ERROR] 10:00:00.001 write:64:\t hid write failed",
                                        "[PANIC] 10:00:00.003 f:2:\t out of memory",
                                        "[ERROR] 10:00:00.004 read_proc:331:\t read failed (-1)"}));
    // Allowed texts match a part of a line: "read failed" covers "read failed (-1)", and the PANIC
    // line is left because nothing allowed appears in it.
    allowed.push_back("hid write failed");
    allowed.push_back("read failed");
    EXPECT_EQ(testlog::unexpected_lines(text, testlog::library_error_markers(), allowed),
              (std::vector<std::string>{"[PANIC] 10:00:00.003 f:2:\t out of memory"}));
}

}  // namespace
