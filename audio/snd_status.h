// What the service is doing, for the "status" command, and the last failure
// that kept a playback or recording from starting.
#pragma once

#include <cstddef>

// Writes "<playback|recording>: <what> \"<name>\": <reason>" and a line end
// to standard error and keeps it as the last error of the status reply.
void snd_note_failure(int isPlay, const char* what, const char* name, const char* reason);

// Names of the current (or last) playback and recording, as the commands set
// them; read by the caller under the command locks.
struct snd_status_names_t {
    const char* play_file;
    const char* play_device;
    const char* record_file;
    const char* record_device;
};

// The reply to "status", one JSON object:
//   {"cmd":"status","connections":N,"error":"...",
//    "play":{"device":"..","file":"..","state":"idle|playing|paused|stopping","time":S},
//    "record":{"device":"..","file":"..","state":"idle|recording|stopping","time":S}}
// time: elapsed seconds of the running pass (0 when idle). Names that would
// not fit `size` are left empty.
void snd_status_reply(const snd_status_names_t& names, char* out, size_t size);
