#include "snd_stop.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "snd_shared.h"
#include "snd_state.h"

namespace {

// The stop code ends a stalled card within about a second; this leaves room
// for the file to be finished on a slow disk, and is far below the service
// manager's patience.
constexpr auto STOP_WAIT = std::chrono::milliseconds(3000);
// Readers see their connection's end at once; one busy with a command
// gets this long to finish it.
constexpr auto READERS_WAIT = std::chrono::milliseconds(1000);

const char* signal_name(int signo)
{
    switch (signo) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

}  // namespace

sigset_t telsnd::stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

void telsnd::stop_service(int signo)
{
    // In the commands' own order; never given back (the process ends).
    m_play_cmd_lock.lock();
    m_record_cmd_lock.lock();
    Exit_Record_Wav();
    Exit_Play_Wav();
    // One wait for both: they end side by side.
    const auto until = std::chrono::steady_clock::now() + STOP_WAIT;
    const auto left_ms = [until] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        return left.count() > 0 ? int(left.count()) : 0;
    };
    if (!SNDWAV_WaitRecordIdle(left_ms()))
        fprintf(stderr, "recording did not end in time: abandoned\n");
    if (!SNDWAV_WaitPlayIdle(left_ms()))
        fprintf(stderr, "playback did not end in time: abandoned\n");
    telsnd::end_clients();
    const auto deadline = std::chrono::steady_clock::now() + READERS_WAIT;
    while (telsnd::client_count() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fprintf(stderr, "telsnd: stopped on %s\n", signal_name(signo));
    fflush(stdout);
    fflush(stderr);
    // Not exit(): a thread abandoned above may still run, and must not meet
    // the static objects being destroyed under it.
    _exit(0);
}
