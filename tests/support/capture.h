// Standard output taken aside while a test looks at it. The library writes
// its log and progress lines to fd 1; a capture sends fd 1 to a temporary
// file, so a test can read what was printed so far, wait for a line, and at
// the end put fd 1 back. What was taken is then passed on to the output it
// replaced: the test's log still shows it, and an enclosing capture (the
// error-line check of every fixture) still sees it.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace support {

class StdoutCapture {
public:
    StdoutCapture()
    {
        fflush(stdout);
        char name[] = "/tmp/telhid-stdout-XXXXXX";
        file_ = mkstemp(name);
        if (file_ < 0)
            return;  // nothing taken: text() stays empty
        unlink(name);
        saved_ = dup(1);
        dup2(file_, 1);
    }
    ~StdoutCapture() { finish(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything written to fd 1 since the capture began.
    std::string text() const
    {
        if (file_ < 0)
            return text_;
        fflush(stdout);
        std::string out;
        char buf[65536];
        off_t off = 0;
        for (ssize_t n; (n = pread(file_, buf, sizeof buf, off)) > 0; off += n)
            out.append(buf, size_t(n));
        return out;
    }

    // Waits until the output contains `what`; false after the timeout.
    bool wait_for(const std::string& what, std::chrono::milliseconds timeout) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            if (text().find(what) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // Puts fd 1 back, passes the text on and returns it; later calls return
    // the same text. Call it once the threads that print have ended.
    std::string finish()
    {
        if (file_ < 0)
            return text_;
        text_ = text();
        dup2(saved_, 1);
        close(saved_);
        close(file_);
        saved_ = file_ = -1;
        for (size_t done = 0; done < text_.size();) {
            const ssize_t n = write(1, text_.data() + done, text_.size() - done);
            if (n <= 0)
                break;
            done += size_t(n);
        }
        return text_;
    }

private:
    int saved_ = -1;
    int file_ = -1;
    std::string text_;
};

}  // namespace support
