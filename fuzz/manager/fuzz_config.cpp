// Arbitrary bytes as the user's configuration file.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "manager/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const auto beatheart = config_beatheart(text, size);
    // A setting can only come from a line that names it within the head.
    const size_t head = size < kConfigLimit ? size : kConfigLimit;
    if (beatheart && !memmem(text, head, "BEATHEART", 9))
        __builtin_trap();
    return 0;
}
