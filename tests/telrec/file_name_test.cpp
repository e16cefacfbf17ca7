#include <gtest/gtest.h>

#include <string>

#include "service.h"

namespace {

// Numbers and serials come from the telephone: none may leave the
// recordings folder, hide a file or break the command that names it.
TEST(TelrecFileName, WhatTheTelephoneSentCannotLeaveItsPlace)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"88123456", "88123456"},
        {"+4930*12#", "+4930*12#"},
        {"", "unknown"},
        {"../../etc/passwd", "______etc_passwd"},
        {"..", "__"},
        {"a/b\\c", "a_b_c"},
        {"\"},{\"cmd\":\"x", "_____cmd___x"},
        {std::string("line\nfeed\0nul", 13), "line_feed_nul"},
        {"\xE7\x94\xB5", "___"},
        {std::string(100, '7'), std::string(40, '7')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(telrec::file_name_part(c.in, "unknown"), c.out) << c.in;
}

}  // namespace
