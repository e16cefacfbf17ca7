// Arbitrary bytes through the reader's command splitting, command recognition
// and field extraction. Commands with effects outside the process (playback,
// recording into named files, amixer) are parsed but not carried out.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "command_json.h"
#include "server.h"
#include "snd_card.h"

namespace {

void handle(void*, const char* cmd)
{
    if (strlen(cmd) >= SND_CMD_SIZE)
        __builtin_trap();
    char file[256], dev[64], vdev[24];
    int repeat, value, spk;
    // Standard JSON is read as its compact form: dispatch on that, so that
    // commands with effects are recognised here whatever form they take.
    char compact[SND_CMD_SIZE];
    const int form = telsnd::command_to_compact(cmd, compact, sizeof compact);
    if (form < 0)
        return;
    if (form > 0) {
        if (strnlen(compact, sizeof compact) >= sizeof compact)
            __builtin_trap();
        cmd = compact;
    }
    switch (telsnd::find_command(cmd)) {
    case telsnd::SND_CMD_GET_PLAY:
    case telsnd::SND_CMD_GET_RECORD:
    case telsnd::SND_CMD_GET_ALL:
    case telsnd::SND_CMD_EXITPLAY:
    case telsnd::SND_CMD_PAUSEWAVE:
    case telsnd::SND_CMD_RESUMEWAVE:
    case telsnd::SND_CMD_EXITRECORD:
    case telsnd::SND_CMD_STATUS:
    case telsnd::SND_CMD_NONE: {
        char reply[SND_REPLY_SIZE];
        memset(reply, 0, sizeof reply);
        if (ParseSocketData(cmd, reply) && strnlen(reply, sizeof reply) >= sizeof reply)
            __builtin_trap();
        break;
    }
    case telsnd::SND_CMD_PLAYWAVE:
    case telsnd::SND_CMD_RECORDWAVE: get_cmdinfo_from_json(cmd, file, dev, &repeat); break;
    case telsnd::SND_CMD_SETVOLUME:
        if (get_volume_fields(cmd, vdev, &value, &spk) == 0) {
            telsnd::mixer_cmd_t m;
            telsnd::mixer_command(vdev, value, spk, &m);
            telsnd::mixer_raw_level(value, spk);
        }
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The service narrates every command on standard output; keep it quiet.
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    telsnd::reader_t reader{};
    // Feed in reads of at most 256 bytes, as the service receives them.
    for (size_t at = 0; at < size;) {
        size_t n = size - at < SND_RECV_SIZE ? size - at : SND_RECV_SIZE;
        const char* chunk = reinterpret_cast<const char*>(data + at);
        telsnd::reader_feed(&reader, chunk, n, handle, nullptr);
        at += n;
    }
    return 0;
}
