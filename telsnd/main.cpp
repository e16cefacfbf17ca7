// telsnd [--allow-any-user] PORT: the audio service for the desktop
// application.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "server.h"
#include "snd_stop.h"

int main(int argc, char** argv)
{
    // Only for setups where another account's program must drive the
    // service: without it, connections of other users are refused.
    bool any_user = false;
    const char* port_arg = nullptr;
    int operands = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--allow-any-user") == 0) {
            any_user = true;
        } else {
            port_arg = argv[i];
            ++operands;
        }
    }
    const int port = operands == 1 ? telsnd::parse_port(port_arg) : -1;
    if (port < 0) {
        fprintf(stderr, "usage: %s [--allow-any-user] PORT\n", argc ? argv[0] : "telsnd");
        return 2;
    }
    if (any_user)
        fputs("telsnd: --allow-any-user: every local user may connect\n", stderr);
    // A peer or pipe that went away must fail the write, not end the service.
    signal(SIGPIPE, SIG_IGN);
    // A stop must finish the recording's file: the accept loop takes these
    // signals and winds the service down. Blocked before any thread starts,
    // so that every thread inherits the mask and none is interrupted.
    const sigset_t stop = telsnd::stop_signals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // Progress lines are read by people and tools while the service runs.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return telsnd::server_run(port, any_user);
}
