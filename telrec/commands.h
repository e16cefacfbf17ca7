// The command line's commands on the call log and the service: telrec list,
// show, play, export, delete and status.
#pragma once

#include "options.h"

namespace telrec {

// Each prints to standard output (errors to standard error) and returns the
// exit code.
int list_calls(const COptions& o);
int show_call(const COptions& o);
// Plays the call's recording through a telsnd of its own, on o.play_device
// or telsnd's "default"; SIGINT or SIGTERM stop the playback.
int play_call(const COptions& o);
// All calls, or those of o.filter, as CSV (RFC 4180, with a header line).
int export_calls(const COptions& o);
// The call's row and its recording; refused for a call in progress.
int delete_call(const COptions& o);
int show_status(const COptions& o);

}  // namespace telrec
