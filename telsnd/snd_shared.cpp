/*
 * Routes playback and recording reports to one client connection, using the list of open
 * connections that the readers attach, mark and detach. The playback and recording threads send
 * progress and error reports through SND_P_Report, which picks the descriptor under m_report_lock
 * and writes without blocking. sendTimerInfo also echoes each progress report to standard output
 * and keeps the last reported second of each type in nTimer.
 */
#include "snd_shared.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

CMutex m_play_cmd_lock;
CMutex m_record_cmd_lock;
char play_FileName[SND_FILENAME_SIZE];
char play_DeviceName[SND_DEVICE_SIZE];
char record_FileName[SND_FILENAME_SIZE];
char record_DeviceName[SND_DEVICE_SIZE];
std::atomic<int> play_BackRepeat{1};
std::atomic<int> nTimer[2]{};

namespace {

// One open connection, as the report routing sees it.
struct SNDClient_t {
    int fd;
    unsigned long seq;  // accept order
    bool queried;       // sent a query (status, device list, volume)
    bool controlled;    // sent any other command
};

// Guards the connection list and the report owners against close and
// reuse of a descriptor during a write. Taken under the command locks and
// the playback state lock; nothing is locked while it is held.
CMutex m_report_lock TELHID_TSA_ACQUIRED_AFTER(m_play_cmd_lock, m_record_cmd_lock);
std::vector<SNDClient_t> m_clients TELHID_TSA_GUARDED_BY(m_report_lock);
// By report type: the connection that started it.
int m_owner[2] TELHID_TSA_GUARDED_BY(m_report_lock) = {-1, -1};

// The descriptor reports of type isPlay go to.
int SND_P_ReportFd(int isPlay) TELHID_TSA_REQUIRES(m_report_lock)
{
    // An owner set by claim_reports wins. Otherwise the open connection with the highest accept
    // sequence wins, among those that sent a command other than a query or sent nothing yet. For
    // example, of seq 3 (queried only), 4 (controlled) and 5 (nothing yet), seq 5 is chosen.
    if (m_owner[isPlay] >= 0)
        return m_owner[isPlay];
    const SNDClient_t* to = nullptr;
    for (const auto& c : m_clients)
        if ((c.controlled || !c.queried) && (!to || c.seq > to->seq))
            to = &c;
    return to ? to->fd : -1;
}

void SND_P_Report(const char* text, int len, int isPlay)
{
    CMutexLock lock(m_report_lock);
    const int fd = SND_P_ReportFd(isPlay ? 1 : 0);
    // The send never blocks: a report that meets a full socket buffer is dropped, and the failure
    // is not acted on.
    if (fd >= 0 && len > 0)
        telsnd::send_text(fd, text, size_t(len), false);
}

}  // namespace

bool telsnd::send_text(int fd, const char* text, size_t len, bool may_block)
{
    const int flags = MSG_NOSIGNAL | (may_block ? 0 : MSG_DONTWAIT);
    size_t sent = 0;
    // The loop is needed because send may write only part of the text. EINTR retries, while any
    // other error, or a zero-byte send, ends with false; that includes EAGAIN from a full
    // non-blocking socket.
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

void telsnd::attach_client(int fd, unsigned long seq)
{
    CMutexLock lock(m_report_lock);
    m_clients.push_back({fd, seq, false, false});
}

void telsnd::detach_client(int fd)
{
    CMutexLock lock(m_report_lock);
    // The owners are cleared first, so later reports fall back to another connection instead of
    // going to a closed descriptor.
    for (int& owner : m_owner)
        if (owner == fd)
            owner = -1;
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        if (it->fd == fd) {
            m_clients.erase(it);
            break;
        }
    }
    close(fd);
}

void telsnd::end_clients()
{
    CMutexLock lock(m_report_lock);
    // shutdown is used, not close: the descriptors stay with their readers, which see the end and
    // detach them.
    for (const auto& c : m_clients)
        shutdown(c.fd, SHUT_RDWR);
}

void telsnd::client_command(int fd, bool query)
{
    CMutexLock lock(m_report_lock);
    for (auto& c : m_clients) {
        if (c.fd == fd) {
            (query ? c.queried : c.controlled) = true;
            return;
        }
    }
}

void telsnd::claim_reports(int fd, int isPlay)
{
    CMutexLock lock(m_report_lock);
    m_owner[isPlay ? 1 : 0] = fd;
}

int telsnd::client_count()
{
    CMutexLock lock(m_report_lock);
    return int(m_clients.size());
}

int telsnd::reported_time(int isPlay)
{
    return nTimer[isPlay ? SND_REPORT_PLAY : SND_REPORT_RECORD].load();
}

int telsnd::report_socket(int isPlay)
{
    CMutexLock lock(m_report_lock);
    return SND_P_ReportFd(isPlay ? 1 : 0);
}

int64_t telsnd::clock_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sendTimerInfo(int64_t nBegin, int nTT, int isPlay)
{
    // Example: with nBegin 10000 ms and the clock at 12700 ms, elapsed is 2. If nTimer already
    // holds 2, nothing is sent; otherwise 2 is stored and sent. nTT 0 stores 0 and sends 0, while
    // -1 sends -1 and leaves nTimer unchanged.
    const bool boundary = nTT == 0 || nTT == -1;
    std::atomic<int>& last = nTimer[isPlay ? SND_REPORT_PLAY : SND_REPORT_RECORD];
    int t = nTT;
    if (nTT == 0) {
        last = 0;
    } else if (!boundary) {
        const int elapsed = int((telsnd::clock_ms() - nBegin) / 1000);
        if (last.exchange(elapsed) == elapsed)
            return;
        t = elapsed;
    }
    char text[96];
    const int len =
        snprintf(text, sizeof text, "{\"type\":%d,\"msg\":\"escaptime\",\"time\":%d}", isPlay, t);
    fputs(text, stdout);
    fflush(stdout);
    SND_P_Report(text, len, isPlay);
    if (boundary)
        usleep(100);
}

void sendErrorInfo(int isPlay)
{
    char text[64];
    const int len = snprintf(text, sizeof text, "{\"type\":%d,\"error\":\"vexcard\"}", isPlay);
    SND_P_Report(text, len, isPlay);
}
