/*
 * Lists the ALSA PCM devices of one stream direction as JSON and sets mixer levels by running
 * amixer. snd_device_list walks every card and its devices and passes each one found to
 * device_list_add, which appends entries to {"playlist":[ or {"recordlist":[ in the caller's
 * buffer. Once an entry no longer fits, device_list_add stops adding, so the closing "]}" still
 * fits. set_volume_mixer computes a raw level with mixer_raw_level, which is used only in its log
 * line, builds amixer's arguments with mixer_command, spawns amixer with an empty signal mask and
 * waits for it to exit.
 */
#include "snd_card.h"

#include <alsa/asoundlib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Passed to posix_spawnp so amixer inherits the service's environment.
extern char** environ;

namespace {

// device_list_add keeps room for this suffix and its terminator after every entry.
constexpr char SUFFIX[] = "]}";

// JSON string content: quotes and backslashes escaped, control bytes dropped.
void SND_P_JsonText(char* out, size_t size, const char* in)
{
    size_t n = 0;
    // n + 1 < size keeps a byte for the terminator, so size must be at least 1. Bytes of 0x80 and
    // above pass unchanged.
    for (; *in && n + 1 < size; ++in) {
        const unsigned char c = static_cast<unsigned char>(*in);
        if (c < 0x20)
            continue;
        if (c == '"' || c == '\\') {
            // An escaped character needs two slots. For example, with size 4 and input ab" the
            // quote is reached at n = 2, and since 2 + 2 >= 4 the output stops at "ab".
            if (n + 2 >= size)
                break;
            out[n++] = '\\';
        }
        out[n++] = char(c);
    }
    out[n] = '\0';
}

void SND_P_Append(telsnd::device_list_t* l, const char* text)
{
    const size_t n = strlen(text);
    // Appending is all or nothing: text that would not fit with its terminator is skipped whole,
    // and the buffer stays terminated.
    if (l->len + n < l->size) {
        memcpy(l->buf + l->len, text, n + 1);
        l->len += n;
    }
}

}  // namespace

void telsnd::device_list_begin(telsnd::device_list_t* l, char* buf, size_t size, int nPlaySnd)
{
    *l = telsnd::device_list_t{buf, size, 0, 0, false};
    // With size 0 nothing is written, and every later append is skipped.
    if (size)
        buf[0] = '\0';
    SND_P_Append(l, nPlaySnd ? "{\"playlist\":[" : "{\"recordlist\":[");
}

void telsnd::device_list_add(telsnd::device_list_t* l, const char* card_name, const char* pcm_name,
                             int card, int device)
{
    // count grows for every device reported, including those not added, so snd_device_list returns
    // the number of devices found. Only index 0 goes without a leading comma.
    const int index = l->count++;
    if (index >= SND_LIST_MAX_ITEMS || l->cut)
        return;
    char raw[128], name[128], item[256];
    // Card and PCM names longer than 127 characters in total are cut here, and escaping can
    // shorten them further.
    snprintf(raw, sizeof raw, "%s:%s", card_name, pcm_name);
    SND_P_JsonText(name, sizeof name, raw);
    const int n = snprintf(item, sizeof item, "%s{\"name\":\"%s\",\"device\":\"plughw:%d,%d\"}",
                           index ? "," : "", name, card, device);
    // sizeof SUFFIX includes the terminator. Once one entry is cut, all later ones are skipped, so
    // the list never has a gap.
    if (n < 0 || l->len + size_t(n) + sizeof SUFFIX > l->size) {
        l->cut = true;
        return;
    }
    SND_P_Append(l, item);
}

void telsnd::device_list_end(telsnd::device_list_t* l)
{
    SND_P_Append(l, SUFFIX);
}

int snd_device_list(int nPlaySnd, char* sDeviceName, size_t size)
{
    puts("snd_device_list 00");
    const snd_pcm_stream_t stream = nPlaySnd ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
    telsnd::device_list_t list;
    telsnd::device_list_begin(&list, sDeviceName, size, nPlaySnd);

    int card = -1;
    // snd_card_next sets card to -1 when there is no card.
    if (snd_card_next(&card) < 0 || card < 0) {
        puts("no soundcards found...");
        telsnd::device_list_end(&list);
        return 0;
    }
    snd_ctl_card_info_t* info;
    snd_pcm_info_t* pcminfo;
    // The alloca-backed info objects live only until this function returns.
    snd_ctl_card_info_alloca(&info);
    snd_pcm_info_alloca(&pcminfo);
    printf("**** List of %s Hardware Devices ****\n", snd_pcm_stream_name(stream));
    while (card >= 0) {
        char name[32];
        snprintf(name, sizeof name, "hw:%d", card);
        snd_ctl_t* handle;
        int err = snd_ctl_open(&handle, name, 0);
        if (err < 0) {
            printf("control open (%i): %s\n", card, snd_strerror(err));
        } else if ((err = snd_ctl_card_info(handle, info)) < 0) {
            printf("control hardware info (%i): %s\n", card, snd_strerror(err));
            snd_ctl_close(handle);
        } else {
            int dev = -1;
            for (;;) {
                if (snd_ctl_pcm_next_device(handle, &dev) < 0)
                    puts("snd_ctl_pcm_next_device");
                // dev becomes -1 after the card's last device.
                if (dev < 0)
                    break;
                snd_pcm_info_set_device(pcminfo, unsigned(dev));
                snd_pcm_info_set_subdevice(pcminfo, 0);
                snd_pcm_info_set_stream(pcminfo, stream);
                if ((err = snd_ctl_pcm_info(handle, pcminfo)) < 0) {
                    // -ENOENT, for a device without this stream direction, skips the device with
                    // no message.
                    if (err != -ENOENT)
                        printf("control digital audio info (%i): %s\n", card, snd_strerror(err));
                    continue;
                }
                telsnd::device_list_add(&list, snd_ctl_card_info_get_name(info),
                                        snd_pcm_info_get_name(pcminfo), card, dev);
                printf("card %i: %s [%s], device %i: %s [%s]\n", card,
                       snd_ctl_card_info_get_id(info), snd_ctl_card_info_get_name(info), dev,
                       snd_pcm_info_get_id(pcminfo), snd_pcm_info_get_name(pcminfo));
                // The subdevices are only logged; they do not appear in the list.
                const unsigned total = snd_pcm_info_get_subdevices_count(pcminfo);
                printf("  Subdevices: %i/%i\n", int(snd_pcm_info_get_subdevices_avail(pcminfo)),
                       int(total));
                for (unsigned idx = 0; idx < total; ++idx) {
                    snd_pcm_info_set_subdevice(pcminfo, idx);
                    if ((err = snd_ctl_pcm_info(handle, pcminfo)) < 0)
                        printf("control digital audio playback info (%i): %s\n", card,
                               snd_strerror(err));
                    else
                        printf("  Subdevice #%i: %s\n", int(idx),
                               snd_pcm_info_get_subdevice_name(pcminfo));
                }
            }
            snd_ctl_close(handle);
        }
        if (snd_card_next(&card) < 0) {
            puts("snd_card_next");
            break;
        }
    }
    telsnd::device_list_end(&list);
    return list.count;
}

