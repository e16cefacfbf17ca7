// The service's command framing over arbitrary read boundaries: the first
// bytes of the input choose the sizes of the reads (1 to 256 bytes), the rest
// is the stream. However the stream is cut, the same commands must come out,
// in the same order, as when it arrives in one piece. (A zero byte ends a
// read's text, which depends on the cut: the stream has none.)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "server.h"

namespace {

void collect(void* user, const char* cmd)
{
    const size_t len = strlen(cmd);
    if (len >= SND_CMD_SIZE || memchr(cmd, '}', len))
        __builtin_trap();
    static_cast<std::vector<std::string>*>(user)->emplace_back(cmd, len);
}

constexpr size_t CUTS = 16;  // read sizes, used in turn

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < CUTS)
        return 0;
    std::string stream;
    for (size_t i = CUTS; i < size; ++i)
        if (data[i] != 0)
            stream += char(data[i]);

    static snd_reader_t whole, cut;  // 1 KiB each: not on the stack
    whole = snd_reader_t{};
    cut = snd_reader_t{};
    std::vector<std::string> expected, got;
    snd_reader_feed(&whole, stream.data(), stream.size(), collect, &expected);
    for (size_t at = 0, k = 0; at < stream.size(); ++k) {
        const size_t n = std::min<size_t>(size_t(data[k % CUTS]) + 1, stream.size() - at);
        snd_reader_feed(&cut, stream.data() + at, n, collect, &got);
        at += n;
    }
    if (got != expected || cut.len != whole.len || cut.skipping != whole.skipping ||
        memcmp(cut.acc, whole.acc, whole.len) != 0)
        __builtin_trap();
    return 0;
}
