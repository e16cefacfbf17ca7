// Arbitrary bytes as one kernel hot-plug datagram (zero-terminated
// "KEY=value" texts, the last one possibly cut off).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "manager/uevent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    // A telephone can only be announced by a HID message that names it (keys
    // and values are trimmed, so only the words themselves are sure to be there).
    if (parse_hid_uevent(text, size) &&
        (!memmem(text, size, "HID_ID", 6) || !memmem(text, size, "SUBSYSTEM", 9) ||
         !memmem(text, size, "hid", 3) || !memmem(text, size, "ACTION", 6)))
        __builtin_trap();
    return 0;
}
