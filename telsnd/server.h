// The command server: TCP listener, one reader per connection, command
// splitting, recognition and field extraction.
#pragma once

#include <cstddef>

inline constexpr int SND_RECV_SIZE = 256;    // one read from a connection
inline constexpr int SND_ACCUM_SIZE = 1024;  // unconsumed text: 1023 characters at most
inline constexpr int SND_CMD_SIZE = 256;     // one command text: 255 characters at most
inline constexpr int SND_REPLY_SIZE = 2048;  // one reply
inline constexpr int SND_FIELD_SIZE = 24;    // playback, value and spk texts; setvolume's device

namespace telsnd {

// Received text is cut into commands at every "}" outside a JSON string (the
// "}" is not part of the command): a double quote opens or closes a string,
// and inside one a backslash escapes the next character. The unfinished rest
// waits for the next read. A zero byte ends nothing: one inside a command
// makes it invalid (dropped with a message on standard error at its "}"), one
// before a command's first other character is passed over. Text that grows
// past the limits is dropped with a message on standard error: a command of
// 256 characters or more, or more than 1023 characters without "}" (then
// everything up to and including the next "}" is dropped too, whether or not
// it seems to be inside a string, so that a stray quote costs one command).
struct reader_t {
    char acc[SND_ACCUM_SIZE];
    size_t len;
    bool skipping;   // inside an overlong text, until its "}"
    bool in_string;  // after an opening double quote
    bool escaped;    // after a backslash inside a string
    bool has_zero;   // the command holds a zero byte
};
using command_fn = void (*)(void* user, const char* command);
void reader_feed(reader_t* reader, const char* data, size_t n, command_fn fn, void* user);

// Commands, in the order in which they are searched for.
enum cmd_kind_t {
    SND_CMD_NONE,
    SND_CMD_GET_PLAY,
    SND_CMD_GET_RECORD,
    SND_CMD_GET_ALL,
    SND_CMD_PLAYWAVE,
    SND_CMD_SETVOLUME,
    SND_CMD_EXITPLAY,
    SND_CMD_PAUSEWAVE,
    SND_CMD_RESUMEWAVE,
    SND_CMD_RECORDWAVE,
    SND_CMD_EXITRECORD,
    SND_CMD_STATUS,
};
cmd_kind_t find_command(const char* sIn);

}  // namespace telsnd

// Copies the value of "key":"...", up to the next double quote, into out
// (size bytes, zero-filled first). 1 found, 0 absent (out empty), -1 when the
// value does not fit (message on standard error, out empty).
int get_cmd_field(const char* sIn, const char* key, char* out, size_t size);

// filename (256-byte buffer), device (64-byte buffer) and playback (repeat
// when its value contains "repeat"); 0, or -1 when a value is too long.
int get_cmdinfo_from_json(const char* sIn, char* sFilename, char* sDevice, int* nPlayBack);

// The setvolume fields: device (24-byte buffer), value (60 when absent), spk
// (0 when absent); 0, or -1 when a value is too long.
int get_volume_fields(const char* sIn, char* sDevice, int* value, int* spk);

// Carries out one command text that arrived on connection fd (-1: none);
// 1 when sOut (SND_REPLY_SIZE bytes) holds a reply to send back, 0 otherwise.
int ParseSocketData(const char* sIn, char* sOut, int fd = -1);

// Reader thread body for one accepted connection (owns fd and closes it);
// seq numbers the connections in the order they were accepted.
void ThreadSocketReadFunc(int fd, unsigned long seq);

namespace telsnd {

// Reads the port argument; -1 for text that is not a number or a number
// outside 1-65535.
int parse_port(const char* arg);

// Connections served at the same time; each costs a thread and a
// descriptor. The application holds one or two, so this leaves room for
// its restarts while it bounds what a runaway client can tie up.
inline constexpr int SND_MAX_CONNECTIONS = 32;

// Listens on 127.0.0.1:port and serves connections; returns only on a fatal
// error, with the process exit code. A stop signal (snd_stop.h) ends the
// process from here; main blocks those signals before any thread starts. Unless any_user is set, only
// connections of the service's own user (or root) are served.
int server_run(int port, bool any_user);

}  // namespace telsnd
