// Times as the call log writes them, and the telephone's own time stamps.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace telrec {

using time_point = std::chrono::system_clock::time_point;

// "YYYY-MM-DD HH:MM:SS" in the local time zone.
std::string local_text(time_point t);
// "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_text(time_point t);
// The local time of a telephone's "M-D h:m" (caller identity, uploaded
// records), which has no year: the latest such time not after now plus a
// day (a telephone's clock may run a little ahead). nullopt when the text is
// not a valid month, day, hour and minute.
std::optional<time_point> phone_time(const std::string& text, time_point now);
// Midnight (local) at the start of "YYYY-MM-DD"; nullopt when malformed or
// outside 1970-2200 (the clock's nanoseconds end in 2262).
std::optional<time_point> local_date(const std::string& text);
// Midnight (local) at the end of "YYYY-MM-DD".
std::optional<time_point> local_date_after(const std::string& text);

}  // namespace telrec
