/*
 * Parses a HID report descriptor into a te_layout: which input and output reports carry the
 * telephony usages the driver reads, where each field sits in bits, and whether any Telephony
 * application collection exists. read_item decodes one item at a time. CParser::run passes global
 * items into the current global state, which has a push/pop stack, and local items into a list of
 * usage ranges that is cleared after every main item. Main items open or close collections or
 * place a field. Bit offsets grow per (main tag, report id), so each report's fields line up in
 * descriptor order, and finish stores each report's total length. extract and insert then read and
 * write those little-endian bit fields, stopping at the buffer's end.
 */
#include "device/report_descriptor.h"

#include <algorithm>
#include <map>

namespace hidrd {

namespace {

// Item types and tags of short items (byte 0: tag << 4 | type << 2 | size).
enum : uint8_t { type_main = 0, type_global = 1, type_local = 2, type_reserved = 3 };
enum : uint8_t {
    main_input = 0x8,
    main_output = 0x9,
    main_collection = 0xA,
    main_feature = 0xB,
    main_end_collection = 0xC,
};
enum : uint8_t {
    global_usage_page = 0x0,
    global_logical_min = 0x1,
    global_logical_max = 0x2,
    global_report_size = 0x7,
    global_report_id = 0x8,
    global_report_count = 0x9,
    global_push = 0xA,
    global_pop = 0xB,
};
enum : uint8_t { local_usage = 0x0, local_usage_min = 0x1, local_usage_max = 0x2 };
// Prefix of a long item: this byte, a data-size byte, a tag byte, then the data.
constexpr uint8_t long_item = 0xFE;
constexpr uint8_t collection_application = 0x01;
// Main item flags.
constexpr uint32_t flag_constant = 0x01;
// Set, each field of the item has its own usage; clear, the fields are array slots holding usage
// indices. flag_constant marks padding, which field skips.
constexpr uint32_t flag_variable = 0x02;

// Limits that no real device comes near; beyond them the descriptor is
// refused (stack depths) or the extra items are not looked at (usages).
constexpr size_t max_push_depth = 16;
constexpr size_t max_collection_depth = 64;
// Usages past this many in one local state are dropped; the fields they would name stay unmatched.
constexpr size_t max_local_usages = 256;

// Keypad usages are not listed here: range_has_interest tests them as the span tel_key_0 through
// tel_key_d.
constexpr uint32_t m_input_usages[] = {tel_hook_switch, tel_flash, tel_hold, tel_redial,
                                       tel_phone_mute};
constexpr uint32_t m_output_usages[] = {tel_ringer, led_mute, led_off_hook,
                                        led_ring,   led_hold, led_microphone};

// Only the global items the parser needs; push copies the whole struct and pop restores it, report
// id and usage page included.
struct global_state {
    uint16_t usage_page = 0;
    int32_t logical_min = 0;
    uint32_t report_size = 0;
    uint32_t report_count = 0;
    uint8_t report_id = 0;
};

// A usage as written: 4-byte usages carry their page, shorter ones take the
// usage page in force at the main item.
struct local_usage_item {
    uint32_t value;
    bool extended;
};

struct usage_range {
    local_usage_item lo, hi;
};

// have_min pairs a Usage Minimum with the next Usage Maximum; a Maximum without a Minimum before
// it is ignored.
struct local_state {
    std::vector<usage_range> usages;
    bool have_min = false;
    local_usage_item min{0, false};

