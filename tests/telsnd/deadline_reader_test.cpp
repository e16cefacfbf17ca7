// The client's reader: pieces come out whole and one by one, and a deadline
// already passed still takes what has arrived.
#include "deadline_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using support::CDeadlineReader;
using clock_type = std::chrono::steady_clock;

// Each test gets a fresh pipe. Tests write into fds_[1] with put and read fds_[0] through the one
// reader_, which keeps unfinished bytes from one next call to the next.
class DeadlineReader : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
    void TearDown() override
    {
        close(fds_[0]);
        // A test that closes the write end itself sets fds_[1] to -1, so it is not closed twice.
        if (fds_[1] >= 0)
            close(fds_[1]);
    }
    void put(const std::string& s)
    {
        ASSERT_EQ(write(fds_[1], s.data(), s.size()), ssize_t(s.size()));
    }

    int fds_[2] = {-1, -1};
    CDeadlineReader reader_;
    std::string out_;
};

TEST_F(DeadlineReader, ADeadlinePassedStillTakesWhatHasArrived)
{
    put(R"({"type":0,"msg":"escaptime","time":-1})");
    // The poll of a service loop: no waiting, yet the report is there.
    EXPECT_EQ(reader_.next(fds_[0], clock_type::now() - std::chrono::seconds(1),
                           support::split_json_object, out_),
              CDeadlineReader::result_t::piece);
    EXPECT_EQ(out_, R"({"type":0,"msg":"escaptime","time":-1})");
    // Nothing is left in the pipe and the write end is still open, so the result is timeout, not
    // closed.
    EXPECT_EQ(reader_.next(fds_[0], clock_type::now(), support::split_json_object, out_),
              CDeadlineReader::result_t::timeout);
}

TEST_F(DeadlineReader, PiecesSplitOverReadsOrSharingOneComeOutOneByOne)
{
    // The braces inside the string value do not end the first object, and the second object is cut
    // short so that it stays pending.
    put(R"({"a":"}{"}{"b")");
    const auto soon = [] { return clock_type::now() + std::chrono::milliseconds(50); };
    EXPECT_EQ(reader_.next(fds_[0], soon(), support::split_json_object, out_),
              CDeadlineReader::result_t::piece);
    EXPECT_EQ(out_, R"({"a":"}{"})");
    // Only the unfinished {"b" is buffered, so the reader waits out the 50 ms and gives timeout.
    EXPECT_EQ(reader_.next(fds_[0], soon(), support::split_json_object, out_),
              CDeadlineReader::result_t::timeout);
    put(":1}");
    close(fds_[1]);
    fds_[1] = -1;
    EXPECT_EQ(reader_.next(fds_[0], soon(), support::split_json_object, out_),
              CDeadlineReader::result_t::piece);
    EXPECT_EQ(out_, R"({"b":1})");
    // With the buffer empty and the writer closed, the reader reports closed rather than timeout.
    EXPECT_EQ(reader_.next(fds_[0], soon(), support::split_json_object, out_),
              CDeadlineReader::result_t::closed);
}

}  // namespace
