/*
 * call_logger: one line per thing a telephone does, in stable English
 * identifiers, with which telephone (serial number, sound card) it was.
 * Every hook change is answered with a state query, whose answer is logged
 * too. Standard output carries only these lines: the library's own log goes
 * to standard error, errors only.
 *
 *   cc call_logger.c -o call_logger $(pkg-config --cflags --libs telhid)
 *   ./call_logger [SECONDS]        (0 or nothing: until Ctrl-C)
 */
#define _POSIX_C_SOURCE 200809L
#include <telhid.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The library's lines: errors to standard error, the rest dropped. Set
 * before the library loads, so that not even its first lines reach
 * standard output. */
static void library_line(void* user, int level, const char* line)
{
    (void)user;
    if (level <= 3)
        fputs(line, stderr);
}

static void quiet_library(void)
{
    telhid_set_log_level(3);
    telhid_set_log_handler(library_line, NULL);
}
TELHID_BEFORE_LOAD(quiet_library);

/* The callback runs on the library's threads and must not call back into
 * it: it hands the work to the main thread through this pipe. */
static int g_work[2] = {-1, -1};

struct work {
    char what; /* 'q': send a state query, 'i': describe the telephone */
    int dev;
};

static void post(char what, int dev)
{
    struct work w = {what, dev};
    if (write(g_work[1], &w, sizeof w) != (ssize_t)sizeof w)
        fputs("call_logger: work queue full\n", stderr);
}

/* The value of "name":<number> in an event text, or -1. */
static int member_int(const char* text, const char* name)
{
    char key[32];
    snprintf(key, sizeof key, "\"%s\":", name);
    const char* p = strstr(text, key);
    return p ? atoi(p + strlen(key)) : -1;
}

static int on_event(void* user, const char* text, int length)
{
    (void)user;
    const int dev = member_int(text, "dev");
    printf("event %.*s", length, text); /* the text ends in a line feed */
    fflush(stdout);
    if (strstr(text, "\"event\":\"phone_attached\""))
        post('i', dev);
    else if (strstr(text, "\"event\":\"handset_up\"") ||
             strstr(text, "\"event\":\"handset_down\"") ||
             strstr(text, "\"event\":\"handsfree_on\"") ||
             strstr(text, "\"event\":\"handsfree_off\""))
        post('q', dev);
    return 0;
}

static volatile sig_atomic_t g_stop = 0;

static void on_signal(int sig)
{
    (void)sig;
    g_stop = 1;
}

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? atoi(argv[1]) : 0;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    if (pipe(g_work) != 0) {
        perror("pipe");
        return 1;
    }
    set_language(2); /* names as stable ASCII identifiers */
    int rc = hid_server_start(on_event, NULL);
    if (rc < 0) {
        fprintf(stderr, "call_logger: start: %s\n", get_error_string(rc));
        return 1;
    }
    const time_t end = seconds > 0 ? time(NULL) + seconds : 0;
    while (!g_stop && (!end || time(NULL) < end)) {
        struct pollfd pfd = {g_work[0], POLLIN, 0};
        if (poll(&pfd, 1, 200) <= 0)
            continue;
        struct work w;
        if (read(g_work[0], &w, sizeof w) != (ssize_t)sizeof w)
            continue;
        if (w.what == 'q') {
            rc = hid_send_cmd("state_query", NULL, w.dev);
            printf("sent state_query to %d: %s\n", w.dev, rc >= 0 ? "ok" : get_error_string(rc));
        } else {
            char info[2048];
            rc = telhid_get_device_info(w.dev, info, sizeof info);
            if (rc >= 0 && rc < (int)sizeof info)
                printf("phone %d is %s\n", w.dev, info);
            else
                printf("phone %d: no description (%d)\n", w.dev, rc);
        }
        fflush(stdout);
    }
    hid_server_stop();
    puts("done");
    return 0;
}
