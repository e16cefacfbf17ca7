// An application that ends without stopping the library while children it
// started live on: it attaches the virtual telephone on node file argv[1],
// starts a child by fork (no exec) and one by posix_spawn, writes their
// process ids to argv[1] + ".pids" and ends at once with _exit. Exit status
// 0, or 1 when the telephone did not attach.
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <telhid.h>
#include "vtel.h"

extern char** environ;

namespace {

std::atomic<bool> attached{false};

int on_event(void*, const char* text, int)
{
    if (strstr(text, "\"event\":\"Phone attached\""))
        attached = true;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::string node = argv[1];
    set_language(1);
    vtel::phone_cfg_t cfg;
    cfg.path = node;
    cfg.serial = "SHARED1";
    vtel::plug(cfg);
    if (hid_server_start(&on_event, nullptr) != 0)
        return 1;
    for (int i = 0; i < 100 && !attached; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!attached)
        return 1;

    // The forked child reports that it runs: its fork handlers have run by
    // then, as they would have long before an application ends.
    int ready[2];
    if (pipe(ready) != 0)
        return 1;
    pid_t forked = fork();
    if (forked == 0) {
        char one = 1;
        if (write(ready[1], &one, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    char got = 0;
    if (forked < 0 || read(ready[0], &got, 1) != 1)
        return 1;
    pid_t spawned = -1;
    char sleep_name[] = "sleep";
    char seconds[] = "60";
    char* args[] = {sleep_name, seconds, nullptr};
    if (posix_spawn(&spawned, "/bin/sleep", nullptr, nullptr, args, environ) != 0)
        spawned = -1;
    std::ofstream(node + ".pids") << forked << ' ' << spawned << '\n';
    std::fflush(nullptr);
    _exit(0);
}