    void clear()
    {
        usages.clear();
        have_min = false;
    }
};

// A 4-byte usage already holds its page in the upper 16 bits; a shorter one is joined to `page`.
uint32_t resolve(const local_usage_item& u, uint16_t page)
{
    return u.extended ? u.value : usage(page, static_cast<uint16_t>(u.value));
}

// The kinds of usage the driver reads from a range of usages.
bool range_has_interest(uint32_t lo, uint32_t hi, bool input)
{
    if (input) {
        // Overlap test, so a range that covers only part of the keypad still counts.
        if (lo <= tel_key_d && hi >= tel_key_0)
            return true;
        for (uint32_t u : m_input_usages)
            if (lo <= u && u <= hi)
                return true;
        return false;
    }
    for (uint32_t u : m_output_usages)
        if (lo <= u && u <= hi)
            return true;
    return false;
}

// Finds the report with this id or appends one. The reference points into the vector and is
// invalid after the next append to the same list.
te_report& report_for(std::vector<te_report>& list, uint8_t id)
{
    for (te_report& r : list)
        if (r.id == id)
            return r;
    list.push_back(te_report{});
    list.back().id = id;
    return list.back();
}

// One item of a descriptor, as read from its bytes.
struct item_t {
    uint8_t type = type_reserved;
    uint8_t tag = 0;
    uint8_t size = 0;    // data bytes: 0, 1, 2 or 4
    uint32_t value = 0;  // the data, unsigned
    int32_t svalue = 0;  // the data, signed (for the logical minimum)
};

// Reads the item at `pos` into `item` and moves `pos` past it. A long item
// (no standard ones exist) is read as a reserved item, which the parser
// passes over. False, with `error` set, for an item cut short.
bool read_item(std::span<const uint8_t> d, size_t& pos, item_t& item, std::string& error)
{
    // The caller keeps pos below d.size(), so this byte and the subtractions below never go past
    // the end.
    const uint8_t prefix = d[pos];
    if (prefix == long_item) {
        if (d.size() - pos < 3) {
            error = "long item cut short";
            return false;
        }
        // Example: FE 02 xx a b is a long item of 3 + 2 = 5 bytes.
        const size_t length = 3 + size_t{d[pos + 1]};
        if (d.size() - pos < length) {
            error = "long item cut short";
            return false;
        }
        pos += length;
        item = item_t{};
        return true;
    }
    // Size code 3 means 4 data bytes. Example: prefix 0x15 gives size 1, type 1 (global) and tag 1
    // (Logical Minimum).
    size_t size = prefix & 0x3;
    if (size == 3)
        size = 4;
    if (d.size() - pos - 1 < size) {
        error = "item cut short at byte " + std::to_string(pos);
        return false;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i)
        value |= uint32_t{d[pos + 1 + i]} << (8 * i);
    // Sign-extends by data size: one byte 0xFF gives value 255 and svalue -1.
    int32_t svalue = static_cast<int32_t>(value);
    if (size == 1)
        svalue = static_cast<int8_t>(value);
    else if (size == 2)
        svalue = static_cast<int16_t>(value);
    item.type = (prefix >> 2) & 0x3;
    item.tag = prefix >> 4;
    item.size = static_cast<uint8_t>(size);
    item.value = value;
    item.svalue = svalue;
    pos += 1 + size;
    return true;
}

class CParser {
public:
    bool run(std::span<const uint8_t> d, te_layout& layout, std::string& error);

private:
    bool global_item(const item_t& item, std::string& error);
    void local_item(const item_t& item);
    bool finish(te_layout& layout, std::string& error);
    bool main_item(uint8_t tag, uint32_t value, std::string& error);
    bool field(uint8_t tag, uint32_t flags, std::string& error);
    void record_variable(std::vector<te_report>& list, uint32_t bit,
                         const std::vector<std::pair<uint32_t, uint32_t>>& ranges, bool input);

