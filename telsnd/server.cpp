/*
 * Runs the command server: server_run binds a non-blocking listener on the loopback address,
 * watches it together with a signalfd for the stop signals, and starts one detached thread per
 * accepted connection. Each thread runs ThreadSocketReadFunc, which passes received bytes to
 * reader_feed; that cuts them into commands at "}" outside JSON strings and calls
 * SND_P_HandleCommand for each. ParseSocketData compacts the text, find_command recognises it by
 * substring, and the get_* helpers pull quoted field values. The play, record and status paths
 * take m_play_cmd_lock and m_record_cmd_lock, so the shared file and device names change and are
 * read as a whole. A reply goes back only when ParseSocketData returns 1.
 */
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "command_json.h"
#include "snd_card.h"
#include "snd_peer.h"
#include "snd_shared.h"
#include "snd_status.h"
#include "snd_stop.h"
#include "snd_state.h"
#include "sndwav_play.h"

namespace {

// How long a new playwave waits for the previous playback to end before forcing the player idle.
constexpr int PLAY_IDLE_WAIT_MS = 2000;

// Waits for a connection on the (non-blocking) listening socket s or a stop
// signal on the signalfd sig; the stop does not return.
int SND_P_Accept(int s, int sig)
{
    // Only POLLIN is requested; poll reports POLLERR and POLLHUP on the listener without being
    // asked.
    pollfd fds[2] = {{s, POLLIN, 0}, {sig, POLLIN, 0}};
    // A timeout of -1 waits without limit; an interrupted poll is retried, and any other poll
    // error returns -1 with poll's errno.
    while (poll(fds, 2, -1) < 0)
        if (errno != EINTR)
            return -1;
    if (fds[1].revents & POLLIN) {
        signalfd_siginfo info;
        // A short read of the siginfo is ignored and the listener stays open.
        if (read(sig, &info, sizeof info) == ssize_t(sizeof info)) {
            close(s);  // no new clients while the service winds down
            telsnd::stop_service(int(info.ssi_signo));
        }
    }
    // When only the signal fd woke poll, EINTR makes server_run's loop treat this as a retry
    // rather than as an accept error.
    if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
        errno = EINTR;  // nothing to accept yet: poll again
        return -1;
    }
    // On the non-blocking listener a connection that vanished after poll fails with EAGAIN or
    // ECONNABORTED, which server_run retries. SOCK_CLOEXEC keeps client sockets out of the spawned
    // amixer.
    return accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
}

// Readers running; only the accept loop adds to it.
std::atomic<int> m_open_connections{0};

// atoi without its undefined overflow: out-of-range values saturate.
int SND_P_Atoi(const char* s)
{
    // Trailing text is ignored and text with no digits gives 0. For example, "5000000000" becomes
    // INT_MAX.
    const long v = strtol(s, nullptr, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v);
}

}  // namespace

namespace {

// The command in r is complete: hand it over unless it is to be dropped.
void SND_P_EndCommand(telsnd::reader_t* r, telsnd::command_fn fn, void* user)
{
    // The "}" is never stored, so len counts only the command body: 255 characters pass (255 <
    // 256) and leave room for the terminator in cmd.
    if (r->len >= SND_CMD_SIZE) {
        fprintf(stderr, "command of %zu characters dropped (at most %d)\n", r->len,
                SND_CMD_SIZE - 1);
    } else if (r->has_zero) {
        fprintf(stderr, "command holding a zero byte dropped\n");
    } else {
        // A copy is needed because acc is not terminated and is cleared by SND_P_Restart as soon
        // as this returns.
        char cmd[SND_CMD_SIZE];
        memcpy(cmd, r->acc, r->len);
        cmd[r->len] = '\0';
        // fn runs on the reader thread before any further byte of this read is looked at, so
        // commands are handled strictly in arrival order.
        fn(user, cmd);
    }
}

// Clears every flag, including skipping; the overflow path sets skipping again afterwards.
void SND_P_Restart(telsnd::reader_t* r)
{
    r->len = 0;
    r->skipping = r->in_string = r->escaped = r->has_zero = false;
}

bool SND_P_Blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Whether r holds nothing yet but what may come between commands.
bool SND_P_NothingYet(const telsnd::reader_t* r)
{
    // Only whitespace counts as "between commands"; a zero byte after any other character marks
    // the command.
    for (size_t i = 0; i < r->len; ++i)
        if (!SND_P_Blank(r->acc[i]))
            return false;
    return true;
}

}  // namespace

