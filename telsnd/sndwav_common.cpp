#include "sndwav_common.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr unsigned MAX_BUFFER_TIME_US = 500000;  // half a second of latency at most
constexpr int MAX_RECOVERIES = 16;               // consecutive xruns/suspends before giving up
constexpr int MAX_STALLS = 10;                   // consecutive 1 s waits without progress
constexpr int RESUME_TRIES = 10;                 // 100 ms apart

// After an xrun or a suspend; 0 when the stream can go on.
int SNDWAV_P_Recover(snd_pcm_t* handle, int err)
{
    if (err == -EPIPE) {
        int r = snd_pcm_prepare(handle);
        fprintf(stderr, "<<<<<<<<<<<<<<< Buffer Underrun >>>>>>>>>>>>>>>\n");
        return r;
    }
    fprintf(stderr, "<<<<<<<<<<<<<<< Need suspend >>>>>>>>>>>>>>>\n");
    int r = -EAGAIN;
    for (int i = 0; i < RESUME_TRIES && (r = snd_pcm_resume(handle)) == -EAGAIN; ++i)
        usleep(100000);
    if (r < 0)  // resume unsupported or still suspended: start afresh
        r = snd_pcm_prepare(handle);
    return r;
}

constexpr int STOP_POLL_MS = 100;  // how often a transfer wait looks at the stop request
constexpr int DRAIN_POLL_MS = 10;  // how often a drain looks whether the card plays

enum class Ready { yes, stopped };

// Waits until a transfer of want frames will not block (a capture has them,
// a playback has room for them), looking at the stop request in between: a
// blocking transfer on a card whose clock stopped cannot be interrupted
// (snd_pcm_drop from another thread is not safe). Errors are left to the
// transfer that follows, which recovers from them or reports them.
Ready SNDWAV_P_WaitDevice(SNDPCMContainer_t* p, bool capture, snd_pcm_uframes_t want)
{
    if (!p->stop_requested)
        return Ready::yes;
    // A read starts a prepared stream itself; waiting needs it running. A
    // prepared playback has all its room, so it never waits here.
    if (capture && snd_pcm_state(p->handle) == SND_PCM_STATE_PREPARED &&
        snd_pcm_start(p->handle) < 0)
        return Ready::yes;
    int waited_after_stop = 0;
    for (;;) {
        const snd_pcm_sframes_t avail = snd_pcm_avail(p->handle);
        if (avail < 0 || snd_pcm_uframes_t(avail) >= want)
            return Ready::yes;
        if (p->stop_requested()) {
            if (waited_after_stop >= SND_STOP_GRACE_MS)
                return Ready::stopped;
            waited_after_stop += STOP_POLL_MS;
        }
        if (snd_pcm_wait(p->handle, STOP_POLL_MS) < 0)
            return Ready::yes;
    }
}

// Called when a read or write came back short or would block, before waiting.
using ShortHook = void (*)(void* user, snd_pcm_sframes_t result);

// Moves one whole period between data_buf and the device: 0, -1 when the
// device failed, or 1 when a stop came while the device moved nothing (the
// part period is given up).
int SNDWAV_P_TransferPeriod(SNDPCMContainer_t* p, bool capture, ShortHook hook, void* user)
{
    const size_t frame_bytes = p->bits_per_frame / 8;
    size_t done = 0;
    int recoveries = 0, stalls = 0;
    while (done < p->chunk_size) {
        uint8_t* at = p->data_buf + done * frame_bytes;
        const snd_pcm_uframes_t want = p->chunk_size - done;
        if (SNDWAV_P_WaitDevice(p, capture, want) == Ready::stopped) {
            p->error = -ETIMEDOUT;  // draining a stalled card would never end
            return 1;
        }
        const snd_pcm_sframes_t r =
            capture ? snd_pcm_readi(p->handle, at, want) : snd_pcm_writei(p->handle, at, want);
        if (r == -EAGAIN || (r >= 0 && snd_pcm_uframes_t(r) < want)) {
            if (hook)
                hook(user, r);
            if (r > 0) {
                done += size_t(r);
                stalls = 0;
            } else if (++stalls > MAX_STALLS) {
                fprintf(stderr, "Error snd_pcm_writei: [%s]\n", "device stalled");
                p->error = -EIO;
                return -1;
            }
            snd_pcm_wait(p->handle, 1000);
        } else if (r == -EPIPE || r == -ESTRPIPE) {
            const int rr =
                ++recoveries > MAX_RECOVERIES ? int(r) : SNDWAV_P_Recover(p->handle, int(r));
            if (rr < 0) {
                fprintf(stderr, "Error snd_pcm_writei: [%s]\n", snd_strerror(rr));
                p->error = rr;
                return -1;
            }
        } else if (r < 0) {
            fprintf(stderr, "Error snd_pcm_writei: [%s]\n", snd_strerror(int(r)));
            p->error = int(r);
            return -1;
        } else {
            done += size_t(r);
            recoveries = stalls = 0;
        }
    }
    return 0;
}

