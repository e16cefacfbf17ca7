/*
 * Splitters that measure the first complete piece in a text buffer, and a reader that fills that
 * buffer from a descriptor until a splitter finds a piece or a deadline passes. next tries the
 * splitter before every poll, so pieces already held come out without touching fd, and bytes after
 * a returned piece stay in pending_ for the next call.
 */
#include "deadline_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace support {

size_t split_line(const std::string& pending)
{
    const size_t nl = pending.find('\n');
    return nl == std::string::npos ? 0 : nl + 1;
}

size_t split_json_object(const std::string& pending)
{
    // Only braces outside strings count, and a "}" at depth 0 is passed over; for x{"a":"}"} the
    // quoted brace is skipped and the result is 10, just past the last "}".
    int depth = 0;
    bool in_string = false, escape = false;
    for (size_t i = 0; i < pending.size(); ++i) {
        const char c = pending[i];
        if (in_string) {
            if (escape)
                escape = false;
            else if (c == '\\')
                escape = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && depth > 0 && --depth == 0) {
            return i + 1;
        }
    }
    return 0;
}

CDeadlineReader::result_t CDeadlineReader::next(int fd,
                                                std::chrono::steady_clock::time_point deadline,
                                                splitter_fn split, std::string& out)
{
    for (;;) {
        // The splitter runs again after every append, so a piece that arrived over several reads
        // is found as soon as its last byte is in.
        if (const size_t n = split(pending_)) {
            out = pending_.substr(0, n);
            pending_.erase(0, n);
            return result_t::piece;
        }
        if (fd < 0)
            return result_t::closed;
        // A deadline already passed still takes what has arrived: a zero
        // timeout is one look at the connection, not none.
        const auto left = std::max<std::chrono::milliseconds::rep>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now())
                   .count());
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return result_t::closed;
        // The deadline passed with no new bytes; a partial piece stays buffered for the next call.
        if (r == 0)
            return result_t::timeout;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes is the end of input.
        if (n <= 0)
            return result_t::closed;
        pending_.append(buf, size_t(n));
    }
}

}  // namespace support
