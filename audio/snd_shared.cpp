/*
 * Holds the service's shared playback and recording state and sends progress and error reports, as
 * JSON text, to the connection with the highest accept sequence number among those attached since
 * its last detach. Connections register through snd_attach_client and snd_detach_client under
 * m_report_lock, which also guards each report write so the descriptor cannot be closed during a
 * send. sendTimerInfo turns a start time into elapsed seconds and keeps the last value per side in
 * nTimer. It writes each changed value to standard output and to the attached connection, and
 * snd_reported_time reads the value back for the status reply.
 */
#include "snd_shared.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

char play_FileName[SND_FILENAME_SIZE];
char play_DeviceName[SND_DEVICE_SIZE];
char record_FileName[SND_FILENAME_SIZE];
char record_DeviceName[SND_DEVICE_SIZE];
std::atomic<int> play_BackRepeat{1};
// The last reported elapsed seconds, indexed by SND_REPORT_PLAY or SND_REPORT_RECORD.
std::atomic<int> nTimer[2]{};

namespace {

std::mutex m_report_lock;  // guards socket_id against close and reuse during a write
int socket_id = -1;
int m_clients = 0;  // open connections; guarded by m_report_lock

// A new attach takes over reporting only with a higher sequence number, so an attach handled out
// of order does not replace a newer connection.
unsigned long m_attached_seq = 0;  // accept sequence number of socket_id's connection

void SND_P_Report(const char* text, int len)
{
    std::lock_guard<std::mutex> lock(m_report_lock);
    if (socket_id >= 0 && len > 0)
        snd_send_text(socket_id, text, size_t(len), false);
}

}  // namespace

bool snd_send_text(int fd, const char* text, size_t len, bool may_block)
{
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; without may_block a full send buffer
    // ends the write with false instead of stalling while the report lock is held.
    const int flags = MSG_NOSIGNAL | (may_block ? 0 : MSG_DONTWAIT);
    size_t sent = 0;
    while (sent < len) {
        const ssize_t r = send(fd, text + sent, len - sent, flags);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        sent += size_t(r);
    }
    return true;
}

void snd_attach_client(int fd, unsigned long seq)
{
    std::lock_guard<std::mutex> lock(m_report_lock);
    ++m_clients;
    if (seq > m_attached_seq) {
        socket_id = fd;
        m_attached_seq = seq;
    }
}

void snd_detach_client(int fd)
{
    std::lock_guard<std::mutex> lock(m_report_lock);
    if (socket_id == fd)
        socket_id = -1;
    --m_clients;
    // Closing under the lock means no report can write to this descriptor number after it is
    // released for reuse.
    close(fd);
}

int snd_client_count()
{
    std::lock_guard<std::mutex> lock(m_report_lock);
    return m_clients;
}

int snd_reported_time(int isPlay)
{
    return nTimer[isPlay ? SND_REPORT_PLAY : SND_REPORT_RECORD].load();
}

int snd_report_socket()
{
    std::lock_guard<std::mutex> lock(m_report_lock);
    return socket_id;
}

int64_t snd_clock_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sendTimerInfo(int64_t nBegin, int nTT, int isPlay)
{
    // nTT 0 resets the remembered time and reports 0, and -1 is reported as given. Any other value
    // reports whole seconds since nBegin, and only when the count changes: nBegin 5000 ms and now
    // 7300 ms give 2, which is skipped if 2 was already sent.
    const bool boundary = nTT == 0 || nTT == -1;
    std::atomic<int>& last = nTimer[isPlay ? SND_REPORT_PLAY : SND_REPORT_RECORD];
    int t = nTT;
    if (nTT == 0) {
        last = 0;
    } else if (!boundary) {
        const int elapsed = int((snd_clock_ms() - nBegin) / 1000);
        if (last.exchange(elapsed) == elapsed)
            return;
        t = elapsed;
    }
    char text[96];
    const int len =
        snprintf(text, sizeof text, "{\"type\":%d,\"msg\":\"escaptime\",\"time\":%d}", isPlay, t);
    fputs(text, stdout);
    fflush(stdout);
    SND_P_Report(text, len);
    if (boundary)
        usleep(100);
}

void sendErrorInfo(int isPlay)
{
    char text[64];
    const int len = snprintf(text, sizeof text, "{\"type\":%d,\"error\":\"vexcard\"}", isPlay);
    SND_P_Report(text, len);
}
