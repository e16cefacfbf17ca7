// Tests fail on error lines they did not expect. The library logs to standard
// output; while a test runs, that output goes to a file. When the test ends
// the text is passed on to the real standard output (so it still shows in the
// test's log) and every line with an error level ("[ERROR]", "[FAULT]",
// "[PANIC]") fails the test unless it contains a text the test declared
// with expect_error(). A test that provokes an error on purpose declares it,
// so an error nobody expected cannot pass unseen.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/capture.h"

namespace testlog {

// Lines the library writes at error levels in normal operation, which are
// not failures: the announcement of an attached telephone (level 2) and the
// protocol registry's messages (level 3); log readers rely on their levels.
// One extended regular expression a line, each matching a whole message
// (what follows "function:line:\t "), never a prefix that could hide a new
// error. The file tests/support/routine_error_lines.txt is the one list: the
// real-stack guest (tests/kernel/guest.sh) reads it too.
inline const std::vector<std::regex>& library_routine_lines()
{
    static const std::vector<std::regex> r = [] {
        static const char text[] =
#include "routine_error_lines.inc"
            ;
        std::vector<std::regex> out;
        std::string all(text);
        size_t begin = 0;
        while (begin < all.size()) {
            size_t end = all.find('\n', begin);
            if (end == std::string::npos)
                end = all.size();
            if (end > begin)
                out.emplace_back(all.substr(begin, end - begin), std::regex::extended);
            begin = end + 1;
        }
        return out;
    }();
    return r;
}

// The message of a log line: what follows "function:line:\t ".
inline std::string log_message(const std::string& line)
{
    const size_t at = line.find(":\t ");
    return at == std::string::npos ? line : line.substr(at + 3);
}

// A line the library leaves open by design (the device open's progress
// list) can take another thread's whole line after it: a line is read as
// pieces, each from one log header to the next.
inline std::vector<std::string> log_pieces(const std::string& line)
{
    static const std::regex header(
        R"([[](unkown|PANIC|FAULT|ERROR|WARNING|INFO|TRACE|LOG|DEBUG)[]] [0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{3} )",
        std::regex::extended);
    std::vector<std::string> pieces;
    size_t from = 0;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), header);
         it != std::sregex_iterator(); ++it) {
        const size_t at = size_t(it->position(0));
        if (at > from)
            pieces.push_back(line.substr(from, at - from));
        from = at;
    }
    pieces.push_back(line.substr(from));
    return pieces;
}

// The lines of `text` with a piece that contains one of `markers`, none of
// `expected` and whose message is none of `routine`.
inline std::vector<std::string>
unexpected_lines(const std::string& text, const std::vector<std::string>& markers,
                 const std::vector<std::string>& expected,
                 const std::vector<std::regex>& routine = library_routine_lines())
{
    auto has_marker = [&](const std::string& piece) {
        for (const auto& m : markers)
            if (piece.find(m) != std::string::npos)
                return true;
        return false;
    };
    auto declared = [&](const std::string& piece) {
        for (const auto& e : expected)
            if (piece.find(e) != std::string::npos)
                return true;
        const std::string message = log_message(piece);
        for (const auto& re : routine)
            if (std::regex_match(message, re))
                return true;
        return false;
    };
    std::vector<std::string> out;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        if (!has_marker(line))
            continue;
        for (const std::string& piece : log_pieces(line)) {
            if (has_marker(piece) && !declared(piece)) {
                out.push_back(line);
                break;
            }
        }
    }
    return out;
}

inline const std::vector<std::string>& library_error_markers()
{
    static const std::vector<std::string> m = {"[ERROR] ", "[FAULT] ", "[PANIC] "};
    return m;
}

// Takes standard output aside for one test (see the top of this file).
class ErrorLineCheck {
public:
    ErrorLineCheck() = default;
    ~ErrorLineCheck() { finish(); }
    ErrorLineCheck(const ErrorLineCheck&) = delete;
    ErrorLineCheck& operator=(const ErrorLineCheck&) = delete;

    // Error lines that contain `substring` belong to the test.
    void expect_error(const std::string& substring) { expected_.push_back(substring); }

    // Puts standard output back, passes the text on and checks it. Call it
    // once the library's threads that may log have ended.
    void finish()
    {
        if (finished_)
            return;
        finished_ = true;
        const std::string text = capture_.finish();
        for (const auto& line : unexpected_lines(text, library_error_markers(), expected_))
            ADD_FAILURE() << "unexpected error line: " << line
                          << "\n(a test that causes it on purpose says so with expect_error)";
    }

private:
    support::StdoutCapture capture_;
    std::vector<std::string> expected_;
    bool finished_ = false;
};

}  // namespace testlog