    global_state g;
    std::vector<global_state> stack;
    local_state l;
    // Pushed on Collection and popped on End Collection, so telephony_depth drops only when a
    // Telephony application closes.
    std::vector<bool> collections;  // per open collection: a Telephony application
    size_t telephony_depth = 0;     // open Telephony application collections
    // Running bit count of each report, kept apart for Input, Output and Feature, because those
    // reports share ids but not bit positions.
    std::map<std::pair<uint8_t, uint8_t>, uint32_t> offsets;  // (main tag, id) -> bits
    te_layout out;
};

bool CParser::run(std::span<const uint8_t> d, te_layout& layout, std::string& error)
{
    // A longer descriptor is refused before any item is read.
    if (d.size() > max_descriptor) {
        error = "descriptor longer than 4096 bytes";
        return false;
    }
    size_t pos = 0;
    while (pos < d.size()) {
        item_t item;
        if (!read_item(d, pos, item, error))
            return false;
        switch (item.type) {
        case type_main:
            if (!main_item(item.tag, item.value, error))
                return false;
            break;
        case type_global:
            if (!global_item(item, error))
                return false;
            break;
        case type_local: local_item(item); break;
        default: break;  // reserved, and long items
        }
    }
    return finish(layout, error);
}

bool CParser::global_item(const item_t& item, std::string& error)
{
    switch (item.tag) {
    case global_usage_page: g.usage_page = static_cast<uint16_t>(item.value); break;
    case global_logical_min: g.logical_min = item.svalue; break;
    case global_report_size: g.report_size = item.value; break;
    case global_report_count: g.report_count = item.value; break;
    case global_report_id:
        // Id 0 is refused. Once any id appears, the whole layout is numbered and every input
        // report is read with a leading id byte.
        if (item.value == 0 || item.value > 0xFF) {
            error = "report id " + std::to_string(item.value) + " out of range";
            return false;
        }
        g.report_id = static_cast<uint8_t>(item.value);
        out.numbered = true;
        break;
    case global_push:
        if (stack.size() >= max_push_depth) {
            error = "push nested too deep";
            return false;
        }
        stack.push_back(g);
        break;
    case global_pop:
        if (stack.empty()) {
            error = "pop without push";
            return false;
        }
        g = stack.back();
        stack.pop_back();
        break;
    default: break;  // logical maximum, physical range, units
    }
    return true;
}

void CParser::local_item(const item_t& item)
{
    const local_usage_item u{item.value, item.size == 4};
    if (item.tag == local_usage) {
        if (l.usages.size() < max_local_usages)
            l.usages.push_back({u, u});
    } else if (item.tag == local_usage_min) {
        l.min = u;
        l.have_min = true;
    } else if (item.tag == local_usage_max && l.have_min) {
        if (l.usages.size() < max_local_usages)
            l.usages.push_back({l.min, u});
        l.have_min = false;
    }
    // Designators, strings and delimiters are not used.
}

// The end of the descriptor: every collection closed, each report's length.
bool CParser::finish(te_layout& layout, std::string& error)
{
    if (!collections.empty()) {
        error = "collection not closed";
        return false;
    }
    // The length counts every field of the report, constant padding and unwanted usages included,
    // because field advances the offset before it filters.
    for (std::vector<te_report>* list : {&out.inputs, &out.outputs}) {
        const uint8_t tag = list == &out.inputs ? main_input : main_output;
        for (te_report& r : *list)
            r.bits = offsets[{tag, r.id}];
    }
    layout = std::move(out);
    return true;
}

bool CParser::main_item(uint8_t tag, uint32_t value, std::string& error)
{
    switch (tag) {
    case main_collection: {
        if (collections.size() >= max_collection_depth) {
            error = "collections nested too deep";
            return false;
        }
        bool telephony = false;
        // Only the first usage decides. Example: Usage Page (Telephony), Usage (Phone), Collection
        // (Application) gives a usage whose upper 16 bits are page_telephony.
        if ((value & 0xFF) == collection_application && !l.usages.empty()) {
            const uint32_t u = resolve(l.usages.front().lo, g.usage_page);
            telephony = (u >> 16) == page_telephony;
        }
        collections.push_back(telephony);
        if (telephony) {
            ++telephony_depth;
            out.telephony = true;
        }
        break;
    }
    case main_end_collection:
        if (collections.empty()) {
            error = "end of a collection that was not opened";
            return false;
        }
        if (collections.back())
            --telephony_depth;
        collections.pop_back();
        break;
    case main_input:
    case main_output:
    case main_feature:
        if (!field(tag, value, error))
            return false;
        break;
    default: break;
    }
    // Local items apply only to the next main item, so usages never carry over to a later field.
    l.clear();
    return true;
}

bool CParser::field(uint8_t tag, uint32_t flags, std::string& error)
{
    // Taken and advanced for every field, including ones skipped below, so later fields land on
    // their true bit positions.
    uint32_t& offset = offsets[{tag, g.report_id}];
    // Computed in 64 bits so that a huge size times count cannot wrap past the limit check.
    const uint64_t bits = uint64_t{g.report_size} * g.report_count;
    if (offset + bits > max_report_bits) {
        error = "report " + std::to_string(g.report_id) + " longer than 4096 bytes";
        return false;
    }
    const uint32_t bit = offset;
    offset += static_cast<uint32_t>(bits);

    const bool input = tag == main_input;
    // Feature fields, fields outside a Telephony application, padding, and fields wider than
    // extract reads (32 bits) or of zero size or count only take up space.
    if (tag == main_feature || telephony_depth == 0 || (flags & flag_constant) ||
        g.report_size == 0 || g.report_size > 32 || g.report_count == 0)
        return true;

    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    bool interest = false;
    for (const usage_range& r : l.usages) {
        const uint32_t lo = resolve(r.lo, g.usage_page);
        const uint32_t hi = resolve(r.hi, g.usage_page);
        // A maximum below its minimum names no usage; the range is left out of the indexing, so
        // later ranges move down.
        if (hi < lo)
            continue;  // an empty range names no usage
        ranges.emplace_back(lo, hi);
        interest = interest || range_has_interest(lo, hi, input);
    }
    if (!interest)
        return true;
    std::vector<te_report>& list = input ? out.inputs : out.outputs;
    // Variable items give fixed controls; selector (array) items keep their ranges so that
    // usage_at can map slot values at read time.
    if (flags & flag_variable) {
        record_variable(list, bit, ranges, input);
        return true;
    }
    // A slot value minus logical_min indexes the concatenated ranges.
    te_array a;
    a.bit = bit;
    a.size = static_cast<uint8_t>(g.report_size);
    a.count = g.report_count;
    a.logical_min = g.logical_min;
    a.ranges = std::move(ranges);
    report_for(list, g.report_id).arrays.push_back(std::move(a));
    return true;
}

// A variable item: field i carries the i-th usage of the list; fields beyond
// the list repeat its last usage. Only the first field of each usage counts.
void CParser::record_variable(std::vector<te_report>& list, uint32_t bit,
                              const std::vector<std::pair<uint32_t, uint32_t>>& ranges, bool input)
{
    // The list is fixed, so only these usages get controls, however many the ranges hold.
    std::vector<uint32_t> wanted;
    if (input) {
        wanted.assign(std::begin(m_input_usages), std::end(m_input_usages));
        for (uint32_t u = tel_key_0; u <= tel_key_d; ++u)
            wanted.push_back(u);
    } else {
        wanted.assign(std::begin(m_output_usages), std::end(m_output_usages));
    }
    te_report* report = nullptr;
    for (uint32_t u : wanted) {
        // Index of u in the concatenated ranges. Example: ranges [A..A+2] and [B..B+4] with u =
        // B+1 give 3 + 1 = 4; with report size 1 and bit 16, the control sits at bit 20.
        uint64_t index = 0;
        bool found = false;
        for (const auto& [lo, hi] : ranges) {
            if (lo <= u && u <= hi) {
                index += u - lo;
                found = true;
                break;
            }
            index += uint64_t{hi - lo} + 1;
        }
        // Usages whose index is at or past report_count have no field in this item.
        if (!found || index >= g.report_count)
            continue;
        if (!report)
            report = &report_for(list, g.report_id);
        // A usage already placed in this report keeps its first field.
        if (report->control(u))
            continue;
        report->controls.push_back({u, bit + static_cast<uint32_t>(index * g.report_size),
                                    static_cast<uint8_t>(g.report_size)});
    }
}

}  // namespace

// A single usage is tested as a range of one.
bool input_of_interest(uint32_t u)
{
    return range_has_interest(u, u, true);
}

bool output_of_interest(uint32_t u)
{
    return range_has_interest(u, u, false);
}

// Example: ranges [10..12] and [20..21]; index 3 gives 20, index 5 and any negative index give 0,
// which callers take as no usage.
uint32_t te_array::usage_at(int64_t index) const
{
    if (index < 0)
        return 0;
    for (const auto& [lo, hi] : ranges) {
        const int64_t span = int64_t{hi} - lo + 1;
        if (index < span)
            return lo + static_cast<uint32_t>(index);
        index -= span;
    }
    return 0;
}

const te_control* te_report::control(uint32_t u) const
{
    for (const te_control& c : controls)
        if (c.usage == u)
            return &c;
    return nullptr;
}

const te_report* te_layout::input(uint8_t id) const
{
    for (const te_report& r : inputs)
        if (r.id == id)
            return &r;
    return nullptr;
}

const te_report* te_layout::output(uint8_t id) const
{
    for (const te_report& r : outputs)
        if (r.id == id)
            return &r;
    return nullptr;
}

// First output report that has a control for u; `control` may be null when the caller needs only
// the report.
const te_report* te_layout::output_with(uint32_t u, const te_control** control) const
{
    for (const te_report& r : outputs) {
        if (const te_control* c = r.control(u)) {
            if (control)
                *control = c;
            return &r;
        }
    }
    return nullptr;
}

bool parse(std::span<const uint8_t> descriptor, te_layout& layout, std::string& error)
{
    CParser p;
    return p.run(descriptor, layout, error);
}

// Least significant bit first: bit 10, size 3 reads bits 2 to 4 of byte 1. Bits past n read as 0,
// and at most 32 bits are read.
uint32_t extract(const uint8_t* data, size_t n, uint32_t bit, uint8_t size)
{
    uint32_t value = 0;
    for (uint8_t i = 0; i < size && i < 32; ++i) {
        const uint64_t b = uint64_t{bit} + i;
        if (b / 8 >= n)
            break;
        value |= uint32_t{(data[b / 8] >> (b % 8)) & 1u} << i;
    }
    return value;
}

// Only the field's own bits change; bits past n are not written.
void insert(uint8_t* data, size_t n, uint32_t bit, uint8_t size, uint32_t value)
{
    for (uint8_t i = 0; i < size && i < 32; ++i) {
        const uint64_t b = uint64_t{bit} + i;
        if (b / 8 >= n)
            break;
        const uint8_t mask = static_cast<uint8_t>(1u << (b % 8));
        if ((value >> i) & 1u)
            data[b / 8] |= mask;
        else
            data[b / 8] &= static_cast<uint8_t>(~mask);
    }
}

}  // namespace hidrd