void telsnd::reader_feed(telsnd::reader_t* r, const char* data, size_t n, telsnd::command_fn fn,
                         void* user)
{
    // All parser state lives in r, so a command split across several recv calls resumes where the
    // last call stopped.
    for (size_t i = 0; i < n; ++i) {
        const char c = data[i];
        // While skipping, quotes and backslashes are not tracked: the first "}" ends the dropped
        // text.
        if (r->skipping) {
            if (c == '}')
                SND_P_Restart(r);
            continue;
        }
        // Inside a string a "}" does not end the command. For example, in {"a":"x\"}"} the
        // backslash keeps the string open across the escaped quote, the inner "}" is stored, and
        // only the last one ends the command.
        if (r->in_string) {
            if (r->escaped)
                r->escaped = false;
            else if (c == '\\')
                r->escaped = true;
            else if (c == '"')
                r->in_string = false;
        } else if (c == '"') {
            r->in_string = true;
        } else if (c == '}') {
            SND_P_EndCommand(r, fn, user);
            SND_P_Restart(r);
            continue;
        }
        // Quotes and string contents fall through to here and are stored like any other character.
        if (c == '\0') {
            // Between commands (a client that sends C strings with their
            // terminator) it means nothing; inside one it spoils it.
            if (!SND_P_NothingYet(r))
                r->has_zero = true;
        } else if (r->len < SND_ACCUM_SIZE - 1) {
            // acc may hold up to 1023 characters, far more than a command may have; the
            // 255-character command limit is applied only at the "}".
            r->acc[r->len++] = c;
        } else {
            // The 1024th stored character triggers this. skipping is set after SND_P_Restart
            // because Restart clears it.
            fprintf(stderr, "more than %d characters without \"}\" dropped\n", SND_ACCUM_SIZE - 1);
            SND_P_Restart(r);
            r->skipping = true;
        }
    }
}

// The first pattern found anywhere in the text wins, in list order. The patterns need the exact
// form "cmd":"name" with no spaces around the colon.
telsnd::cmd_kind_t telsnd::find_command(const char* sIn)
{
    static constexpr struct {
        const char* text;
        telsnd::cmd_kind_t kind;
        // clang-format off
    } m_cmd_list[] = {
        {"\"cmd\":\"get_snd_play\"", SND_CMD_GET_PLAY},   {"\"cmd\":\"get_snd_record\"", SND_CMD_GET_RECORD},
        {"\"cmd\":\"get_snd_all\"", SND_CMD_GET_ALL},     {"\"cmd\":\"playwave\"", SND_CMD_PLAYWAVE},
        {"\"cmd\":\"setvolume\"", SND_CMD_SETVOLUME},     {"\"cmd\":\"exitplay\"", SND_CMD_EXITPLAY},
        {"\"cmd\":\"pausewave\"", SND_CMD_PAUSEWAVE},     {"\"cmd\":\"resumewave\"", SND_CMD_RESUMEWAVE},
        {"\"cmd\":\"recordwave\"", SND_CMD_RECORDWAVE},   {"\"cmd\":\"exitrecord\"", SND_CMD_EXITRECORD},
        {"\"cmd\":\"status\"", SND_CMD_STATUS},
    };
    // clang-format on
    for (const auto& c : m_cmd_list)
        if (strstr(sIn, c.text))
            return c.kind;
    return SND_CMD_NONE;
}

int get_cmd_field(const char* sIn, const char* key, char* out, size_t size)
{
    // Zero-filling first means out is an empty, terminated string on each of the three results. A
    // successful copy is terminated by that same fill because len < size.
    memset(out, 0, size);
    const char* start = strstr(sIn, key);
    if (!start)
        return 0;
    start += strlen(key);
    // A value with no closing quote counts as absent (0), not as too long.
    const char* end = strchr(start, '"');
    if (!end)
        return 0;
    const size_t len = size_t(end - start);
    // For example, with size 24 a 23-character value is copied, while a 24-character value returns
    // -1.
    if (len >= size) {
        fprintf(stderr, "value of %s has %zu characters (at most %zu): command dropped\n", key, len,
                size - 1);
        return -1;
    }
    memcpy(out, start, len);
    return 1;
}

