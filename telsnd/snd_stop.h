// Ending the service on a stop signal (the service manager's stop, Ctrl-C,
// a closed terminal): a recording under way must become a finished file, not
// one whose header still claims the provisional length.
#pragma once

#include <csignal>

#include "snd_shared.h"

namespace telsnd {

// SIGTERM, SIGINT and SIGHUP: blocked in every thread from the start and
// taken by the accept loop through a signalfd.
sigset_t stop_signals();

// Ends the running recording and playback as "exitrecord" and "exitplay" do
// (their reports go to the client as usual) and waits a few seconds at most
// for them to finish; then ends every connection and the process, with exit
// status 0 and one line on standard error naming the signal. The command
// locks stay held to the end, so no command still on its way starts anything.
[[noreturn]] void stop_service(int signo);

}  // namespace telsnd
