#include "sndwav_play.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/mutex.h"

#include "snd_device_name.h"
#include "snd_shared.h"
#include "snd_status.h"
#include "sndwav_mp3.h"

std::atomic<int> play_status{SND_IDLE};
std::atomic<int> record_status{SND_IDLE};

namespace {

// Everything one playback owns. Each playback thread has its own, so a thread
// that was given up on can never touch the next playback's file or device.
struct SNDPlay_t {
    SNDPCMContainer_t play_playback{};
    WAVContainer_t play_wav{};
    int play_fileid = -1;
    bool gIsPlayWave = true;
    char file[SND_FILENAME_SIZE]{};
    char device[SND_DEVICE_SIZE]{};
    unsigned gen = 0;
};

struct SNDRecord_t {
    SNDPCMContainer_t record_playback{};
    WAVContainer_t record_wav{};
    int record_fileid = -1;
    bool gIsRecordWave = true;
    char file[SND_FILENAME_SIZE]{};
    char device[SND_DEVICE_SIZE]{};
    unsigned gen = 0;
};

// Guards the playback generation and every store of SND_IDLE into
// play_status, so a superseded thread cannot idle a newer playback; the
// condition wakes pause, gap and idle waits on any state change. Taken under
// the command locks; the report lock (snd_shared.cpp) is taken under it.
CMutex m_state_lock TELHID_TSA_ACQUIRED_AFTER(m_play_cmd_lock, m_record_cmd_lock);
CCondition m_state_cv;
unsigned m_play_gen TELHID_TSA_GUARDED_BY(m_state_lock) = 0;
thread_local unsigned t_play_gen = 0;  // generation of the playback this thread runs
// The recording's generation, and whether its device is still opening: a
// stop then gives up on it at once (an open can block for as long as
// another program holds the card), and the thread, when its open returns,
// sees that it is no longer the current recording.
unsigned m_record_gen TELHID_TSA_GUARDED_BY(m_state_lock) = 0;
bool m_record_opening TELHID_TSA_GUARDED_BY(m_state_lock) = false;
char m_record_device[SND_DEVICE_SIZE] TELHID_TSA_GUARDED_BY(m_state_lock) = {};

// init_record_wav's result for a recording given up on while it opened.
constexpr int SND_ABANDONED = -2;

constexpr int RECORD_IDLE_WAIT_MS = 2000;

// The reason given for a device name that telsnd::pcm_name_allowed refused (its
// own line on standard error says why).
constexpr char SND_REFUSED_DEVICE[] = "not a PCM name that may be opened";

// Recordings are calls: readable and writable by their owner only.
constexpr mode_t SND_RECORD_MODE = 0600;

void SNDWAV_P_Notify()
{
    CMutexLock lock(m_state_lock);
    m_state_cv.notify_all();
}

// state from -> to, waking waiters when it changed.
void SNDWAV_P_Move(std::atomic<int>& state, int from, int to)
{
    if (state.compare_exchange_strong(from, to))
        SNDWAV_P_Notify();
}

bool SNDWAV_P_Current() TELHID_TSA_REQUIRES(m_state_lock)
{
    return t_play_gen == m_play_gen;
}

bool SNDWAV_P_StillCurrent()
{
    CMutexLock lock(m_state_lock);
    return SNDWAV_P_Current();
}

// true when this thread's playback was still the current one.
bool SNDWAV_P_EndPlay()
{
    CMutexLock lock(m_state_lock);
    const bool current = SNDWAV_P_Current();
    if (current)
        play_status = SND_IDLE;
    m_state_cv.notify_all();
    return current;
}

// Opens a file without blocking (open() of a FIFO waits for its other end,
// beyond any stop request) and only when it is a regular file; on failure
// errno is 0 when something else stands at path.
int SNDWAV_P_OpenRegular(const char* path, int flags, mode_t mode = 0)
{
    const int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    struct stat st;
    const int fl = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || fl < 0 ||
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
        close(fd);
        errno = 0;
        return -1;
    }
    return fd;
}

// The reason of a failed SNDWAV_P_OpenRegular.
const char* SNDWAV_P_OpenError()
{
    return errno ? strerror(errno) : "not a regular file";
}

// Something other than a regular file (or a link, which unlink only removes)
// stands at path: a recording must neither remove nor open it.
bool SNDWAV_P_OccupiedByOther(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
}

