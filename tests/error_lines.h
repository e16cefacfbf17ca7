// Tests fail on error lines they did not expect. The library logs to standard
// output; while a test runs, that output goes to a file. When the test ends
// the text is passed on to the real standard output (so it still shows in the
// test's log) and every line with an error level ("[ERROR]", "[FAULT]",
// "[PANIC]") fails the test unless it contains a text the test declared
// with expect_error(). A test that provokes an error on purpose declares it,
// so an error nobody expected cannot pass unseen.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testlog {

// The lines of `text` that contain one of `markers` and none of `expected`.
inline std::vector<std::string> unexpected_lines(const std::string& text,
                                                 const std::vector<std::string>& markers,
                                                 const std::vector<std::string>& expected)
{
    std::vector<std::string> out;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        bool marked = false, declared = false;
        for (const auto& m : markers)
            marked = marked || line.find(m) != std::string::npos;
        for (const auto& e : expected)
            declared = declared || line.find(e) != std::string::npos;
        if (marked && !declared)
            out.push_back(line);
    }
    return out;
}

inline const std::vector<std::string>& library_error_markers()
{
    static const std::vector<std::string> m = {"[ERROR] ", "[FAULT] ", "[PANIC] "};
    return m;
}

// Lines the library writes at those levels in normal operation, which are
// not failures: the announcement of an attached telephone (level 2) and the
// protocol registry's messages (level 3). Log readers rely on their levels.
inline const std::vector<std::string>& library_routine_lines()
{
    static const std::vector<std::string> r = {
        "query_dev_info:",  // "m_prot:%s, evt=[...]"
        "Protocol:[",       // registered, looked up but not there
        "Prot:[",           // destroyed at stop
    };
    return r;
}

// Takes standard output aside for one test (see the top of this file).
class ErrorLineCheck {
public:
    ErrorLineCheck()
    {
        fflush(stdout);
        char name[] = "/tmp/telhid-test-log-XXXXXX";
        file_ = mkstemp(name);
        if (file_ < 0)
            return;
        unlink(name);
        saved_ = dup(1);
        dup2(file_, 1);
    }
    ~ErrorLineCheck() { finish(); }
    ErrorLineCheck(const ErrorLineCheck&) = delete;
    ErrorLineCheck& operator=(const ErrorLineCheck&) = delete;

    // Error lines that contain `substring` belong to the test.
    void expect_error(const std::string& substring) { expected_.push_back(substring); }

    // Puts standard output back, passes the text on and checks it. Call it
    // once the library's threads that may log have ended.
    void finish()
    {
        if (saved_ < 0)
            return;
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
        std::string text;
        char buf[65536];
        off_t off = 0;
        for (ssize_t n; (n = pread(file_, buf, sizeof buf, off)) > 0; off += n)
            text.append(buf, size_t(n));
        close(file_);
        file_ = -1;
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = write(1, text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += size_t(n);
        }
        std::vector<std::string> allowed = library_routine_lines();
        allowed.insert(allowed.end(), expected_.begin(), expected_.end());
        for (const auto& line : unexpected_lines(text, library_error_markers(), allowed))
            ADD_FAILURE() << "unexpected error line: " << line
                          << "\n(a test that causes it on purpose says so with expect_error)";
    }

private:
    int saved_ = -1;
    int file_ = -1;
    std::vector<std::string> expected_;
};

}  // namespace testlog