// A single overlong field drops the whole command. Absent fields leave empty strings. Any playback
// value containing "repeat" sets repeat, and "norepeat" does too.
int get_cmdinfo_from_json(const char* sIn, char* sFilename, char* sDevice, int* nPlayBack)
{
    char playback[SND_FIELD_SIZE];
    if (get_cmd_field(sIn, "\"filename\":\"", sFilename, SND_FILENAME_SIZE) < 0 ||
        get_cmd_field(sIn, "\"device\":\"", sDevice, SND_DEVICE_SIZE) < 0 ||
        get_cmd_field(sIn, "\"playback\":\"", playback, sizeof playback) < 0)
        return -1;
    *nPlayBack = strstr(playback, "repeat") ? 1 : 0;
    return 0;
}

int get_volume_fields(const char* sIn, char* sDevice, int* value, int* spk)
{
    char v[SND_FIELD_SIZE], s[SND_FIELD_SIZE];
    int has_value;
    // has_value is read only after all three calls succeed, so it is always set by then. An absent
    // value gives 60. An absent spk gives SND_P_Atoi("") = 0.
    if (get_cmd_field(sIn, "\"device\":\"", sDevice, SND_FIELD_SIZE) < 0 ||
        (has_value = get_cmd_field(sIn, "\"value\":\"", v, sizeof v)) < 0 ||
        get_cmd_field(sIn, "\"spk\":\"", s, sizeof s) < 0)
        return -1;
    *value = has_value ? SND_P_Atoi(v) : 60;
    *spk = SND_P_Atoi(s);
    return 0;
}

namespace {

void SND_P_PlayWave(const char* sIn, int fd)
{
    char file[SND_FILENAME_SIZE], device[SND_DEVICE_SIZE];
    int repeat = 0;
    // A command that is dropped must not stop what is playing.
    if (get_cmdinfo_from_json(sIn, file, device, &repeat) < 0)
        return;
    // The lock is held from stopping the old playback through starting the new one, so two
    // playwave commands cannot interleave. status takes the same lock, so it never sees
    // half-updated names.
    CMutexLock lock(m_play_cmd_lock);
    // The stop is requested first, then up to 2000 ms are allowed for the player to go idle; after
    // that it is forced idle so the new start can proceed.
    Exit_Play_Wav();
    if (!SNDWAV_WaitPlayIdle(PLAY_IDLE_WAIT_MS)) {
        fprintf(stderr, "playback did not end in time: abandoned\n");
        SNDWAV_ForcePlayIdle();
    }
    // The names are published even when one is empty, so status then shows what was asked for.
    memcpy(play_FileName, file, sizeof file);
    memcpy(play_DeviceName, device, sizeof device);
    play_BackRepeat = repeat;
    printf("play wav:%s, %s, %d\n", play_DeviceName, play_FileName, repeat);
    if (play_FileName[0] && play_DeviceName[0]) {
        Start_Play_Wav(fd, file, device, repeat);
    } else {
        puts("play wav param error");
        // note_failure is given 1 here and 0 on the record path.
        telsnd::note_failure(1, "not started", play_FileName, "file name or device missing");
    }
}

// 1 with the error report in sOut when a recording runs already.
int SND_P_RecordWave(const char* sIn, char* sOut, int fd)
{
    char file[SND_FILENAME_SIZE], device[SND_DEVICE_SIZE];
    int unused = 0;
    // The playback field is parsed and ignored here.
    if (get_cmdinfo_from_json(sIn, file, device, &unused) < 0)
        return 0;
    // Serialises record starts with each other and with status, which reads record_FileName and
    // record_DeviceName under this lock.
    CMutexLock lock(m_record_cmd_lock);
    printf("record wav:%s, %s", device, file);
    if (!file[0] || !device[0]) {
        puts("record wav param error");
        telsnd::note_failure(0, "not started", file, "file name or device missing");
        return 0;
    }
    // What "status" shows; a refused start must not show as the recording
    // that runs.
    if (Start_Record_Wav(fd, file, device)) {
        memcpy(record_FileName, file, sizeof file);
        memcpy(record_DeviceName, device, sizeof device);
        return 0;
    }
    // Returning 1 makes SND_P_HandleCommand send this report back on the connection.
    snprintf(sOut, SND_REPLY_SIZE, "{\"type\":%d,\"error\":\"vexcard\"}", SND_REPORT_RECORD);
    return 1;
}

// Both lists must fit one reply together with the frame around them.
constexpr char ALL_FORMAT[] = "{\"cmd\":\"%s\",\"data\":[%s,%s]}";
// The format without its three "%s" (27 - 6 = 21 characters) and "get_snd_all" (11 characters)
// leave (2048 - 21 - 11) / 2 = 1008 bytes per list. Two 1007-character lists plus 32 characters
// make 2046, which fits with the terminator.
constexpr size_t ALL_LIST_SIZE =
    (SND_REPLY_SIZE - (sizeof ALL_FORMAT - 1 - 6) - (sizeof "get_snd_all" - 1)) / 2;

}  // namespace

