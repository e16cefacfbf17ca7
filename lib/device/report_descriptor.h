// A HID report descriptor reader for the telephony driver: it walks the
// items (main, global and local state, push and pop, report ids, sizes and
// counts, usage ranges) and finds, per report id, where the controls of a
// telephone sit. Only what lies inside a Telephony application collection
// counts; a keyboard's or a consumer-control collection on the same node is
// passed over.
//
// The descriptor comes from the device and is untrusted: every input gives
// either a layout or an error, never a read outside the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace hidrd {

// Usage pages and usages, as page << 16 | id.
constexpr uint16_t page_led = 0x08;
constexpr uint16_t page_telephony = 0x0B;

constexpr uint32_t usage(uint16_t page, uint16_t id)
{
    return (uint32_t(page) << 16) | id;
}

// Telephony page (0x0B).
constexpr uint32_t tel_phone = usage(page_telephony, 0x01);
constexpr uint32_t tel_headset = usage(page_telephony, 0x05);
constexpr uint32_t tel_hook_switch = usage(page_telephony, 0x20);
constexpr uint32_t tel_flash = usage(page_telephony, 0x21);
constexpr uint32_t tel_hold = usage(page_telephony, 0x23);
constexpr uint32_t tel_redial = usage(page_telephony, 0x24);
constexpr uint32_t tel_phone_mute = usage(page_telephony, 0x2F);
constexpr uint32_t tel_ringer = usage(page_telephony, 0x9E);
constexpr uint32_t tel_key_0 = usage(page_telephony, 0xB0);  // 0xB0-0xB9: 0-9
constexpr uint32_t tel_key_star = usage(page_telephony, 0xBA);
constexpr uint32_t tel_key_hash = usage(page_telephony, 0xBB);
constexpr uint32_t tel_key_a = usage(page_telephony, 0xBC);  // 0xBC-0xBF: A-D
constexpr uint32_t tel_key_d = usage(page_telephony, 0xBF);
// LED page (0x08).
constexpr uint32_t led_mute = usage(page_led, 0x09);
constexpr uint32_t led_off_hook = usage(page_led, 0x17);
constexpr uint32_t led_ring = usage(page_led, 0x18);
constexpr uint32_t led_hold = usage(page_led, 0x20);
constexpr uint32_t led_microphone = usage(page_led, 0x21);

// Whether the driver looks at this usage in an input or an output report.
bool input_of_interest(uint32_t usage);
bool output_of_interest(uint32_t usage);

// One variable control: its value sits in `size` bits from bit `bit` of the
// report's data (the report id byte not counted), least significant first.
struct te_control {
    uint32_t usage = 0;
    uint32_t bit = 0;
    uint8_t size = 0;
    bool operator==(const te_control&) const = default;
};

// An array of `count` slots of `size` bits from bit `bit`: each slot holds
// the index of a control that is active (a key held down), counted from
// `logical_min`; a value outside the usage list means none.
struct te_array {
    uint32_t bit = 0;
    uint8_t size = 0;
    uint32_t count = 0;
    int32_t logical_min = 0;
    // The usages in index order, as inclusive ranges.
    std::vector<std::pair<uint32_t, uint32_t>> ranges;

    // The usage at `index` (slot value minus logical_min), 0 for none.
    uint32_t usage_at(int64_t index) const;
    bool operator==(const te_array&) const = default;
};

struct te_report {
    uint8_t id = 0;                    // 0 when the device numbers no reports
    uint32_t bits = 0;                 // data bits of the report (the id byte not counted)
    std::vector<te_control> controls;  // the first control of each usage of interest
    std::vector<te_array> arrays;      // arrays that can name a usage of interest

    size_t bytes() const { return (bits + 7) / 8; }
    const te_control* control(uint32_t usage) const;
};

struct te_layout {
    bool telephony = false;  // a Telephony application collection was found
    bool numbered = false;   // the reports carry a report id byte
    // Only reports with a control of interest, in order of appearance.
    std::vector<te_report> inputs;
    std::vector<te_report> outputs;

    const te_report* input(uint8_t id) const;
    const te_report* output(uint8_t id) const;
    // The output report that carries `usage`, and the control; null when none.
    const te_report* output_with(uint32_t usage, const te_control** control) const;
};

// Largest descriptor the kernel hands out (HID_MAX_DESCRIPTOR_SIZE) and the
// largest report the reader takes; longer reports make the descriptor invalid.
constexpr size_t max_descriptor = 4096;
constexpr uint32_t max_report_bits = 4096 * 8;

// Parses a descriptor. Returns true and the layout, or false and a reason.
bool parse(std::span<const uint8_t> descriptor, te_layout& layout, std::string& error);

// The value of `size` bits (1-32) from bit `bit` of `data` (n bytes), least
// significant bit first; bits beyond the data read as 0.
uint32_t extract(const uint8_t* data, size_t n, uint32_t bit, uint8_t size);
// Sets `size` bits from bit `bit` of `data` (n bytes) to `value`; bits beyond
// the data are left out.
void insert(uint8_t* data, size_t n, uint32_t bit, uint8_t size, uint32_t value);

}  // namespace hidrd