bool SNDWAV_P_PlayStopRequested()
{
    return SNDWAV_PlayStatus() == SND_STOP;
}

bool SNDWAV_P_RecordStopRequested()
{
    return record_status != SND_RUNNING;
}

// true when recording gen was still the current one (and is idle now).
bool SNDWAV_P_EndRecord(unsigned gen)
{
    CMutexLock lock(m_state_lock);
    const bool current = gen == m_record_gen;
    if (current) {
        m_record_opening = false;
        record_status = SND_IDLE;
    }
    m_state_cv.notify_all();
    return current;
}

bool SNDWAV_P_RecordCurrent(unsigned gen)
{
    CMutexLock lock(m_state_lock);
    return gen == m_record_gen;
}

// The device of recording gen is open: from here on a stop is an ordinary
// one. false when the recording was given up on meanwhile.
bool SNDWAV_P_RecordOpened(unsigned gen)
{
    CMutexLock lock(m_state_lock);
    if (gen != m_record_gen)
        return false;
    m_record_opening = false;
    return true;
}

int SNDWAV_P_OpenDevice(SNDPCMContainer_t* pcm, const char* device, snd_pcm_stream_t stream)
{
    if (snd_output_stdio_attach(&pcm->log, stderr, 0) < 0) {
        fprintf(stderr, "Error snd_output_stdio_attach\n");
        return -1;
    }
    // A card held by another program makes a blocking open wait in the
    // kernel until it is free: opened without blocking, it fails at once
    // with "busy"; the transfers then block as usual.
    int rc = snd_pcm_open(&pcm->handle, device, stream, SND_PCM_NONBLOCK);
    if (rc == 0 && (rc = snd_pcm_nonblock(pcm->handle, 0)) < 0) {
        snd_pcm_close(pcm->handle);
    }
    if (rc < 0) {
        fprintf(stderr, "Error snd_pcm_open [ %s]\n", device);
        telsnd::note_failure(stream == SND_PCM_STREAM_PLAYBACK, "cannot open device", device,
                             snd_strerror(rc));
        pcm->handle = nullptr;
        return -1;
    }
    return 0;
}

void release_play_wav(SNDPlay_t* p)
{
    if (p->play_fileid >= 0)
        close(p->play_fileid);
    p->play_fileid = -1;
    SNDWAV_P_ReleasePcm(&p->play_playback);
}

int init_play_wav(SNDPlay_t* p)
{
    p->play_playback = SNDPCMContainer_t{};
    p->play_fileid = -1;
    p->gIsPlayWave = !SNDWAV_IsMp3Name(p->file);
    p->play_fileid = SNDWAV_P_OpenRegular(p->file, O_RDONLY);
    if (p->play_fileid < 0) {
        fprintf(stderr, "Error open [%s]\n", p->file);
        telsnd::note_failure(1, "cannot open file", p->file, SNDWAV_P_OpenError());
        return -1;
    }
    if (p->gIsPlayWave && WAV_ReadHeader(p->play_fileid, &p->play_wav) < 0) {
        fprintf(stderr, "Error WAV_Parse [%s]\n", p->file);
        telsnd::note_failure(1, "cannot play file", p->file,
                             "not a WAV file of a supported format");
    } else if (!SNDWAV_P_StillCurrent()) {
        // Given up on while it read the header: the device is not its to open.
    } else if (SNDWAV_P_OpenDevice(&p->play_playback, p->device, SND_PCM_STREAM_PLAYBACK) == 0) {
        p->play_playback.stop_requested = SNDWAV_P_PlayStopRequested;
        if (!p->gIsPlayWave)
            return 0;  // configured from the first MP3 frame
        if (SNDWAV_SetParams(&p->play_playback, &p->play_wav) == 0) {
            snd_pcm_dump(p->play_playback.handle, p->play_playback.log);
            return 0;
        }
        fprintf(stderr, "Error set_snd_pcm_params\n");
        telsnd::note_failure(1, "cannot configure device", p->device,
                             "the file's format is refused");
    }
    release_play_wav(p);
    return -1;
}

