/* Preloaded into telsnd by the clock tests: from CLOCKSTEP_AT_MS milliseconds
 * after the process started on, the wall clock (time() and the realtime
 * clocks) reads CLOCKSTEP_BY_S seconds earlier, as after a backward step of
 * the system clock. The monotonic clock is left alone. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static struct timespec loaded;
static long at_ms, by_s;

static int raw_clock(clockid_t c, struct timespec* ts)
{
    return (int)syscall(SYS_clock_gettime, c, ts);
}

__attribute__((constructor)) static void clockstep_init(void)
{
    const char* at = getenv("CLOCKSTEP_AT_MS");
    const char* by = getenv("CLOCKSTEP_BY_S");
    at_ms = at ? atol(at) : 0;
    by_s = by ? atol(by) : 0;
    raw_clock(CLOCK_MONOTONIC, &loaded);
}

static long clockstep_shift(void)
{
    struct timespec now;
    raw_clock(CLOCK_MONOTONIC, &now);
    const long ms = (now.tv_sec - loaded.tv_sec) * 1000 + (now.tv_nsec - loaded.tv_nsec) / 1000000;
    return ms >= at_ms ? by_s : 0;
}

int clock_gettime(clockid_t c, struct timespec* ts)
{
    const int r = raw_clock(c, ts);
    if (r == 0 && (c == CLOCK_REALTIME || c == CLOCK_REALTIME_COARSE))
        ts->tv_sec -= clockstep_shift();
    return r;
}

time_t time(time_t* t)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (t)
        *t = ts.tv_sec;
    return ts.tv_sec;
}
