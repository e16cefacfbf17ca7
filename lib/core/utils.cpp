// Text, clock and file helpers.
#include "core/log_control.h"
#include "core/utils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <libgen.h>
#include <unistd.h>

// Characters stripped by trim from both ends of a string.
static const char kSpace[] = " \n\r\t";

void trim(std::string& s)
{
    size_t b = s.find_first_not_of(kSpace);
    // An empty or all-whitespace string has no first non-space character and becomes empty.
    if (b == std::string::npos) {
        s.clear();
        return;
    }
    size_t e = s.find_last_not_of(kSpace);
    // e is at least b here, so the length is never negative: for "  ab \n", b = 2, e = 3, and the
    // result is "ab".
    s = s.substr(b, e - b + 1);
}

int get_key_value(char* line, std::string& key, std::string& value)
{
    if (!line)
        return 0;
    // Only the first '=' splits: "a = b=c" gives key "a" and value "b=c".
    const char* eq = std::strchr(line, '=');
    if (!eq)
        return 0;
    // Same result as cutting the line at '=' and putting it back, without
    // ever writing to the caller's line.
    key.assign(line, static_cast<size_t>(eq - line));
    value.assign(eq + 1);
    trim(key);
    trim(value);
    return 0;
}

int string_split(const std::string& text, std::vector<std::string>& out, char sep)
{
    if (text.empty())
        return 0;
    size_t start = 0;
    // Empty pieces are kept: "a,,b" split at ',' gives "a", "", "b", and "a," gives "a" and "".
    for (size_t pos; (pos = text.find(sep, start)) != std::string::npos; start = pos + 1)
        out.push_back(text.substr(start, pos - start));
    out.push_back(text.substr(start));
    // Counts pieces appended earlier to out as well, not only those from this call.
    return static_cast<int>(out.size());
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

long atox(const char* s, int stride)
{
    if (!s)
        return 0;
    if (stride < 1)
        stride = 1;
    long v = 0;
    // With at most 8 digits the value fits in 32 bits: "1f" gives 31.
    for (int n = 0; n < 8; ++n) {
        int d = hex_value(*s);  // also stops at the terminating zero
        if (d < 0)
            break;
        v = (v << 4) | d;
        // Step to the next character to read, checking every byte passed
        // over so that the terminating zero is never stepped past.
        for (int k = 1; k < stride; ++k)
            if (s[k] == '\0')
                return v;
        s += stride;
    }
    return v;
}

uint64_t GetTickCount()
{
    struct timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

std::string readfile(const char* path)
{
    if (!path)
        return std::string();
    FILE* f = fopen(path, "rb");
    if (!f)
        return std::string();
    long size = 0;
    // ftell reports -1 on failure, which is then read as an empty file.
    if (fseek(f, 0, SEEK_END) == 0)
        size = ftell(f);
    if (size < 0)
        size = 0;
    rewind(f);
    std::string s(static_cast<size_t>(size) + 1, '\0');
    // If fewer bytes arrive than the size reported, the string keeps length size + 1, with zeros
    // after the data read.
    size_t got = size > 0 ? fread(&s[0], 1, static_cast<size_t>(size), f) : 0;
    s[got] = '\0';
    fclose(f);
    return s;
}

bool read_file_bytes(const char* path, size_t max, std::vector<uint8_t>& out)
{
    out.clear();
    int fd = path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0)
        return false;
    // The buffer is sized to max and read in place; a max of 0 gives true with an empty out.
    out.assign(max, 0);
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        // Errors other than EINTR end the read like end of file, and the bytes read so far are
        // kept.
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return true;
}

std::string get_proc_dir()
{
    std::vector<char> buf(1024);
    for (;;) {
        // readlink adds no terminator, so one byte is left free for it.
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
        if (n < 0)
            return ".";
        // A result that fills the free space may have been cut off, so only a shorter one is
        // accepted.
        if (static_cast<size_t>(n) < buf.size() - 1) {
            buf[static_cast<size_t>(n)] = '\0';
            break;
        }
        buf.assign(buf.size() * 2, '\0');  // may have been cut: retry larger
    }
    return std::string(dirname(buf.data()));
}

std::string get_curr_dir()
{
    char buf[1024];
    if (!getcwd(buf, sizeof buf)) {
        log_progress(3, "getcwd() error");
        return std::string();
    }
    return std::string(buf);
}

namespace {
// Starts false on every thread until that thread calls mark_library_thread.
thread_local bool t_library_thread = false;
}

void mark_library_thread()
{
    t_library_thread = true;
}

bool on_library_thread()
{
    return t_library_thread;
}
