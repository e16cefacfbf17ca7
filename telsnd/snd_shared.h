// State that the command readers hand to the playback and recording threads,
// and the writers of the reports those threads send to the client.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/mutex.h"

// The command locks: "playwave" waits for the old playback to end before it
// fills the name buffers and starts the new one, and two connections must
// not interleave those steps; likewise "recordwave". "status" takes both,
// the playback's first.
extern CMutex m_play_cmd_lock;
extern CMutex m_record_cmd_lock TELHID_TSA_ACQUIRED_AFTER(m_play_cmd_lock);

// Name buffers filled by "playwave" / "recordwave", under the command lock of
// each kind; the threads work on their own copies.
inline constexpr int SND_FILENAME_SIZE = 256;
inline constexpr int SND_DEVICE_SIZE = 64;
extern char play_FileName[SND_FILENAME_SIZE] TELHID_TSA_GUARDED_BY(m_play_cmd_lock);
extern char play_DeviceName[SND_DEVICE_SIZE] TELHID_TSA_GUARDED_BY(m_play_cmd_lock);
extern char record_FileName[SND_FILENAME_SIZE] TELHID_TSA_GUARDED_BY(m_record_cmd_lock);
extern char record_DeviceName[SND_DEVICE_SIZE] TELHID_TSA_GUARDED_BY(m_record_cmd_lock);

// 1 = play the file again each time it ends. Read by the playback loops.
extern std::atomic<int> play_BackRepeat;

// Report types.
inline constexpr int SND_REPORT_RECORD = 0;
inline constexpr int SND_REPORT_PLAY = 1;

// Last elapsed-seconds value reported, by report type: a playback and a
// recording running together each report once a second. A pass start resets
// it, so nothing of an earlier pass decides what the next one reports.
extern std::atomic<int> nTimer[2];

namespace telsnd {

// Milliseconds on the monotonic clock: the start of a pass that
// sendTimerInfo counts from. The wall clock can step while a file plays.
int64_t clock_ms();

}  // namespace telsnd

// Progress report "{"type":..,"msg":"escaptime","time":..}" to the client.
// nTT 0 (pass start) and -1 (end) are always sent; any other value sends the
// whole seconds since nBegin (from clock_ms) when they differ from the last value reported
// for this type since its pass started.
// Thread-safe; never blocks on a slow client (a report that does not fit the
// socket buffer is dropped).
void sendTimerInfo(int64_t nBegin, int nTT, int isPlay);

// Error report "{"type":..,"error":"vexcard"}": a playback (1) or recording
// (0) could not start. Thread-safe.
void sendErrorInfo(int isPlay);

namespace telsnd {

// Where the reports of a playback (isPlay 1) or recording (0) go: to the
// connection that started it while that one is open; otherwise to the
// connection accepted last among the open ones that may control the service
// (those that sent a command other than a query, or nothing yet), so that an
// application reconnecting after a restart still receives them. Connections
// that only queried (status, device lists, volume) take no reports.
//
// A reader attaches its descriptor with the connection's accept sequence
// number when it starts and detaches it when it ends; detach_client also
// closes fd, under the same lock as the report writes, so a report never
// reaches a descriptor number reused later.
void attach_client(int fd, unsigned long seq);
void detach_client(int fd);

// The connection fd sent a command: a query (status, device list, volume)
// or another one.
void client_command(int fd, bool query);

// The connection fd starts a playback or recording: it takes that
// operation's reports from now on (-1: no connection, the fallback takes them).
void claim_reports(int fd, int isPlay);

// Ends every connection (the service stops): the peers see the end after
// the reports sent so far, and the readers find it and close their sockets.
void end_clients();

// Connections open now (readers running).
int client_count();

// Seconds of the last progress report of a playback (1) or recording (0):
// 0 after a pass start.
int reported_time(int isPlay);

// Descriptor the reports of a playback or recording go to now, -1 when none.
int report_socket(int isPlay);

// Writes all of text to a socket without raising SIGPIPE; false on failure.
bool send_text(int fd, const char* text, size_t len, bool may_block);

}  // namespace telsnd
