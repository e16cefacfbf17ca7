/*
 * Maps chip names to te_chip values and each te_chip to its constant model, and builds a default
 * HID report descriptor from a model's fields. chip_by_name searches the five known chips through
 * chip_name, which reads the name from chip_model. descriptor_for prefers a descriptor stored on
 * the telephone and falls back to report_descriptor when that is empty.
 */
#include "chip.h"

#include <strings.h>

#include "registry.h"

namespace vtel {

const char* chip_name(te_chip chip)
{
    return detail::chip_model(chip).name;
}

std::optional<te_chip> chip_by_name(std::string_view name)
{
    // Lengths must match before strncasecmp, so the match is whole and case-insensitive: "TL8258"
    // finds tl8258, but "tl82" finds nothing.
    for (te_chip c : {te_chip::sss1629, te_chip::ht82r83x, te_chip::tl8258, te_chip::std_headset,
                      te_chip::std_keypad}) {
        std::string_view n = chip_name(c);
        if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0)
            return c;
    }
    return std::nullopt;
}

namespace detail {

std::vector<uint8_t> CChipModel::report_descriptor() const
{
    std::vector<uint8_t> d;
    // A usage page that fits one byte uses the one-byte item 0x05; a wider one uses 0x06 with two
    // bytes, low first, so 0xFF00 becomes 06 00 FF.
    if (usage_page <= 0xFF)
        d.insert(d.end(), {0x05, static_cast<uint8_t>(usage_page)});
    else
        d.insert(d.end(), {0x06, static_cast<uint8_t>(usage_page & 0xFF),
                           static_cast<uint8_t>(usage_page >> 8)});
    d.insert(d.end(), {0x09, static_cast<uint8_t>(usage), 0xA1, 0x01});  // application
    // A report id of 0 means unnumbered reports, so no 0x85 item is written.
    if (report_id)
        d.insert(d.end(), {0x85, report_id});
    d.insert(d.end(), {0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08});  // bytes 0-255
    // Report counts are cast to one byte: a model with in_data 7 yields 95 07 before its input
    // item 81 02.
    d.insert(d.end(), {0x95, static_cast<uint8_t>(in_data), 0x09, 0x01, 0x81, 0x02});
    d.insert(d.end(), {0x95, static_cast<uint8_t>(out_data), 0x09, 0x01, 0x91, 0x02});
    d.push_back(0xC0);
    return d;
}

std::vector<uint8_t> CChipModel::descriptor_for(const phone& ph) const
{
    return ph.descriptor.empty() ? report_descriptor() : ph.descriptor;
}

const CChipModel& chip_model(te_chip chip)
{
    switch (chip) {
    case te_chip::std_headset: return std_headset_model();
    case te_chip::std_keypad: return std_keypad_model();
    case te_chip::ht82r83x: return ht82r83x_model();
    case te_chip::tl8258: return tl8258_model();
    // sss1629 and any value outside the listed cases fall through to the sss1629 model.
    case te_chip::sss1629: break;
    }
    return sss1629_model();
}

}  // namespace detail
}  // namespace vtel
