// Leveled logging: one whole line per write, whatever the threads.
#include "core/log.h"

#include <cstdio>

#include "core/log_control.h"
#include <ctime>

const char* const stag[9] = {"unkown", "PANIC", "FAULT", "ERROR", "WARNING",
                             "INFO",   "TRACE", "LOG",   "DEBUG"};

namespace {

// One line to the application's handler or to the stdout stream (a single
// fwrite and a flush under the stream's lock, so the line stays whole and
// ordered with printf output).
void put_line(int level, const char* buf, size_t len)
{
    log_emit(level, buf, len, stdout);
}

// Length of the text in a LOG_LINE_MAX buffer after appending a formatted
// part that would have taken `want` more bytes at offset `used`. Marks the
// line cut when it did not fit.
size_t fitted(size_t used, int want, bool& cut)
{
    if (want < 0)
        want = 0;
    size_t total = used + static_cast<size_t>(want);
    if (total > LOG_LINE_MAX - 1) {
        cut = true;
        return LOG_LINE_MAX - 1;
    }
    return total;
}

// Reads the wall clock into `now` and gives its local time: the seconds and
// the milliseconds of a line come from one reading (the milliseconds of
// another clock made times jump back within each second).
struct tm local_time(struct timespec& now)
{
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm tm;
    if (!localtime_r(&now.tv_sec, &tm))
        tm = {};
    return tm;
}

// The header and the message of a logd line in `buf` (LOG_LINE_MAX bytes);
// gives the length. A line cut to fit ends in a newline.
size_t format_line(char* buf, int level, const char* func, int line, const char* fmt, va_list ap)
    __attribute__((format(printf, 5, 0)));
size_t format_line(char* buf, int level, const char* func, int line, const char* fmt, va_list ap)
{
    struct timespec ts = {};
    const struct tm tm = local_time(ts);
    const char* name = (level >= 0 && level <= 8) ? stag[level] : stag[0];
    bool cut = false;
    int h = snprintf(buf, LOG_LINE_MAX, "[%s] %02d:%02d:%02d.%03d %s:%d:\t ", name, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000), func ? func : "",
                     line);
    size_t len = fitted(0, h, cut);
    if (!cut && fmt)
        len = fitted(len, vsnprintf(buf + len, LOG_LINE_MAX - len, fmt, ap), cut);
    if (cut)
        buf[len - 1] = '\n';
    return len;
}

size_t format_line_of(char* buf, int level, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
size_t format_line_of(char* buf, int level, const char* func, int line, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const size_t len = format_line(buf, level, func, line, fmt, ap);
    va_end(ap);
    return len;
}

// One "XX,XX,...\n" line of at most 16 bytes appended at `buf + len`; gives
// the new length.
size_t hex_row(char* buf, size_t len, const unsigned char* p, int n)
{
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < n; ++i) {
        buf[len++] = digits[p[i] >> 4];
        buf[len++] = digits[p[i] & 0x0F];
        buf[len++] = ',';
    }
    buf[len - 1] = '\n';
    return len;
}

}  // namespace

void logd(int level, const char* func, int line, const char* fmt, ...)
{
    if (level > __atomic_load_n(&log_level, __ATOMIC_RELAXED))
        return;
    char buf[LOG_LINE_MAX];
    va_list ap;
    va_start(ap, fmt);
    const size_t len = format_line(buf, level, func, line, fmt, ap);
    va_end(ap);
    put_line(level, buf, len);
}

void logstr(const char* tag, int number, const char* fmt, ...)
{
    struct timespec ts = {};
    const struct tm tm = local_time(ts);
    char buf[LOG_LINE_MAX + 1];  // the line plus the newline that puts adds
    bool cut = false;
    int h = snprintf(buf, LOG_LINE_MAX, "[%02d:%02d:%02d %s/%d]", tm.tm_hour, tm.tm_min, tm.tm_sec,
                     tag ? tag : "", number);
    size_t len = fitted(0, h, cut);
    if (!cut && fmt) {
        va_list ap;
        va_start(ap, fmt);
        int m = vsnprintf(buf + len, LOG_LINE_MAX - len, fmt, ap);
        va_end(ap);
        len = fitted(len, m, cut);
    }
    buf[len++] = '\n';
    put_line(6, buf, len);
}

void dump_hex(const char* title, const void* data, int len)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (!p || !log_progress_wanted(5))
        len = 0;
    char buf[LOG_LINE_MAX];
    // The title stays open for the bytes: it goes out with the first byte
    // line in one write, so no other thread's line can fall between them.
    if (5 <= __atomic_load_n(&log_level, __ATOMIC_RELAXED)) {
        size_t used = format_line_of(buf, 5, "dump_hex", __LINE__, "%s: ", title ? title : "");
        if (len > 0 && used + 16 * 3 <= sizeof buf) {
            const int n = len < 16 ? len : 16;
            used = hex_row(buf, used, p, n);
            p += n;
            len -= n;
        }
        put_line(5, buf, used);
    }
    while (len > 0) {
        const int n = len < 16 ? len : 16;
        put_line(5, buf, hex_row(buf, 0, p, n));
        p += n;
        len -= n;
    }
}