int ParseSocketData(const char* sIn, char* sOut, int fd)
{
    printf("%s\n", sIn);
    char compact[SND_CMD_SIZE];
    // A result of 1 switches to the compacted copy. A result of -1 drops the command with no
    // reply. Any other result keeps the text as received.
    switch (telsnd::command_to_compact(sIn, compact, sizeof compact)) {
    case 1: sIn = compact; break;
    case -1: return 0;
    default: break;
    }
    using enum telsnd::cmd_kind_t;
    const telsnd::cmd_kind_t kind = telsnd::find_command(sIn);
    // Only recognised commands on a real connection are reported. The flag is true for the list
    // queries, setvolume and status, and false for the play and record controls.
    if (fd >= 0 && kind != SND_CMD_NONE)
        telsnd::client_command(fd, kind == SND_CMD_GET_PLAY || kind == SND_CMD_GET_RECORD ||
                                       kind == SND_CMD_GET_ALL || kind == SND_CMD_SETVOLUME ||
                                       kind == SND_CMD_STATUS);
    switch (kind) {
    case SND_CMD_GET_PLAY: snd_device_list(1, sOut, SND_REPLY_SIZE); return 1;
    case SND_CMD_GET_RECORD: snd_device_list(0, sOut, SND_REPLY_SIZE); return 1;
    case SND_CMD_GET_ALL: {
        char record[ALL_LIST_SIZE] = {}, play[ALL_LIST_SIZE] = {};
        snd_device_list(0, record, sizeof record);
        snd_device_list(1, play, sizeof play);
        snprintf(sOut, SND_REPLY_SIZE, ALL_FORMAT, "get_snd_all", record, play);
        return 1;
    }
    // Play and record control commands return 0, so no reply is sent; a failure is recorded
    // through note_failure instead.
    case SND_CMD_PLAYWAVE: SND_P_PlayWave(sIn, fd); return 0;
    case SND_CMD_SETVOLUME: {
        char device[SND_FIELD_SIZE];
        int value, spk;
        // The volume is applied only when every field fits. An absent device still reaches
        // set_volume_mixer, which reports that it has no card.
        if (get_volume_fields(sIn, device, &value, &spk) == 0)
            set_volume_mixer(device, value, spk);
        return 0;
    }
    case SND_CMD_EXITPLAY: Exit_Play_Wav(); return 0;
    case SND_CMD_PAUSEWAVE: Pause_Play_Wav(); return 0;
    case SND_CMD_RESUMEWAVE: Resume_Play_Wav(); return 0;
    case SND_CMD_RECORDWAVE: return SND_P_RecordWave(sIn, sOut, fd);
    case SND_CMD_EXITRECORD: Exit_Record_Wav(); return 0;
    case SND_CMD_STATUS: {
        // Both locks are held so the reply shows a consistent snapshot of the play and record
        // names; the play lock is taken first.
        CMutexLock play(m_play_cmd_lock);
        CMutexLock record(m_record_cmd_lock);
        telsnd::status_reply({play_FileName, play_DeviceName, record_FileName, record_DeviceName},
                             sOut, SND_REPLY_SIZE);
        return 1;
    }
    case SND_CMD_NONE: break;
    }
    return 0;
}