struct Mp3Flush {
    lame_global_flags* lame;
    unsigned char* buf;
    int size;
    int fd;
};

void SNDWAV_P_FlushMp3(void* user, snd_pcm_sframes_t r)
{
    auto* f = static_cast<Mp3Flush*>(user);
    const int n = lame_encode_flush(f->lame, f->buf, f->size);
    fprintf(stderr, "r = %d lame_encode_flush %d\n", int(r), n);
    if (n > 0 && !SNDWAV_P_AppendWhole(f->fd, f->buf, size_t(n)))
        perror("write sound data file failed");
}

}  // namespace

int SNDWAV_P_GetFormat(const WAVContainer_t* wav, snd_pcm_format_t* snd_format)
{
    if (wav->format.format != 1)
        return -1;
    switch (wav->format.sample_length) {
    case 8: *snd_format = SND_PCM_FORMAT_U8; break;
    case 16: *snd_format = SND_PCM_FORMAT_S16_LE; break;
    default: *snd_format = SND_PCM_FORMAT_UNKNOWN; break;
    }
    return 0;
}

namespace {

// Interleaved access and the header's sample format, channels and rate (the
// nearest one the card has); records format and channels in sndpcm.
int SNDWAV_P_SetFormat(SNDPCMContainer_t* sndpcm, snd_pcm_hw_params_t* params,
                       const WAVContainer_t* wav)
{
    snd_pcm_t* h = sndpcm->handle;
    if (snd_pcm_hw_params_set_access(h, params, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) {
        fprintf(stderr, "Error snd_pcm_hw_params_set_access\n");
        return -1;
    }
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    if (SNDWAV_P_GetFormat(wav, &format) < 0) {
        fprintf(stderr, "Error get_snd_pcm_format\n");
        return -1;
    }
    // alsa-lib asserts on an unknown format instead of refusing it.
    if (format == SND_PCM_FORMAT_UNKNOWN || snd_pcm_hw_params_set_format(h, params, format) < 0) {
        fprintf(stderr, "Error snd_pcm_hw_params_set_format\n");
        return -1;
    }
    sndpcm->format = format;
    if (snd_pcm_hw_params_set_channels(h, params, wav->format.channels) < 0) {
        fprintf(stderr, "Error snd_pcm_hw_params_set_channels\n");
        return -1;
    }
    sndpcm->channels = wav->format.channels;
    unsigned rate = wav->format.sample_rate;
    if (snd_pcm_hw_params_set_rate_near(h, params, &rate, nullptr) < 0) {
        fprintf(stderr, "Error snd_pcm_hw_params_set_rate_near\n");
        return -1;
    }
    if (rate != wav->format.sample_rate)
        fprintf(stderr,
                "The rate %d Hz is not supported by your hardware.\n ==> Using %d Hz instead.\n",
                int(wav->format.sample_rate), int(rate));
    return 0;
}

// The card's longest buffer, but no more latency than MAX_BUFFER_TIME_US,
// with a quarter of it per period.
int SNDWAV_P_SetTimes(snd_pcm_t* h, snd_pcm_hw_params_t* params)
{
    unsigned buffer_time = 0;
    if (snd_pcm_hw_params_get_buffer_time_max(params, &buffer_time, nullptr) < 0) {
        fprintf(stderr, "Error snd_pcm_hw_params_get_buffer_time_max\n");
        return -1;
    }
    if (buffer_time > MAX_BUFFER_TIME_US)
        buffer_time = MAX_BUFFER_TIME_US;
    unsigned period_time = buffer_time / 4;
    if (snd_pcm_hw_params_set_buffer_time_near(h, params, &buffer_time, nullptr) < 0) {
        fprintf(stderr, "Error snd_pcm_hw_params_set_buffer_time_near\n");
        return -1;
    }
    if (snd_pcm_hw_params_set_period_time_near(h, params, &period_time, nullptr) < 0) {
        fprintf(stderr, "Error snd_pcm_hw_params_set_period_time_near\n");
        return -1;
    }
    return 0;
}

// Reads back the period and buffer the card settled on and derives the
// sizes of one period in bytes; a period as long as the buffer is refused.
int SNDWAV_P_TakeSizes(SNDPCMContainer_t* sndpcm, const snd_pcm_hw_params_t* params)
{
    snd_pcm_hw_params_get_period_size(params, &sndpcm->chunk_size, nullptr);
    snd_pcm_hw_params_get_buffer_size(params, &sndpcm->buffer_size);
    if (sndpcm->chunk_size == sndpcm->buffer_size) {
        fprintf(stderr, "Can't use period equal to buffer size (%lu == %lu)\n", sndpcm->chunk_size,
                sndpcm->chunk_size);
        return -1;
    }
    sndpcm->bits_per_sample = size_t(snd_pcm_format_physical_width(sndpcm->format));
    sndpcm->bits_per_frame = sndpcm->bits_per_sample * sndpcm->channels;
    sndpcm->chunk_bytes = sndpcm->chunk_size * sndpcm->bits_per_frame / 8;
    fprintf(stderr, "sndpcm->chunk_bytes: [%d]\n", int(sndpcm->chunk_bytes));
    return 0;
}

// Replaces data_buf with one period's worth of silence.
int SNDWAV_P_AllocBuffer(SNDPCMContainer_t* sndpcm)
{
    free(sndpcm->data_buf);
    sndpcm->data_buf = static_cast<uint8_t*>(malloc(sndpcm->chunk_bytes));
    if (!sndpcm->data_buf) {
        fprintf(stderr, "Error malloc: [data_buf]\n");
        return -1;
    }
    // Silence from the start: a capture plugin may report frames it never
    // wrote (ALSA's null), and those must not carry old heap contents into
    // a recording.
    snd_pcm_format_set_silence(sndpcm->format, sndpcm->data_buf,
                               unsigned(sndpcm->chunk_bytes * 8 / sndpcm->bits_per_sample));
    return 0;
}

}  // namespace

int SNDWAV_SetParams(SNDPCMContainer_t* sndpcm, const WAVContainer_t* wav)
{
    snd_pcm_hw_params_t* params;
    snd_pcm_hw_params_alloca(&params);
    snd_pcm_t* h = sndpcm->handle;

    if (snd_pcm_hw_params_any(h, params) < 0) {
        fprintf(stderr, "Error snd_pcm_hw_params_any\n");
        return -1;
    }
    if (SNDWAV_P_SetFormat(sndpcm, params, wav) < 0 || SNDWAV_P_SetTimes(h, params) < 0)
        return -1;
    if (snd_pcm_hw_params(h, params) < 0) {
        fprintf(stderr, "Error snd_pcm_hw_params(handle, params)\n");
        return -1;
    }
    if (SNDWAV_P_TakeSizes(sndpcm, params) < 0)
        return -1;
    return SNDWAV_P_AllocBuffer(sndpcm);
}

ssize_t SNDWAV_WritePcm(SNDPCMContainer_t* sndpcm, size_t wcount)
{
    if (wcount < sndpcm->chunk_size) {
        snd_pcm_format_set_silence(sndpcm->format,
                                   sndpcm->data_buf + wcount * sndpcm->bits_per_frame / 8,
                                   unsigned((sndpcm->chunk_size - wcount) * sndpcm->channels));
        wcount = sndpcm->chunk_size;
    }
    const int r = SNDWAV_P_TransferPeriod(sndpcm, false, nullptr, nullptr);
    return r < 0 ? -1 : r > 0 ? 0 : ssize_t(wcount);
}

void SNDWAV_DrainPcm(SNDPCMContainer_t* sndpcm)
{
    snd_pcm_t* h = sndpcm->handle;
    if (!h)
        return;
    // A blocking drain of a card whose clock stopped never returns: drain
    // only once the card is seen to play (a running card moves within a
    // period).
    const snd_pcm_sframes_t start = snd_pcm_avail(h);
    bool moving = start < 0 || snd_pcm_state(h) != SND_PCM_STATE_RUNNING ||
                  snd_pcm_uframes_t(start) >= sndpcm->buffer_size;
    for (int waited = 0; !moving && waited < SND_STOP_GRACE_MS; waited += DRAIN_POLL_MS) {
        usleep(DRAIN_POLL_MS * 1000);
        moving = snd_pcm_avail(h) != start;
    }
    if (sndpcm->error || !moving)
        snd_pcm_drop(h);
    else
        snd_pcm_drain(h);
}

ssize_t SNDWAV_ReadPcm(SNDPCMContainer_t* sndpcm, size_t rcount)
{
    const int r = SNDWAV_P_TransferPeriod(sndpcm, true, nullptr, nullptr);
    return r < 0 ? -1 : r > 0 ? 0 : ssize_t(rcount);
}

ssize_t SNDWAV_ReadPcm_MP3(SNDPCMContainer_t* sndpcm, size_t rcount, lame_global_flags* pLame,
                           unsigned char* pBuff, int size_, int nfd)
{
    Mp3Flush flush{pLame, pBuff, size_, nfd};
    const int r = SNDWAV_P_TransferPeriod(sndpcm, true, SNDWAV_P_FlushMp3, &flush);
    return r < 0 ? -1 : r > 0 ? 0 : ssize_t(rcount);
}

ssize_t SNDWAV_P_SaveRead(int fd, void* buf, size_t count)
{
    auto* p = static_cast<uint8_t*>(buf);
    size_t total = 0;
    while (total < count) {
        const ssize_t r = read(fd, p + total, count - total);
        if (r == 0)
            break;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return total ? ssize_t(total) : -errno;
        }
        total += size_t(r);
    }
    return ssize_t(total);
}

