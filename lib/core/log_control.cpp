// The one place where the library's text leaves the process.
#include "core/log_control.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdarg>
#include <string>

#include "core/mutex.h"

namespace {

// Guards the handler pair, and serialises the handler's calls so that it
// sees whole lines in order and is never called after it was replaced.
// Constant-initialised, so that a program may set the handler before the
// library's own initialisation has run. The innermost lock of the library:
// any other may be held while a line is logged, and the handler must not
// call into the library.
constinit CMutex m_handler_mutex;
constinit log_handler_fn m_handler TELHID_TSA_GUARDED_BY(m_handler_mutex) = nullptr;
constinit void* m_handler_user TELHID_TSA_GUARDED_BY(m_handler_mutex) = nullptr;
constinit std::atomic<bool> m_has_handler{false};

// Set once the application chose a threshold: from then on the progress
// lines obey it as well.
constinit std::atomic<bool> m_threshold_set{false};

constinit thread_local bool t_in_handler = false;

}  // namespace

int log_level = 6;

int log_set_threshold(int level)
{
    m_threshold_set.store(true, std::memory_order_relaxed);
    return __atomic_exchange_n(&log_level, level, __ATOMIC_RELAXED);
}

void log_set_handler(log_handler_fn fn, void* user)
{
    CMutexLock lock(m_handler_mutex);
    m_handler = fn;
    m_handler_user = user;
    m_has_handler.store(fn != nullptr, std::memory_order_release);
}

void log_emit(int level, const char* text, size_t len, FILE* stream)
{
    if (len == 0 || t_in_handler)
        return;
    if (m_has_handler.load(std::memory_order_acquire)) {
        CMutexLock lock(m_handler_mutex);
        if (m_handler) {
            std::string line(text, len);  // the handler gets a terminated text
            t_in_handler = true;
            m_handler(m_handler_user, level, line.c_str());
            t_in_handler = false;
            return;
        }
    }
    flockfile(stream);
    fwrite(text, 1, len, stream);
    fflush(stream);
    funlockfile(stream);
}

bool log_progress_wanted(int level)
{
    return !m_threshold_set.load(std::memory_order_relaxed) ||
           level <= __atomic_load_n(&log_level, __ATOMIC_RELAXED);
}

void log_progress(int level, const char* fmt, ...)
{
    if (!log_progress_wanted(level))
        return;
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof small) {
        log_emit(level, small, static_cast<size_t>(n), stdout);
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    log_emit(level, big.data(), static_cast<size_t>(n), stdout);
}

void log_perror(const char* what)
{
    const int err = errno;
    std::string line = std::string(what ? what : "") + ": " + strerror(err) + "\n";
    if (!what || !*what)
        line.erase(0, 2);
    log_emit(3, line.data(), line.size(), stderr);
    errno = err;
}
