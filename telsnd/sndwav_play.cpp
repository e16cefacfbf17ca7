#include "sndwav_play.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "snd_device_name.h"
#include "snd_shared.h"
#include "snd_state.h"
#include "snd_status.h"
#include "sndwav_mp3.h"

namespace {

// Everything one playback or one recording owns. Each thread has its own, so
// a thread that was given up on can never touch the next one's file or
// device.
struct SNDStream_t {
    SNDPCMContainer_t pcm{};
    WAVContainer_t wav{};
    int fileid = -1;
    bool isWave = true;
    char file[SND_FILENAME_SIZE]{};
    char device[SND_DEVICE_SIZE]{};
    unsigned gen = 0;
    int repeat = 0;  // playback: 1 plays the file again and again
};

// init_record_wav's result for a recording given up on while it opened.
constexpr int SND_ABANDONED = -2;

constexpr int RECORD_IDLE_WAIT_MS = 2000;

// The reason given for a device name that telsnd::pcm_name_allowed refused (its
// own line on standard error says why).
constexpr char SND_REFUSED_DEVICE[] = "not a PCM name that may be opened";

// Recordings are calls: readable and writable by their owner only.
constexpr mode_t SND_RECORD_MODE = 0600;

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

// Closes what a playback or recording holds.
void release_stream(SNDStream_t* s)
{
    if (s->fileid >= 0)
        close(s->fileid);
    s->fileid = -1;
    SNDWAV_P_ReleasePcm(&s->pcm);
}

int init_play_wav(SNDStream_t* p)
{
    p->pcm = SNDPCMContainer_t{};
    p->fileid = -1;
    p->isWave = !SNDWAV_IsMp3Name(p->file);
    p->fileid = SNDWAV_P_OpenRegular(p->file, O_RDONLY);
    if (p->fileid < 0) {
        fprintf(stderr, "Error open [%s]\n", p->file);
        telsnd::note_failure(1, "cannot open file", p->file, SNDWAV_P_OpenError());
        return -1;
    }
    if (p->isWave && WAV_ReadHeader(p->fileid, &p->wav) < 0) {
        fprintf(stderr, "Error WAV_Parse [%s]\n", p->file);
        telsnd::note_failure(1, "cannot play file", p->file,
                             "not a WAV file of a supported format");
    } else if (!SNDWAV_PlayCurrent()) {
        // Given up on while it read the header: the device is not its to open.
    } else if (SNDWAV_P_OpenDevice(&p->pcm, p->device, SND_PCM_STREAM_PLAYBACK) == 0) {
        p->pcm.stop_requested = SNDWAV_P_PlayStopRequested;
        if (!p->isWave)
            return 0;  // configured from the first MP3 frame
        if (SNDWAV_SetParams(&p->pcm, &p->wav) == 0) {
            snd_pcm_dump(p->pcm.handle, p->pcm.log);
            return 0;
        }
        fprintf(stderr, "Error set_snd_pcm_params\n");
        telsnd::note_failure(1, "cannot configure device", p->device,
                             "the file's format is refused");
    }
    release_stream(p);
    return -1;
}

// Opens a playback's or recording's file and device with init. A refused
// device fails the start at once: nothing is opened (a recording's file is
// not created), no retry; another failure is tried once more after 1 ms.
int open_stream(SNDStream_t* s, int isPlay, int (*init)(SNDStream_t*))
{
    if (!telsnd::pcm_name_allowed(s->device)) {
        telsnd::note_failure(isPlay, "refused device", s->device, SND_REFUSED_DEVICE);
        return -1;
    }
    int rc = init(s);
    if (rc == -1) {
        usleep(1000);
        rc = init(s);
    }
    return rc;
}

// A playback's or recording's own copy of its names.
SNDStream_t* new_stream(const char* file, const char* device)
{
    auto* s = new SNDStream_t;
    strncpy(s->file, file, sizeof s->file - 1);
    strncpy(s->device, device, sizeof s->device - 1);
    return s;
}

void ThreadPlayFunc(SNDStream_t* p)
{
    SNDWAV_AdoptPlay(p->gen);
    bool ok = open_stream(p, 1, init_play_wav) == 0;
    if (ok && !p->isWave && !init_play_mp3()) {
        release_stream(p);
        ok = false;
    }
    if (!ok) {
        // Idle first: a client that answers the error report at once must
        // find the playback free. A playback given up on says nothing.
        delete p;
        if (SNDWAV_EndPlay())
            sendErrorInfo(SND_REPORT_PLAY);
        puts("init_play_wav error");
        return;
    }
    telsnd::clear_failure(1);
    puts("init_play_file ok");
    SNDPCMContainer_t* pcm = &p->pcm;
    const int r = p->isWave ? SNDWAV_Play(pcm, &p->wav, p->fileid, p->repeat)
                            : SNDMp3_Play(pcm, &p->wav, p->fileid, p->repeat);
    puts(r == 0 ? "play_wav ok" : "play_wav error");
    if (r == SND_NO_FRAME)
        telsnd::note_failure(1, "cannot play file", p->file, "no MP3 frame in it");
    SNDWAV_DrainPcm(pcm);
    if (!p->isWave)
        release_play_mp3(2);
    release_stream(p);
    delete p;
    // After idling, as for a failed start.
    if (SNDWAV_EndPlay() && r == SND_NO_FRAME)
        sendErrorInfo(SND_REPORT_PLAY);
}

// The recording's own new file at r->file, mode 0600; -1 (reported) when it
// cannot be made.
int SNDWAV_P_CreateRecording(SNDStream_t* r)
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
int init_record_wav(SNDStream_t* r)
{
    r->pcm = SNDPCMContainer_t{};
    r->fileid = -1;
    if (SNDWAV_P_OccupiedByOther(r->file)) {
        fprintf(stderr, "Error open: [%s]\n", r->file);
        telsnd::note_failure(0, "cannot create file", r->file, "not a regular file");
        return -1;
    }
    r->isWave = !SNDWAV_IsMp3Name(r->file);
    if (SNDWAV_P_OpenDevice(&r->pcm, r->device, SND_PCM_STREAM_CAPTURE) < 0)
        return SNDWAV_RecordCurrent(r->gen) ? -1 : SND_ABANDONED;
    r->pcm.stop_requested = SNDWAV_P_RecordStopRequested;
    SNDWAV_PrepareWAVParams(&r->wav, 0);
    int result = -1;
    if (SNDWAV_SetParams(&r->pcm, &r->wav) < 0) {
        fprintf(stderr, "Error set_snd_pcm_params\n");
        telsnd::note_failure(0, "cannot configure device", r->device,
                             "8000 Hz 16-bit stereo refused");
    } else if (!SNDWAV_RecordOpened(r->gen)) {
        result = SND_ABANDONED;
    } else if ((r->fileid = SNDWAV_P_CreateRecording(r)) >= 0) {
        snd_pcm_dump(r->pcm.handle, r->pcm.log);
        return 0;
    }
    release_stream(r);
    return result;
}

void ThreadRecordFunc(SNDStream_t* r)
{
    int init = open_stream(r, 0, init_record_wav);
    if (init == 0 && !r->isWave && !init_record_mp3(r->fileid)) {
        release_stream(r);
        unlink(r->file);
        init = -1;
    }
    if (init != 0) {
        // Idle first, as for playback. One given up on says nothing: the
        // stop that gave up on it has ended it with its reports.
        const unsigned gen = r->gen;
        delete r;
        if (SNDWAV_EndRecord(gen))
            sendErrorInfo(SND_REPORT_RECORD);
        puts(init == SND_ABANDONED ? "init_record_wav abandoned" : "init_record_wav error");
        return;
    }
    telsnd::clear_failure(0);
    puts("init_record_wav ok");
    SNDPCMContainer_t* pcm = &r->pcm;
    const int res =
        r->isWave ? SNDWAV_Record(pcm, &r->wav, r->fileid) : SNDMp3_Record(pcm, &r->wav, r->fileid);
    puts(res == 0 ? "record_wav ok" : "record_wav error");
    // Nothing but a torn header: no recording to keep.
    const bool empty = res == SND_FILE_FAILED && lseek(r->fileid, 0, SEEK_END) == 0;
    if (!r->isWave)
        release_record_mp3(2);
    puts("release_record_mp3 ok");
    // What is still in the capture buffer was never asked for.
    snd_pcm_drop(pcm->handle);
    release_stream(r);
    if (empty)
        unlink(r->file);
    puts("release_record_wav ok");
    const unsigned gen = r->gen;
    delete r;
    SNDWAV_EndRecord(gen);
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

void Start_Play_Wav(int fd, const char* file, const char* device, int repeat)
{
    int expected = SND_IDLE;
    if (!play_status.compare_exchange_strong(expected, SND_RUNNING)) {
        puts("Start_Playing error");
        return;
    }
    telsnd::claim_reports(fd, SND_REPORT_PLAY);
    auto* p = new_stream(file, device);
    p->repeat = repeat;
    p->gen = SNDWAV_NewPlay();
    try {
        std::thread(ThreadPlayFunc, p).detach();
    } catch (const std::system_error& e) {
        telsnd::note_failure(1, "cannot start a thread for", p->file, e.what());
        delete p;
        play_status = SND_IDLE;
        sendErrorInfo(SND_REPORT_PLAY);
    }
}

bool Start_Record_Wav(int fd, const char* file, const char* device)
{
    // A recording asked to stop is still finishing its file: wait for it, as
    // "playwave" waits for a playback. One that really runs is not replaced,
    // but the client hears so instead of waiting for a start report.
    SNDWAV_WaitRecordNotStopping(RECORD_IDLE_WAIT_MS);
    int expected = SND_IDLE;
    if (!record_status.compare_exchange_strong(expected, SND_RUNNING)) {
        telsnd::note_failure(0, "not started", file, "a recording is running");
        return false;
    }
    telsnd::claim_reports(fd, SND_REPORT_RECORD);
    auto* r = new_stream(file, device);
    r->gen = SNDWAV_NewRecord(r->device);
    try {
        std::thread(ThreadRecordFunc, r).detach();
    } catch (const std::system_error& e) {
        telsnd::note_failure(0, "cannot start a thread for", r->file, e.what());
        const unsigned gen = r->gen;
        delete r;
        SNDWAV_EndRecord(gen);
        sendErrorInfo(SND_REPORT_RECORD);
    }
    return true;
}

int SNDWAV_Play(SNDPCMContainer_t* sndpcm, WAVContainer_t* wav, int fd, int repeat)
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
        if (repeat != 1) {
            fprintf(stderr, "exit %d\n", repeat);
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
