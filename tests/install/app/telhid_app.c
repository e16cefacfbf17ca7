/* A small application built against an installed libtelhid: waits for a
 * telephone, sends it a command, waits for a key press, stops. */
#define _POSIX_C_SOURCE 200809L

#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <telhid.h>

/* Set in on_event and read by wait_for in main, so they are atomic and both sides can use them
   without a lock. */
static atomic_int attached;
static atomic_int key_pressed;

static int on_event(void* user, const char* text, int length)
{
    (void)user;
    printf("event: %.*s", length, text);
    fflush(stdout);
    /* The match includes the quotes around the event name, so it has to appear in the event text
       as a quoted string. */
    if (strstr(text, "\"Phone attached\""))
        atomic_store(&attached, 1);
    if (strstr(text, "\"event\":\"电话按键\""))
        atomic_store(&key_pressed, 1);
    return 0;
}

/* Polls every 50 ms, 20 times per second, so seconds=20 gives at most 400 polls. It returns the
   flag's last value, which is nonzero only if the flag was set in time. */
static int wait_for(atomic_int* flag, int seconds)
{
    struct timespec step = {0, 50 * 1000 * 1000};
    for (int i = 0; i < seconds * 20 && !atomic_load(flag); ++i)
        nanosleep(&step, NULL);
    return atomic_load(flag);
}

int main(void)
{
    printf("library %s, headers %d.%d.%d\n", hid_server_version(), TELHID_VERSION_MAJOR,
           TELHID_VERSION_MINOR, TELHID_VERSION_PATCH);
    set_language(1);
    if (hid_server_start(on_event, NULL) != 0) {
        printf("start failed\n");
        return 1;
    }
    if (!wait_for(&attached, 20)) {
        printf("no telephone\n");
        hid_server_stop();
        return 1;
    }
    int r = hid_send_cmd("读取版本信息", NULL, -1);
    /* A positive result counts as success, so the text for code 0 is shown. Zero or a negative
       code gets its own text. */
    printf("command: %d %s\n", r, get_error_string(r > 0 ? 0 : r));
    int key = wait_for(&key_pressed, 30);
    hid_server_stop();
    printf(key ? "done\n" : "no key\n");
    return key ? 0 : 1;
}
