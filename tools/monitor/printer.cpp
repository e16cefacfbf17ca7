/*
 * Writes events and result lines to one descriptor, serialised by a mutex because the TCP reader
 * thread and event callbacks write alongside the main loop. After the first failed write, the
 * printer is marked broken and drops all later output; the monitor loop checks this flag to stop.
 */
#include "printer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "event_format.h"

namespace {

// Local time as HH:MM:SS.mmm followed by two spaces, for example "09:05:07.042  ".
std::string clock_text()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld  ", t.tm_hour, t.tm_min, t.tm_sec,
                  ts.tv_nsec / 1000000);
    return buf;
}

}  // namespace

void CPrinter::event(std::string_view text)
{
    if (pretty_) {
        write_all(clock_text() + pretty_event(text) + "\n");
        return;
    }
    // In JSON mode each event ends with exactly one newline; lines read from TCP already carry
    // one.
    if (text.empty() || text.back() != '\n')
        write_all(std::string(text) + "\n");
    else
        write_all(text);
}

void CPrinter::line(std::string_view text)
{
    write_all(text);
}

void CPrinter::write_all(std::string_view text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Short writes are continued from where they stopped, and EINTR is retried. A zero or failed
    // write sets broken_, which ends this loop and every later one.
    while (!text.empty() && !broken_.load()) {
        ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            broken_ = true;
            break;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}
