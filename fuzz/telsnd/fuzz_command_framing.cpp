// The service's command framing over arbitrary read boundaries: the first
// bytes of the input choose the sizes of the reads (1 to 256 bytes), the rest
// is the stream, zero bytes included. However the stream is cut, the same
// commands must come out, in the same order, as when it arrives in one piece,
// and the reader must be left in the same state. Every command ends outside
// a JSON string and holds no "}" outside one.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "server.h"

namespace {

// Whether text is framed as a command must be: no "}" outside its strings,
// and not cut off inside a string (a "}" in a string ends nothing).
bool framed_by_strings(const char* text)
{
    bool in_string = false, escaped = false;
    for (const char* p = text; *p; ++p) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (*p == '\\')
                escaped = true;
            else if (*p == '"')
                in_string = false;
        } else if (*p == '"') {
            in_string = true;
        } else if (*p == '}') {
            return false;
        }
    }
    return !in_string;
}

void collect(void* user, const char* cmd)
{
    const size_t len = strlen(cmd);
    if (len >= SND_CMD_SIZE || !framed_by_strings(cmd))
        __builtin_trap();
    static_cast<std::vector<std::string>*>(user)->emplace_back(cmd, len);
}

constexpr size_t CUTS = 16;  // read sizes, used in turn

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < CUTS)
        return 0;
    const std::string stream(reinterpret_cast<const char*>(data) + CUTS, size - CUTS);

    static telsnd::reader_t whole, cut;  // 1 KiB each: not on the stack
    whole = telsnd::reader_t{};
    cut = telsnd::reader_t{};
    std::vector<std::string> expected, got;
    telsnd::reader_feed(&whole, stream.data(), stream.size(), collect, &expected);
    for (size_t at = 0, k = 0; at < stream.size(); ++k) {
        const size_t n = std::min<size_t>(size_t(data[k % CUTS]) + 1, stream.size() - at);
        telsnd::reader_feed(&cut, stream.data() + at, n, collect, &got);
        at += n;
    }
    if (got != expected || cut.len != whole.len || cut.skipping != whole.skipping ||
        cut.in_string != whole.in_string || cut.escaped != whole.escaped ||
        cut.has_zero != whole.has_zero || memcmp(cut.acc, whole.acc, whole.len) != 0)
        __builtin_trap();
    return 0;
}
