// Where the library's output goes and how much of it: the application may
// hand every line to a function of its own instead of standard output, and
// may set a threshold that also covers the progress lines that are written
// without a level (byte dumps, device listing, command echo).
#pragma once

#include <cstddef>
#include <cstdio>

using log_handler_fn = void (*)(void* user, int level, const char* line);

// Current threshold: a line is written when its level is at most this value.
// 6 (TRACE) at load. Read with a relaxed atomic load, so it may be changed
// while other threads log.
extern int log_level;

// Sets the threshold for every line of the library (as log_level, and from
// then on the unleveled progress lines too). Returns the previous threshold.
int log_set_threshold(int level);

// Null restores standard output. Once this returns, the previous handler is
// not running and will not be called again.
void log_set_handler(log_handler_fn fn, void* user);

// Hands one write (normally one line; a progress fragment at most) to the
// application's handler, or writes it to `stream` as one fwrite and flush
// under the stream's lock. A write made by the handler itself (through a
// library call it must not make) is dropped rather than deadlocking.
void log_emit(int level, const char* text, size_t len, FILE* stream);

// Whether a progress text of `level` is to be written.
bool log_progress_wanted(int level);

// A progress text that is written whatever log_level is, unless the
// application set a threshold (log_set_threshold) below `level`. Goes to
// standard output when no handler is set.
void log_progress(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// perror's line ("what: error text\n") at ERROR, to standard error when no
// handler is set.
void log_perror(const char* what);