namespace {

// Paired breakpoints: m_percent[i] corresponds to m_raw[i], and both rise monotonically.
constexpr int m_percent[22] = {0,  10, 11, 13, 14, 16, 18, 21, 23, 26, 30,
                               33, 38, 42, 48, 54, 61, 68, 77, 87, 98, 100};
constexpr int m_raw[22] = {0,   50,  100, 150, 200, 250, 300, 350, 400, 450,  500,
                           550, 600, 650, 700, 750, 800, 850, 900, 950, 1000, 1008};

}  // namespace

int telsnd::mixer_raw_level(int volume, int nSpk)
{
    // 64-bit: the level is any int the client sent.
    int64_t raw = int64_t(volume) * (nSpk ? 1008 : 496) / 100;
    // With nSpk 1 the level is interpolated between breakpoints. For example, for volume 12 the
    // first m_percent at or above it is 13 (i = 3), so raw = 100 + 50 * (12 - 11) / (13 - 11) =
    // 125. Volumes above 100 find no breakpoint and keep the linear value, for example 150 * 1008
    // / 100 = 1512. Any other nonzero nSpk uses only the linear scale by 1008.
    if (nSpk == 1) {
        for (int i = 1; i <= 21; ++i) {
            if (m_percent[i] >= volume) {
                raw = m_raw[i - 1] + int64_t(m_raw[i] - m_raw[i - 1]) *
                                         (int64_t(volume) - m_percent[i - 1]) /
                                         (m_percent[i] - m_percent[i - 1]);
                printf("find: %d %d %d %d %d\n", i, m_percent[i], m_raw[i], volume, int(raw));
                break;
            }
        }
    }
    return raw > INT_MAX ? INT_MAX : raw < INT_MIN ? INT_MIN : int(raw);
}

bool telsnd::mixer_command(const char* sDevice, int volume, int nSpk, telsnd::mixer_cmd_t* cmd)
{
    // The card is the text after the first colon: "plughw:1,0" gives "1,0", and a device with
    // nothing after the colon is refused.
    const char* colon = strchr(sDevice, ':');
    if (!colon || !colon[1])
        return false;
    snprintf(cmd->card, sizeof cmd->card, "%s", colon + 1);
    snprintf(cmd->level, sizeof cmd->level, "%d%%", volume);
    int n = 0;
    cmd->argv[n++] = "amixer";
    // The test looks for a '0' anywhere in the card text, so "1,0" also selects the Master form.
    if (nSpk == 1 && strchr(cmd->card, '0')) {
        cmd->argv[n++] = "set";
        cmd->argv[n++] = "Master";
    } else {
        cmd->argv[n++] = "-c";
        cmd->argv[n++] = cmd->card;
        cmd->argv[n++] = "cset";
        cmd->argv[n++] = nSpk == 1 ? "numid=4" : "numid=6";
    }
    cmd->argv[n++] = cmd->level;
    cmd->argv[n] = nullptr;
    return true;
}

void set_volume_mixer(const char* sDevice, int volume, int nSpk)
{
    const int raw = telsnd::mixer_raw_level(volume, nSpk);
    telsnd::mixer_cmd_t cmd;
    if (!telsnd::mixer_command(sDevice, volume, nSpk, &cmd)) {
        fprintf(stderr, "setvolume: no card in device \"%s\"\n", sDevice);
        return;
    }
    fflush(stdout);  // the tool writes to the same output
    pid_t pid;
    // The service blocks its stop signals; the tool must not inherit that.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // posix_spawnp searches PATH for amixer and returns an error code rather than setting errno.
    const int err =
        posix_spawnp(&pid, "amixer", nullptr, &attr, const_cast<char* const*>(cmd.argv), environ);
    posix_spawnattr_destroy(&attr);
    if (err) {
        fprintf(stderr, "setvolume: cannot run amixer: %s\n", strerror(err));
    } else {
        int status;
        // The child is reaped, retrying on interruption; its exit status is ignored.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    printf("setvolume %d %d%% %d\n", nSpk, volume, raw);
}