void ThreadPlayFunc(SNDPlay_t* p)
{
    t_play_gen = p->gen;
    // A refused device fails the start at once: nothing is opened, no retry.
    const bool allowed = telsnd::pcm_name_allowed(p->device);
    if (!allowed)
        telsnd::note_failure(1, "refused device", p->device, SND_REFUSED_DEVICE);
    bool ok = allowed && init_play_wav(p) == 0;
    if (allowed && !ok) {
        usleep(1000);
        ok = init_play_wav(p) == 0;
    }
    if (ok && !p->gIsPlayWave && !init_play_mp3()) {
        release_play_wav(p);
        ok = false;
    }
    if (!ok) {
        // Idle first: a client that answers the error report at once must
        // find the playback free. A playback given up on says nothing.
        delete p;
        if (SNDWAV_P_EndPlay())
            sendErrorInfo(SND_REPORT_PLAY);
        puts("init_play_wav error");
        return;
    }
    telsnd::clear_failure(1);
    puts("init_play_file ok");
    SNDPCMContainer_t* pcm = &p->play_playback;
    const int r = p->gIsPlayWave ? SNDWAV_Play(pcm, &p->play_wav, p->play_fileid)
                                 : SNDMp3_Play(pcm, &p->play_wav, p->play_fileid);
    puts(r == 0 ? "play_wav ok" : "play_wav error");
    if (r == SND_NO_FRAME)
        telsnd::note_failure(1, "cannot play file", p->file, "no MP3 frame in it");
    SNDWAV_DrainPcm(pcm);
    if (!p->gIsPlayWave)
        release_play_mp3(2);
    release_play_wav(p);
    delete p;
    // After idling, as for a failed start.
    if (SNDWAV_P_EndPlay() && r == SND_NO_FRAME)
        sendErrorInfo(SND_REPORT_PLAY);
}

void release_record_wav(SNDRecord_t* r)
{
    if (r->record_fileid >= 0)
        close(r->record_fileid);
    r->record_fileid = -1;
    SNDWAV_P_ReleasePcm(&r->record_playback);
}

// The recording's own new file at r->file, mode 0600; -1 (reported) when it
// cannot be made.
int SNDWAV_P_CreateRecording(SNDRecord_t* r)
{
    // A new file of our own, or nothing: what stays at the path after the
    // unlink (another user's file or link in a sticky folder, one planted
    // between the two calls) is never opened.
    unlink(r->file);
    int fd =
        SNDWAV_P_OpenRegular(r->file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, SND_RECORD_MODE);
    // Calls are private whatever the umask.
    if (fd >= 0 && fchmod(fd, SND_RECORD_MODE) < 0) {
        const int err = errno;
        close(fd);
        unlink(r->file);
        fd = -1;
        errno = err;
    }
    if (fd < 0) {
        fprintf(stderr, "Error open: [%s]\n", r->file);
        telsnd::note_failure(0, "cannot create file", r->file, SNDWAV_P_OpenError());
    }
    return fd;
}

// The device first, the file after it: a start that fails (a card just
// unplugged, or busy) leaves whatever is at the path, an earlier call's
// recording, untouched. SND_ABANDONED when the recording was given up on
// while its device opened: then nothing was touched either.
int init_record_wav(SNDRecord_t* r)
{
    r->record_playback = SNDPCMContainer_t{};
    r->record_fileid = -1;
    if (SNDWAV_P_OccupiedByOther(r->file)) {
        fprintf(stderr, "Error open: [%s]\n", r->file);
        telsnd::note_failure(0, "cannot create file", r->file, "not a regular file");
        return -1;
    }
    r->gIsRecordWave = !SNDWAV_IsMp3Name(r->file);
    if (SNDWAV_P_OpenDevice(&r->record_playback, r->device, SND_PCM_STREAM_CAPTURE) < 0)
        return SNDWAV_P_RecordCurrent(r->gen) ? -1 : SND_ABANDONED;
    r->record_playback.stop_requested = SNDWAV_P_RecordStopRequested;
    SNDWAV_PrepareWAVParams(&r->record_wav, 0);
    int result = -1;
    if (SNDWAV_SetParams(&r->record_playback, &r->record_wav) < 0) {
        fprintf(stderr, "Error set_snd_pcm_params\n");
        telsnd::note_failure(0, "cannot configure device", r->device,
                             "8000 Hz 16-bit stereo refused");
    } else if (!SNDWAV_P_RecordOpened(r->gen)) {
        result = SND_ABANDONED;
    } else if ((r->record_fileid = SNDWAV_P_CreateRecording(r)) >= 0) {
        snd_pcm_dump(r->record_playback.handle, r->record_playback.log);
        return 0;
    }
    release_record_wav(r);
    return result;
}

