// Standard HID telephony devices: no frames on the wire, but Telephony and
// LED page usages at the places their report descriptor names. The test
// drives them with the same calls as the chip telephones (handset, key):
// the frames those calls build are turned into the device's input reports
// here, and the host's output reports into one frame per changed control.
//
// The bit positions below are written from the descriptors by hand, not
// read from them: the model must not share the host's reading of a
// descriptor.
#include "chip.h"
#include "frames.h"
#include "registry.h"

namespace vtel {

std::vector<uint8_t> headset_descriptor()
{
    return {// Volume keys: a consumer-control application, report 1.
            0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x15, 0x00, 0x25, 0x01, 0x09, 0xE9,
            0x09, 0xEA, 0x75, 0x01, 0x95, 0x02, 0x81, 0x02, 0x95, 0x06, 0x81, 0x03, 0xC0,
            // Telephony: Headset application.
            0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01,
            // Report 2: Hook Switch (absolute), Phone Mute; Flash, Redial (relative).
            0x85, 0x02, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x09, 0x20, 0x09, 0x2F, 0x95, 0x02,
            0x81, 0x22, 0x09, 0x21, 0x09, 0x24, 0x95, 0x02, 0x81, 0x06, 0x95, 0x04, 0x81, 0x03,
            // Report 3: LEDs Off-Hook, Mute, Ring, Hold.
            0x85, 0x03, 0x05, 0x08, 0x09, 0x17, 0x09, 0x09, 0x09, 0x18, 0x09, 0x20, 0x95, 0x04,
            0x91, 0x22, 0x95, 0x04, 0x91, 0x03,
            // Report 4: Ringer.
            0x85, 0x04, 0x05, 0x0B, 0x09, 0x9E, 0x95, 0x01, 0x91, 0x22, 0x95, 0x07, 0x91, 0x03,
            0xC0};
}

std::vector<uint8_t> keypad_phone_descriptor()
{
    return {// Telephony: Phone application, unnumbered reports.
            0x05, 0x0B, 0x09, 0x01, 0xA1, 0x01,
            // Hook Switch, then padding to the byte.
            0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0x09, 0x20, 0x81, 0x02, 0x95, 0x07,
            0x81, 0x03,
            // The keypad as an array of two 4-bit slots, in a pushed state.
            0xA4, 0x15, 0x01, 0x25, 0x0C, 0x75, 0x04, 0x95, 0x02, 0x19, 0xB0, 0x29, 0xBB, 0x81,
            0x00, 0xB4,
            // Output: Ring and Off-Hook LEDs, the Ringer, padding.
            0x05, 0x08, 0x09, 0x18, 0x09, 0x17, 0x95, 0x02, 0x91, 0x22, 0x05, 0x0B, 0x09, 0x9E,
            0x95, 0x01, 0x91, 0x22, 0x95, 0x05, 0x91, 0x03, 0xC0};
}

}  // namespace vtel

namespace vtel::detail {
namespace {

// Key codes of the key frames the test sends.
constexpr uint8_t m_digit_codes[12] = {0xEC, 0x7D, 0x7C, 0x7B, 0xBD, 0xBC,
                                       0xBB, 0xDD, 0xDC, 0xDB, 0xED, 0xEB};
constexpr uint8_t code_flash = 0xEA, code_redial = 0xBA, code_mute = 0x5B;

// One output control: where it sits and the usage id that names its frame.
struct out_bit {
    uint8_t report_id;
    int bit;
    uint8_t usage;
};

// What a device has, and where.
struct layout {
    bool numbered;
    uint8_t in_id;
    size_t in_len;   // data bytes of the input report
    int hook_bit;    // in the input report
    int mute_bit;    // Phone Mute, -1: none
    int flash_bit;   // -1: none
    int redial_bit;  // -1: none
    bool keypad;     // two 4-bit slots in byte 1
    size_t out_len;  // data bytes of every output report
    std::vector<out_bit> outputs;
};

void frame_opcodes_and_data(std::span<const uint8_t> bytes,
                            std::vector<std::pair<uint8_t, int>>& frames)
{
    // The test's calls build whole frames: FF, L, opcode, data.
    for (size_t i = 0; i + 2 < bytes.size();) {
        if (bytes[i] != 0xFF) {
            ++i;
            continue;
        }
        const size_t len = bytes[i + 1];
        const uint8_t op = bytes[i + 2];
        const int data = len >= 2 && i + 3 < bytes.size() ? bytes[i + 3] : -1;
        frames.emplace_back(op, data);
        i += 2 + (len ? len : 1);
    }
}

class CStdTelephonyModel final : public CChipModel {
public:
    CStdTelephonyModel(te_chip c, const char* n, uint16_t pid, uint16_t usage, const wchar_t* prod,
                       std::vector<uint8_t> desc, layout l)
        : CChipModel(c, n, 0x1209, pid, 0x000B, usage, 3, prod, l.numbered ? l.in_id : 0, l.in_len,
                     l.out_len),
          desc_(std::move(desc)), l_(std::move(l))
    {}