namespace {

struct SNDConn_t {
    int fd;
};

void SND_P_HandleCommand(void* user, const char* command)
{
    const auto* conn = static_cast<const SNDConn_t*>(user);
    char reply[SND_REPLY_SIZE] = {};
    // reply is zeroed so that strlen is defined even if a branch wrote nothing.
    if (ParseSocketData(command, reply, conn->fd) > 0) {
        printf("send:%s\n", reply);
        telsnd::send_text(conn->fd, reply, strlen(reply), true);
    }
}

}  // namespace

void ThreadSocketReadFunc(int fd, unsigned long seq)
{
    // attach_client comes before the first read and detach_client after the last, bracketing the
    // connection's whole life.
    telsnd::attach_client(fd, seq);
    printf("ThreadSocketReadFunc %d\n", fd);
    SNDConn_t conn{fd};
    telsnd::reader_t reader{};
    char buf[SND_RECV_SIZE];
    for (;;) {
        puts("ThreadSocketReadFunc run");
        // buf is not terminated; reader_feed is given the byte count. A recv result of 0 means the
        // peer closed the connection.
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            puts("socket exit");
            break;
        }
        // Log only: a read without "}" leaves a partial command waiting in the reader.
        if (!memchr(buf, '}', size_t(n)))
            puts("socket read continue");
        telsnd::reader_feed(&reader, buf, size_t(n), SND_P_HandleCommand, &conn);
    }
    telsnd::detach_client(fd);
}

int telsnd::parse_port(const char* arg)
{
    if (!arg)
        return -1;
    // errno is reset so that ERANGE can only come from this strtol call.
    errno = 0;
    char* end;
    const long v = strtol(arg, &end, 10);
    // A number outside the port range used to wrap around to another port.
    if (end == arg || *end != '\0' || errno == ERANGE || v < 1 || v > 65535)
        return -1;
    return int(v);
}

int telsnd::server_run(int port, bool any_user)
{
    // Non-blocking: a connection that is gone again between poll and accept
    // must not hold the loop away from a stop signal.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        perror("socket");
        // 255 is the exit code for every setup failure.
        return 255;
    }
    const int one = 1;
    // SO_REUSEADDR lets a restarted service bind while old connections are still in TIME_WAIT; a
    // failure here is ignored.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    // The listener is loopback only, so only local processes can connect.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        perror("bind");
        close(s);
        return 255;
    }
    if (listen(s, 16) < 0) {
        perror("listen");
        close(s);
        return 255;
    }
    // The stop signals are blocked in every thread (main); they are taken here.
    const sigset_t stop = telsnd::stop_signals();
    const int sig = signalfd(-1, &stop, SFD_CLOEXEC);
    if (sig < 0) {
        perror("signalfd");
        close(s);
        return 255;
    }
    // n is taken when the reader's closure is built, so a thread that fails to start still uses up
    // its number; the first connection gets 1.
    unsigned long seq = 0;
    for (;;) {
        const int fd = SND_P_Accept(s, sig);
        if (fd < 0) {
            switch (errno) {
            case EINTR:
            // EINTR also comes from SND_P_Accept itself when poll woke without a pending
            // connection.
            case EAGAIN:
            case ECONNABORTED:
            case EPROTO: continue;
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                // Out of descriptors or memory for now: connections ending will free some.
                perror("accept");
                // Waits 100 ms before accepting again.
                usleep(100000);
                continue;
            default:
                perror("accept");
                close(s);
                return 255;
            }
        }
        // The peer check runs before the count check, so rejected peers never count toward the
        // limit.
        if (!any_user && !telsnd::peer_allowed(fd)) {
            close(fd);
            continue;
        }
        // Only this thread increments the count, and reader threads only lower it, so reading then
        // incrementing cannot exceed SND_MAX_CONNECTIONS.
        if (m_open_connections.load() >= SND_MAX_CONNECTIONS) {
            fprintf(stderr, "connection refused: %d connections open already\n",
                    SND_MAX_CONNECTIONS);
            close(fd);
            continue;
        }
        printf("%d connect\n", fd);
        // The count is raised before the thread exists, so that thread's decrement can never come
        // first.
        ++m_open_connections;
        try {
            std::thread([fd, n = ++seq] {
                ThreadSocketReadFunc(fd, n);
                --m_open_connections;
            }).detach();
        } catch (const std::system_error& e) {
            --m_open_connections;
            fprintf(stderr, "cannot start a reader: %s\n", e.what());
            close(fd);
        }
    }
}