size_t SNDWAV_P_WriteAll(int fd, const void* buf, size_t count)
{
    auto* p = static_cast<const uint8_t*>(buf);
    size_t total = 0;
    while (total < count) {
        const ssize_t r = write(fd, p + total, count - total);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        total += size_t(r);
    }
    return total;
}

int SNDWAV_PrepareWAVParams(WAVContainer_t* wav, uint32_t nLength)
{
    assert(wav);
    return SNDWAV_PrepareWAVParams_1(wav, 8000, 2, nLength);
}

int SNDWAV_PrepareWAVParams_1(WAVContainer_t* wav, int nRate, int nChanel, uint32_t nLength)
{
    assert(wav);
    const uint16_t channels = uint16_t(nChanel);
    const uint32_t rate = uint16_t(nRate);
    wav->header.magic = WAV_RIFF;
    wav->header.type = WAV_WAVE;
    wav->format.magic = WAV_FMT;
    wav->format.fmt_size = 16;
    wav->format.format = 1;
    wav->format.channels = channels;
    wav->format.sample_rate = rate;
    wav->format.sample_length = 16;
    wav->format.blocks_align = uint16_t(channels * 2);
    wav->format.bytes_p_second = uint32_t(wav->format.blocks_align) * rate;
    wav->chunk.type = WAV_DATA;
    wav->chunk.length = nLength ? nLength : wav->format.bytes_p_second * 3600;
    wav->header.length = wav->chunk.length + 36;
    return 0;
}

void SNDWAV_P_ReleasePcm(SNDPCMContainer_t* sndpcm)
{
    free(sndpcm->data_buf);
    if (sndpcm->log)
        snd_output_close(sndpcm->log);
    if (sndpcm->handle)
        snd_pcm_close(sndpcm->handle);
    *sndpcm = SNDPCMContainer_t{};
}

bool SNDWAV_P_AppendWhole(int fd, const void* buf, size_t count)
{
    const off_t end = lseek(fd, 0, SEEK_CUR);
    if (SNDWAV_P_WriteAll(fd, buf, count) == count)
        return true;
    const int err = errno;
    if (end >= 0 && ftruncate(fd, end) == 0)
        lseek(fd, end, SEEK_SET);
    errno = err;
    return false;
}
