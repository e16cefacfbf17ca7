// What the service is doing, for the "status" command, and the last failure
// that kept a playback or recording from starting.
#pragma once

#include <cstddef>

namespace telsnd {

// A start of a playback (isPlay 1) or recording (0) failed: writes
// "<playback|recording>: <what> \"<name>\": <reason>" and a line end to
// standard error and keeps it as that operation's error in the status reply
// until the next good start of the same operation.
void note_failure(int isPlay, const char* what, const char* name, const char* reason);

// A playback or recording started well: its operation has no error now.
void clear_failure(int isPlay);

// Names of the current (or last) playback and recording, as the commands set
// them; read by the caller under the command locks.
struct status_names_t {
    const char* play_file;
    const char* play_device;
    const char* record_file;
    const char* record_device;
};

// The reply to "status", one JSON object:
//   {"cmd":"status","connections":N,"error":"...",
//    "play":{"device":"..","error":"..","file":"..","state":"idle|playing|paused|stopping","time":S},
//    "record":{"device":"..","error":"..","file":"..","state":"idle|recording|stopping","time":S}}
// Each side's error is that operation's (empty after a good start); the
// outer error is the later of the two. time: elapsed seconds of the running
// pass (0 when idle). Names and errors that would not fit `size` are left
// empty.
void status_reply(const status_names_t& names, char* out, size_t size);

}  // namespace telsnd
