// Reading pieces (lines, JSON objects) from a descriptor with a deadline: the
// bytes that arrive are kept until a whole piece is there, so a piece split
// over several reads, or several pieces in one read, come out one by one.
#pragma once

#include <chrono>
#include <string>

namespace support {

// Length of the first complete piece at the start of `pending`, 0 when it is
// not complete yet.
using splitter_fn = size_t (*)(const std::string& pending);

// Up to and including the first line feed.
size_t split_line(const std::string& pending);

// Up to and including the "}" that closes the first JSON object (braces
// inside strings do not count). Bytes before the object's "{" belong to the
// piece; the caller trims them. telsnd writes its objects back to back with
// no separator, so this is how its messages are told apart.
size_t split_json_object(const std::string& pending);

class CDeadlineReader {
public:
    enum class result_t {
        piece,    // `out` holds the next piece, taken from the buffer
        timeout,  // nothing complete before the deadline
        closed,   // end of input or a read error; the caller closes fd
    };

    // Reads from fd (not owned; -1 when already closed) until `split` finds
    // a complete piece or the deadline passes. Pieces already buffered come
    // first, also after the end of input.
    result_t next(int fd, std::chrono::steady_clock::time_point deadline, splitter_fn split,
                  std::string& out);

    const std::string& pending() const { return pending_; }
    void clear() { pending_.clear(); }

private:
    std::string pending_;
};

}  // namespace support
