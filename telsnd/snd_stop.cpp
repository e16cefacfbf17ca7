#include "snd_stop.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "snd_shared.h"
#include "sndwav_play.h"

namespace {

// The stop code ends a stalled card within about a second; this leaves room
// for the file to be finished on a slow disk, and is far below the service
// manager's patience.
constexpr int STOP_WAIT_MS = 3000;
// Readers see their connection's end at once; one busy with a command
// gets this long to finish it.
constexpr auto READERS_WAIT = std::chrono::milliseconds(1000);

const char* SND_P_SignalName(int signo)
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
    const auto t0 = std::chrono::steady_clock::now();
    if (!SNDWAV_WaitRecordIdle(STOP_WAIT_MS))
        fprintf(stderr, "recording did not end in time: abandoned\n");
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    if (!SNDWAV_WaitPlayIdle(spent.count() < STOP_WAIT_MS ? int(STOP_WAIT_MS - spent.count()) : 0))
        fprintf(stderr, "playback did not end in time: abandoned\n");
    telsnd::end_clients();
    const auto deadline = std::chrono::steady_clock::now() + READERS_WAIT;
    while (telsnd::client_count() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fprintf(stderr, "telsnd: stopped on %s\n", SND_P_SignalName(signo));
    fflush(stdout);
    fflush(stderr);
    // Not exit(): a thread abandoned above may still run, and must not meet
    // the static objects being destroyed under it.
    _exit(0);
}
