// Report framing of one telephone interface chip: what the host writes to it
// and what it hands back, byte for byte as hidapi sees them.
#pragma once

#include "vtel.h"

#include <cstdint>
#include <span>
#include <vector>

namespace vtel::detail {

struct phone;

// One fixture per chip (chip_<name>.cpp). The objects are constant and live
// for the whole process.
class CChipModel {
public:
    virtual ~CChipModel() = default;

    te_chip chip;
    const char* name;
    uint16_t vid, pid, usage_page, usage;
    int interface_number;
    const wchar_t* product;
    // Report id of both directions, 0 for unnumbered reports, and the data
    // bytes of one input and one output report (the id not counted): what a
    // USB device of this chip declares in its report descriptor.
    uint8_t report_id;
    size_t in_data, out_data;

    // The HID report descriptor a USB device of this chip presents.
    std::vector<uint8_t> report_descriptor() const;

    // Appends the command bytes carried by one written report; false when the
    // report is not an output report of this chip (nothing appended).
    virtual bool unpack_output(std::span<const uint8_t> report,
                               std::vector<uint8_t>& bytes) const = 0;

    // Cuts a byte stream from the telephone into input reports.
    virtual void pack_input(std::span<const uint8_t> bytes,
                            std::vector<std::vector<uint8_t>>& reports) const = 0;

    // Per-telephone forms, for devices whose layout is the telephone's own
    // (called with the registry lock held, which guards the telephone's
    // state); the chips' reports depend on the chip only.
    virtual std::vector<uint8_t> descriptor_for(const phone& ph) const;
    virtual bool unpack_output(phone& /*ph*/, std::span<const uint8_t> report,
                               std::vector<uint8_t>& bytes) const
    {
        return unpack_output(report, bytes);
    }
    virtual void pack_input(phone& /*ph*/, std::span<const uint8_t> bytes,
                            std::vector<std::vector<uint8_t>>& reports) const
    {
        pack_input(bytes, reports);
    }

    // Last touch on a packed report as it is handed to a reader, for chips
    // whose reports depend on what the telephone delivered before: `state`
    // is the telephone's own (zero at plug-in). Called under the registry
    // lock, which guards `state`.
    virtual void deliver(std::vector<uint8_t>& /*report*/, uint8_t& /*state*/) const {}

protected:
    CChipModel(te_chip c, const char* n, uint16_t v, uint16_t p, uint16_t up, uint16_t u, int iface,
               const wchar_t* prod, uint8_t id, size_t in, size_t out)
        : chip(c), name(n), vid(v), pid(p), usage_page(up), usage(u), interface_number(iface),
          product(prod), report_id(id), in_data(in), out_data(out)
    {}
};

const CChipModel& chip_model(te_chip chip);
const CChipModel& sss1629_model();
const CChipModel& ht82r83x_model();
const CChipModel& tl8258_model();
const CChipModel& std_headset_model();
const CChipModel& std_keypad_model();

}  // namespace vtel::detail