void ThreadRecordFunc(SNDRecord_t* r)
{
    // Checked before the file is created: a refused start leaves no file.
    const bool allowed = telsnd::pcm_name_allowed(r->device);
    if (!allowed)
        telsnd::note_failure(0, "refused device", r->device, SND_REFUSED_DEVICE);
    int init = allowed ? init_record_wav(r) : -1;
    if (allowed && init == -1) {
        usleep(1000);
        init = init_record_wav(r);
    }
    if (init == 0 && !r->gIsRecordWave && !init_record_mp3(r->record_fileid)) {
        release_record_wav(r);
        unlink(r->file);
        init = -1;
    }
    if (init != 0) {
        // Idle first, as for playback. One given up on says nothing: the
        // stop that gave up on it has ended it with its reports.
        const unsigned gen = r->gen;
        delete r;
        if (SNDWAV_P_EndRecord(gen))
            sendErrorInfo(SND_REPORT_RECORD);
        puts(init == SND_ABANDONED ? "init_record_wav abandoned" : "init_record_wav error");
        return;
    }
    telsnd::clear_failure(0);
    puts("init_record_wav ok");
    SNDPCMContainer_t* pcm = &r->record_playback;
    const int res = r->gIsRecordWave ? SNDWAV_Record(pcm, &r->record_wav, r->record_fileid)
                                     : SNDMp3_Record(pcm, &r->record_wav, r->record_fileid);
    puts(res == 0 ? "record_wav ok" : "record_wav error");
    // Nothing but a torn header: no recording to keep.
    const bool empty = res == SND_FILE_FAILED && lseek(r->record_fileid, 0, SEEK_END) == 0;
    if (!r->gIsRecordWave)
        release_record_mp3(2);
    puts("release_record_mp3 ok");
    // What is still in the capture buffer was never asked for.
    snd_pcm_drop(pcm->handle);
    release_record_wav(r);
    if (empty)
        unlink(r->file);
    puts("release_record_wav ok");
    const unsigned gen = r->gen;
    delete r;
    SNDWAV_P_EndRecord(gen);
    // After idling, as for a failed start. A recording that ended on its own
    // (a card that failed or went away, a file that took no more data) lost
    // what came after: unlike a stop, its end is an error.
    if (res != 0)
        sendErrorInfo(SND_REPORT_RECORD);
}

}  // namespace

bool SNDWAV_IsMp3Name(const char* filename)
{
    return strstr(filename, ".mp3") || strstr(filename, ".MP3") || strstr(filename, ".Mp3");
}

void Start_Play_Wav(int fd)
{
    int expected = SND_IDLE;
    if (!play_status.compare_exchange_strong(expected, SND_RUNNING)) {
        puts("Start_Playing error");
        return;
    }
    telsnd::claim_reports(fd, SND_REPORT_PLAY);
    auto* p = new SNDPlay_t;
    memcpy(p->file, play_FileName, sizeof p->file);
    memcpy(p->device, play_DeviceName, sizeof p->device);
    p->file[sizeof p->file - 1] = p->device[sizeof p->device - 1] = '\0';
    {
        CMutexLock lock(m_state_lock);
        p->gen = ++m_play_gen;
    }
    try {
        std::thread(ThreadPlayFunc, p).detach();
    } catch (const std::system_error& e) {
        telsnd::note_failure(1, "cannot start a thread for", p->file, e.what());
        delete p;
        play_status = SND_IDLE;
        sendErrorInfo(SND_REPORT_PLAY);
    }
}

void Pause_Play_Wav()
{
    SNDWAV_P_Move(play_status, SND_RUNNING, SND_PAUSED);
}
void Resume_Play_Wav()
{
    SNDWAV_P_Move(play_status, SND_PAUSED, SND_RUNNING);
}

void Exit_Play_Wav()
{
    SNDWAV_P_Move(play_status, SND_RUNNING, SND_STOP);
    SNDWAV_P_Move(play_status, SND_PAUSED, SND_STOP);
}

