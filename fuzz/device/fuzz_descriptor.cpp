// Arbitrary bytes as a device's report descriptor; when they parse, the same
// bytes are read as reports through the layout.
#include <cstddef>
#include <cstdint>
#include <string>

#include "device/report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A rejected descriptor must come with an error message; an empty one traps.
    hidrd::te_layout layout;
    std::string error;
    if (!hidrd::parse({data, size}, layout, error)) {
        if (error.empty())
            __builtin_trap();
        return 0;
    }
    for (const auto* list : {&layout.inputs, &layout.outputs}) {
        for (const hidrd::te_report& r : *list) {
            if (r.bits > hidrd::max_report_bits)
                __builtin_trap();
            for (const hidrd::te_control& c : r.controls) {
                // Every control must be 1 to 32 bits wide and lie inside its report; the sum is
                // taken in 64 bits so it cannot wrap past the check.
                if (c.size == 0 || c.size > 32 || uint64_t{c.bit} + c.size > r.bits)
                    __builtin_trap();
                (void)hidrd::extract(data, size, c.bit, c.size);
            }
            for (const hidrd::te_array& a : r.arrays) {
                if (uint64_t{a.bit} + uint64_t{a.size} * a.count > r.bits)
                    __builtin_trap();
                // The input bytes themselves are read as a report; at most 64 slots are read, and
                // each value is offset by logical_min before its usage is looked up.
                for (uint32_t slot = 0; slot < a.count && slot < 64; ++slot)
                    (void)a.usage_at(hidrd::extract(data, size, a.bit + slot * a.size, a.size) -
                                     int64_t{a.logical_min});
            }
        }
    }
    return 0;
}