    std::vector<uint8_t> descriptor_for(const phone& ph) const override
    {
        return ph.descriptor.empty() ? desc_ : ph.descriptor;
    }

    // Without the telephone there is no state to translate with.
    bool unpack_output(std::span<const uint8_t>, std::vector<uint8_t>&) const override
    {
        return false;
    }
    void pack_input(std::span<const uint8_t>, std::vector<std::vector<uint8_t>>&) const override {}

    bool unpack_output(phone& ph, std::span<const uint8_t> r,
                       std::vector<uint8_t>& bytes) const override
    {
        if (r.size() != 1 + l_.out_len)
            return false;
        const uint8_t id = r[0];
        bool known = false;
        for (const out_bit& o : l_.outputs)
            known = known || o.report_id == id;
        if (!known)
            return false;
        std::vector<uint8_t>& before = ph.std_reports[0x100 + id];
        before.resize(l_.out_len, 0);
        for (const out_bit& o : l_.outputs) {
            if (o.report_id != id)
                continue;
            const uint8_t was = (before[o.bit / 8] >> (o.bit % 8)) & 1;
            const uint8_t now = (r[1 + o.bit / 8] >> (o.bit % 8)) & 1;
            if (was != now)
                build_frame(o.usage, {&now, 1}, bytes);
        }
        before.assign(r.begin() + 1, r.end());
        return true;
    }

    void pack_input(phone& ph, std::span<const uint8_t> bytes,
                    std::vector<std::vector<uint8_t>>& reports) const override
    {
        std::vector<std::pair<uint8_t, int>> frames;
        frame_opcodes_and_data(bytes, frames);
        std::vector<uint8_t>& state = ph.std_reports[l_.in_id];
        state.resize(l_.in_len, 0);
        auto emit = [&] {
            std::vector<uint8_t> r;
            if (l_.numbered)
                r.push_back(l_.in_id);
            r.insert(r.end(), state.begin(), state.end());
            reports.push_back(std::move(r));
        };
        auto set_bit = [&state](int bit, bool on) {
            const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
            state[bit / 8] = on ? (state[bit / 8] | mask) : (state[bit / 8] & ~mask);
        };
        // A press: the control is reported on, then off again.
        auto press_bit = [&](int bit) {
            if (bit < 0)
                return;
            set_bit(bit, true);
            emit();
            set_bit(bit, false);
            emit();
        };
        for (const auto& [op, data] : frames) {
            if (op == evt::handset_up || op == evt::handset_down) {
                set_bit(l_.hook_bit, op == evt::handset_up);
                emit();
            } else if ((op == evt::key || op == 0xE1) && data >= 0) {
                if (data == code_flash) {
                    press_bit(l_.flash_bit);
                } else if (data == code_redial) {
                    press_bit(l_.redial_bit);
                } else if (data == code_mute) {
                    press_bit(l_.mute_bit);
                } else if (l_.keypad) {
                    for (uint8_t k = 0; k < 12; ++k) {
                        if (m_digit_codes[k] != data)
                            continue;
                        state[1] = static_cast<uint8_t>(k + 1);  // slot 0
                        emit();
                        state[1] = 0;
                        emit();
                    }
                }
            }
            // Anything else has no usage on such a device.
        }
    }

private:
    std::vector<uint8_t> desc_;
    layout l_;
};

}  // namespace

const CChipModel& std_headset_model()
{
    static const CStdTelephonyModel m(
        te_chip::std_headset, "std-headset", 0x7E11, 0x0005, L"Standard Telephony Headset",
        headset_descriptor(),
        layout{true,
               2,
               1,
               0,
               1,
               2,
               3,
               false,
               1,
               {{3, 0, 0x17}, {3, 1, 0x09}, {3, 2, 0x18}, {3, 3, 0x20}, {4, 0, 0x9E}}});
    return m;
}

const CChipModel& std_keypad_model()
{
    static const CStdTelephonyModel m(
        te_chip::std_keypad, "std-keypad", 0x7E12, 0x0001, L"Standard Telephony Keypad Phone",
        keypad_phone_descriptor(),
        layout{false, 0, 2, 0, -1, -1, -1, true, 1, {{0, 0, 0x18}, {0, 1, 0x17}, {0, 2, 0x9E}}});
    return m;
}

}  // namespace vtel::detail