bool Start_Record_Wav(int fd)
{
    // A recording asked to stop is still finishing its file: wait for it, as
    // "playwave" waits for a playback. One that really runs is not replaced,
    // but the client hears so instead of waiting for a start report.
    {
        CMutexLock lock(m_state_lock);
        m_state_cv.wait_for(lock, std::chrono::milliseconds(RECORD_IDLE_WAIT_MS),
                            [] { return record_status != SND_STOP; });
    }
    int expected = SND_IDLE;
    if (!record_status.compare_exchange_strong(expected, SND_RUNNING)) {
        telsnd::note_failure(0, "not started", record_FileName, "a recording is running");
        return false;
    }
    telsnd::claim_reports(fd, SND_REPORT_RECORD);
    auto* r = new SNDRecord_t;
    memcpy(r->file, record_FileName, sizeof r->file);
    memcpy(r->device, record_DeviceName, sizeof r->device);
    r->file[sizeof r->file - 1] = r->device[sizeof r->device - 1] = '\0';
    {
        CMutexLock lock(m_state_lock);
        r->gen = ++m_record_gen;
        m_record_opening = true;
        memcpy(m_record_device, r->device, sizeof m_record_device);
    }
    try {
        std::thread(ThreadRecordFunc, r).detach();
    } catch (const std::system_error& e) {
        telsnd::note_failure(0, "cannot start a thread for", r->file, e.what());
        const unsigned gen = r->gen;
        delete r;
        SNDWAV_P_EndRecord(gen);
        sendErrorInfo(SND_REPORT_RECORD);
    }
    return true;
}

void Exit_Record_Wav()
{
    CMutexLock lock(m_state_lock);
    if (record_status == SND_RUNNING && m_record_opening) {
        // Its device is still opening and may stay so for as long as another
        // program holds it: given up on, it ends here, as a recording that
        // its card ended, and the next recordwave starts at once.
        // The reports before the idle state: a recordwave that follows
        // claims the reports for its own connection.
        ++m_record_gen;
        m_record_opening = false;
        telsnd::note_failure(0, "cannot open device", m_record_device,
                             "still opening when the recording was stopped");
        sendTimerInfo(telsnd::clock_ms(), -1, SND_REPORT_RECORD);
        sendErrorInfo(SND_REPORT_RECORD);
        record_status = SND_IDLE;
        m_state_cv.notify_all();
        return;
    }
    int expected = SND_RUNNING;
    if (record_status.compare_exchange_strong(expected, SND_STOP))
        m_state_cv.notify_all();
}

bool SNDWAV_WaitPlayIdle(int ms)
{
    CMutexLock lock(m_state_lock);
    return m_state_cv.wait_for(lock, std::chrono::milliseconds(ms),
                               [] { return play_status == SND_IDLE; });
}

bool SNDWAV_WaitRecordIdle(int ms)
{
    CMutexLock lock(m_state_lock);
    return m_state_cv.wait_for(lock, std::chrono::milliseconds(ms),
                               [] { return record_status == SND_IDLE; });
}

void SNDWAV_ForcePlayIdle()
{
    CMutexLock lock(m_state_lock);
    ++m_play_gen;  // the old thread now sees SND_STOP and will not idle the next playback
    play_status = SND_IDLE;
    m_state_cv.notify_all();
}

int SNDWAV_PlayStatus()
{
    CMutexLock lock(m_state_lock);
    return SNDWAV_P_Current() ? play_status.load() : SND_STOP;
}

bool SNDWAV_PlayShouldStop()
{
    CMutexLock lock(m_state_lock);
    m_state_cv.wait(lock, []() TELHID_TSA_REQUIRES(m_state_lock) {
        return !SNDWAV_P_Current() || play_status != SND_PAUSED;
    });
    return !SNDWAV_P_Current() || play_status == SND_STOP;
}

void SNDWAV_PlayReport(int64_t nBegin, int nTT)
{
    // Under the state lock: once a newer playback has started, nothing of
    // this one reaches the client, not even a report already under way.
    CMutexLock lock(m_state_lock);
    if (SNDWAV_P_Current())
        sendTimerInfo(nBegin, nTT, SND_REPORT_PLAY);
}

void SNDWAV_PlayError()
{
    CMutexLock lock(m_state_lock);
    if (SNDWAV_P_Current())
        sendErrorInfo(SND_REPORT_PLAY);
}

bool SNDWAV_PlayGap(int ms)
{
    CMutexLock lock(m_state_lock);
    auto stopping = []() TELHID_TSA_REQUIRES(m_state_lock) {
        return !SNDWAV_P_Current() || play_status == SND_STOP;
    };
    m_state_cv.wait_for(lock, std::chrono::milliseconds(ms), stopping);
    return stopping();
}

