/*
 * Turns system-clock times into the log's local and UTC texts, and parses the telephone's
 * year-less stamps and plain dates back into times. The public functions share two helpers:
 * broken_down splits a time into calendar fields, and make_local builds a local time from fields,
 * refusing any date the calendar does not have. phone_time tries the current year first and then
 * earlier ones, stopping at the first candidate that is no later than a day after now.
 */
#include "clock_text.h"

#include <cstdio>
#include <ctime>

namespace telrec {

namespace {

// The reentrant gmtime_r and localtime_r fill the caller's tm rather than a shared static buffer.
std::tm broken_down(time_point t, bool utc)
{
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    if (utc)
        gmtime_r(&s, &tm);
    else
        localtime_r(&s, &tm);
    return tm;
}

std::optional<time_point> make_local(int year, int month, int day, int hour, int minute)
{
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // With tm_isdst at -1, mktime itself decides whether daylight saving time applies at that
    // local time.
    tm.tm_isdst = -1;
    const std::time_t s = mktime(&tm);
    // mktime moves 31 April to 1 May: such a date does not exist.
    if (s == std::time_t(-1) || tm.tm_mday != day || tm.tm_mon != month - 1)
        return std::nullopt;
    return std::chrono::system_clock::from_time_t(s);
}

}  // namespace

std::string local_text(time_point t)
{
    const std::tm tm = broken_down(t, false);
    char buf[40];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

std::string utc_text(time_point t)
{
    const std::tm tm = broken_down(t, true);
    char buf[40];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm));
}

std::optional<time_point> phone_time(const std::string& text, time_point now)
{
    int month = 0, day = 0, hour = 0, minute = 0, used = 0;
    // %n records how many characters were read and is not counted in sscanf's return of 4. Text
    // with anything after the minute, such as "3-14 9:05x", is therefore refused.
    if (std::sscanf(text.c_str(), "%d-%d %d:%d%n", &month, &day, &hour, &minute, &used) != 4 ||
        size_t(used) != text.size())
        return std::nullopt;
    const std::time_t s = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&s, &tm);
    const time_point limit = now + std::chrono::hours(24);
    // 29 February goes back to the last leap year.
    for (int year = tm.tm_year + 1900; year > tm.tm_year + 1900 - 8; --year) {
        // Example: on 10 January, "12-31 20:00" in the current year lies beyond now plus a day, so
        // the next pass returns 31 December of the year before.
        const std::optional<time_point> t = make_local(year, month, day, hour, minute);
        if (t && *t <= limit)
            return t;
        // A date that is invalid in every year, such as 4-31, fails at once. Only 2-29 keeps
        // looking back, since it exists only in leap years.
        if (!t && !(month == 2 && day == 29))
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<time_point> local_date(const std::string& text)
{
    int year = 0, month = 0, day = 0, used = 0;
    // %4d and %2d cap the width of each field, and the year range keeps the result inside what the
    // clock can hold.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3 ||
        size_t(used) != text.size() || year < 1970 || year > 2200)
        return std::nullopt;
    return make_local(year, month, day, 0, 0);
}

std::optional<time_point> local_date_after(const std::string& text)
{
    const std::optional<time_point> start = local_date(text);
    if (!start)
        return std::nullopt;
    // Noon of the next day, back to its midnight: right across a DST change.
    const std::time_t s = std::chrono::system_clock::to_time_t(*start + std::chrono::hours(36));
    std::tm tm{};
    localtime_r(&s, &tm);
    // Example: from 30 March 00:00, adding 36 h lands near noon on 31 March even when a clock
    // change shortens that day; make_local then gives 31 March 00:00.
    return make_local(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0, 0);
}

}  // namespace telrec