int SNDWAV_Play(SNDPCMContainer_t* sndpcm, WAVContainer_t* wav, int fd)
{
    int64_t nBegin = telsnd::clock_ms();
    SNDWAV_PlayReport(nBegin, 0);
    const size_t count = wav->chunk.length;
    size_t written = 0;
    for (;;) {
        if (SNDWAV_PlayShouldStop()) {
            SNDWAV_PlayReport(nBegin, -1);
            return -1;
        }
        if (written < count) {
            size_t load = 0;
            bool ended = false;
            while (load < sndpcm->chunk_bytes) {
                const size_t want = std::min(sndpcm->chunk_bytes, count - written) - load;
                if (want == 0)
                    break;
                const ssize_t r = SNDWAV_P_SaveRead(fd, sndpcm->data_buf + load, want);
                if (r < 0) {
                    fprintf(stderr, "Error safe_read\n");
                    SNDWAV_PlayReport(nBegin, -1);
                    return -1;
                }
                if (r == 0) {
                    ended = true;
                    break;
                }
                load += size_t(r);
                SNDWAV_PlayReport(nBegin, SND_TIME_RUNNING);
            }
            written += load;
            const size_t frames = load * 8 / sndpcm->bits_per_frame;
            if (load > 0) {
                const ssize_t w = SNDWAV_WritePcm(sndpcm, frames);
                if (w <= 0) {  // failed, or stopped while the card took nothing
                    SNDWAV_PlayReport(nBegin, -1);
                    return -1;
                }
                if (size_t(w) == frames)
                    SNDWAV_PlayReport(nBegin, SND_TIME_RUNNING);
            }
            if (ended || load == 0)
                written = count;
            continue;
        }
        if (play_BackRepeat != 1) {
            fprintf(stderr, "exit %d\n", play_BackRepeat.load());
            SNDWAV_PlayReport(nBegin, -1);
            return 0;
        }
        if (SNDWAV_PlayGap(2000))
            continue;  // reported as a stop at the top of the loop
        lseek(fd, WAV_HEADER_SIZE, SEEK_SET);
        nBegin = telsnd::clock_ms();
        SNDWAV_PlayReport(nBegin, 0);
        written = 0;
    }
}

int SNDWAV_Record(SNDPCMContainer_t* sndpcm, WAVContainer_t* wav, int fd)
{
    if (WAV_WriteHeader(fd, wav) < 0) {
        if (ftruncate(fd, 0) == 0)
            lseek(fd, 0, SEEK_SET);
        return SND_FILE_FAILED;
    }
    const int64_t nBegin = telsnd::clock_ms();
    sendTimerInfo(nBegin, 0, SND_REPORT_RECORD);
    // The header's 32-bit lengths bound what one file can hold.
    constexpr uint64_t max_data = UINT32_MAX - 36;
    uint64_t total = 0;
    int result = 0;
    while (record_status == SND_RUNNING) {
        const ssize_t got = SNDWAV_ReadPcm(sndpcm, sndpcm->chunk_size);
        if (got < 0) {
            result = -1;
            break;
        }
        if (got == 0)
            break;  // stopped while the card delivered nothing
        if (total + sndpcm->chunk_bytes > max_data) {
            fprintf(stderr, "recording stopped: a WAV file cannot hold more data\n");
            break;
        }
        const size_t w = SNDWAV_P_WriteAll(fd, sndpcm->data_buf, sndpcm->chunk_bytes);
        total += w;
        if (w < sndpcm->chunk_bytes) {
            // A full disk: keep the whole frames that did get written.
            fprintf(stderr, "Error SNDWAV_Record[write]\n");
            total -= total % (sndpcm->bits_per_frame / 8);
            if (ftruncate(fd, off_t(WAV_HEADER_SIZE + total)) < 0)
                perror("Error SNDWAV_Record[truncate]");
            result = SND_FILE_FAILED;
            break;
        }
        sendTimerInfo(nBegin, SND_TIME_RUNNING, SND_REPORT_RECORD);
    }
    // The final header always states the data actually written, also when
    // nothing was (the provisional one claims an hour).
    SNDWAV_PrepareWAVParams(wav, uint32_t(total));
    wav->chunk.length = uint32_t(total);
    wav->header.length = uint32_t(total + 36);
    if (lseek(fd, 0, SEEK_SET) != 0 || WAV_WriteHeader(fd, wav) < 0)
        result = -1;
    sendTimerInfo(nBegin, -1, SND_REPORT_RECORD);
    return result;
}
