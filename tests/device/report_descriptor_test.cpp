// The report descriptor reader: real-shaped descriptors of telephony
// devices give the bit position of every control the driver uses; broken
// ones give an error instead of a layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device/report_descriptor.h"
#include "vtel.h"

using namespace hidrd;

namespace {

te_layout parsed(const std::vector<uint8_t>& d)
{
    te_layout layout;
    std::string error;
    EXPECT_TRUE(parse(d, layout, error)) << error;
    return layout;
}

TEST(ReportDescriptor, HeadsetWithReportIds)
{
    const te_layout l = parsed(vtel::headset_descriptor());
    EXPECT_TRUE(l.telephony);
    EXPECT_TRUE(l.numbered);
    // The consumer-control collection (report 1, volume keys) is not the
    // telephone's: nothing of it is taken.
    EXPECT_EQ(l.input(1), nullptr);
    ASSERT_EQ(l.inputs.size(), 1u);
    const te_report* in = l.input(2);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->bits, 8u);
    EXPECT_EQ(in->controls, (std::vector<te_control>{{tel_hook_switch, 0, 1},
                                                     {tel_phone_mute, 1, 1},
                                                     {tel_flash, 2, 1},
                                                     {tel_redial, 3, 1}}));
    EXPECT_TRUE(in->arrays.empty());

    ASSERT_EQ(l.outputs.size(), 2u);
    const te_report* leds = l.output(3);
    ASSERT_NE(leds, nullptr);
    EXPECT_EQ(leds->bits, 8u);
    EXPECT_EQ(leds->controls,
              (std::vector<te_control>{
                  {led_mute, 1, 1}, {led_off_hook, 0, 1}, {led_ring, 2, 1}, {led_hold, 3, 1}}));
    const te_control* ringer = nullptr;
    EXPECT_EQ(l.output_with(tel_ringer, &ringer), l.output(4));
    ASSERT_NE(ringer, nullptr);
    EXPECT_EQ(ringer->bit, 0u);
}

TEST(ReportDescriptor, KeypadTelephoneWithoutReportIds)
{
    const te_layout l = parsed(vtel::keypad_phone_descriptor());
    EXPECT_TRUE(l.telephony);
    EXPECT_FALSE(l.numbered);
    const te_report* in = l.input(0);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->bits, 16u);
    EXPECT_EQ(in->controls, (std::vector<te_control>{{tel_hook_switch, 0, 1}}));
    // Two 4-bit slots after the pushed state; the pop restores 1-bit fields.
    ASSERT_EQ(in->arrays.size(), 1u);
    const te_array& keys = in->arrays[0];
    EXPECT_EQ(keys.bit, 8u);
    EXPECT_EQ(keys.size, 4u);
    EXPECT_EQ(keys.count, 2u);
    EXPECT_EQ(keys.logical_min, 1);
    EXPECT_EQ(keys.usage_at(0), tel_key_0);
    EXPECT_EQ(keys.usage_at(11), tel_key_hash);
    EXPECT_EQ(keys.usage_at(12), 0u);
    EXPECT_EQ(keys.usage_at(-1), 0u);

    const te_report* out = l.output(0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->bits, 8u);
    EXPECT_EQ(out->controls, (std::vector<te_control>{
                                 {led_off_hook, 1, 1}, {led_ring, 0, 1}, {tel_ringer, 2, 1}}));
}

TEST(ReportDescriptor, UsagesAndOffsets)
{
    struct row_t {
        const char* name;
        std::vector<uint8_t> d;
        uint32_t usage;
        uint32_t bit;  // UINT32_MAX: not found
        uint8_t size;
    };
    const std::vector<row_t> rows = {
        // Keys as one bit each from a usage range; the fields after the
        // list repeat its last usage, and only the first one counts.
        {"variable keypad range",
         {0x05, 0x0B, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95,
          0x0E, 0x19, 0xB0, 0x29, 0xBB, 0x81, 0x02, 0x95, 0x02, 0x81, 0x03, 0xC0},
         tel_key_hash,
         11,
         1},
        // A 4-byte usage carries its own page, whatever the usage page says.
        {"extended usage",
         {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x05, 0x0C, 0x75, 0x02, 0x95,
          0x02, 0x09, 0xE9, 0x0B, 0x2F, 0x00, 0x0B, 0x00, 0x81, 0x02, 0xC0},
         tel_phone_mute,
         2,
         2},
        // A short usage takes the page in force at the main item.
        {"page set after the usage",
         {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x09, 0x18, 0x05, 0x08, 0x75, 0x01, 0x95, 0x01, 0x91,
          0x02, 0xC0},
         led_ring,
         0,
         1},
        // Constant fields and feature reports take bits but name nothing;
        // input and output offsets are counted apart.
        {"padding and other kinds",
         {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x75, 0x03, 0x95, 0x01, 0x81, 0x03, 0x09,
          0x20, 0xB1, 0x02, 0x91, 0x02, 0x75, 0x01, 0x09, 0x20, 0x81, 0x02, 0xC0},
         tel_hook_switch,
         3,
         1},
        // Inside a nested logical collection of the application.
        {"nested collection",
         {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x09, 0x07, 0xA1, 0x02,
          0x75, 0x01, 0x95, 0x01, 0x09, 0x21, 0x81, 0x02, 0xC0, 0xC0},
         tel_flash,
         0,
         1},
        // A long item is passed over.
        {"long item",
         {0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x05, 0x0B, 0x09, 0x05, 0xA1,
          0x01, 0x75, 0x01, 0x95, 0x01, 0x09, 0x20, 0x81, 0x02, 0xC0},
         tel_hook_switch,
         0,
         1},
        // Telephony usages outside a Telephony application are not taken.
        {"consumer application",
         {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x05, 0x0B, 0x75, 0x01, 0x95, 0x01, 0x09, 0x20, 0x81,
          0x02, 0xC0},
         tel_hook_switch,
         UINT32_MAX,
         0},
        // Fields wider than 32 bits are not read.
        {"field too wide",
         {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x75, 0x28, 0x95, 0x01, 0x09, 0x20, 0x81, 0x02, 0xC0},
         tel_hook_switch,
         UINT32_MAX,
         0},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.name);
        const te_layout l = parsed(r.d);
        const te_control* found = nullptr;
        for (const auto* list : {&l.inputs, &l.outputs})
            for (const te_report& rep : *list)
                if (!found)
                    found = rep.control(r.usage);
        if (r.bit == UINT32_MAX) {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->bit, r.bit);
        EXPECT_EQ(found->size, r.size);
    }
}

TEST(ReportDescriptor, BrokenDescriptorsAreRefused)
{
    std::vector<uint8_t> deep_push(17, 0xA4);
    std::vector<uint8_t> deep_collections;
    for (int i = 0; i < 65; ++i)
        deep_collections.insert(deep_collections.end(), {0xA1, 0x02});
    struct row_t {
        const char* name;
        std::vector<uint8_t> d;
    };
    const std::vector<row_t> rows = {
        {"item cut short", {0x05, 0x0B, 0x06, 0x0B}},
        {"long item cut short", {0xFE, 0x05, 0x10, 0x01}},
        {"pop without push", {0xB4}},
        {"push too deep", deep_push},
        {"end without collection", {0xC0}},
        {"collection left open", {0x05, 0x0B, 0x09, 0x01, 0xA1, 0x01}},
        {"collections too deep", deep_collections},
        {"report id 0", {0x85, 0x00}},
        {"report id above 255", {0x86, 0x00, 0x01}},
        {"report longer than 4096 bytes", {0x75, 0x20, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02}},
        {"reports that add up past 4096 bytes",
         {0x75, 0x08, 0x96, 0x01, 0x08, 0x81, 0x02, 0x81, 0x02}},
        {"descriptor longer than 4096 bytes", std::vector<uint8_t>(4097, 0x00)},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.name);
        te_layout l;
        std::string error;
        EXPECT_FALSE(parse(r.d, l, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(ReportDescriptor, OtherDevicesAreNoTelephones)
{
    // A boot keyboard: LED outputs, but of its own kind (Num Lock to Kana).
    const std::vector<uint8_t> keyboard = {
        0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15,
        0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08,
        0x81, 0x01, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91,
        0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00,
        0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};
    // A desk telephone's chip: one vendor-defined application.
    const std::vector<uint8_t> chip = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x03, 0x15,
                                       0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x07, 0x09, 0x01,
                                       0x81, 0x02, 0x95, 0x07, 0x09, 0x01, 0x91, 0x02, 0xC0};
    for (const auto& d : {keyboard, std::vector<uint8_t>{}, chip}) {
        const te_layout l = parsed(d);
        EXPECT_FALSE(l.telephony);
        EXPECT_TRUE(l.inputs.empty());
        EXPECT_TRUE(l.outputs.empty());
    }
}

TEST(ReportDescriptor, BitsInAndOut)
{
    struct row_t {
        uint32_t bit;
        uint8_t size;
        uint32_t value;
        std::vector<uint8_t> bytes;  // 0 with only `value` set there
    };
    const row_t rows[] = {
        {0, 1, 1, {0x01, 0x00, 0x00}},
        {7, 1, 1, {0x80, 0x00, 0x00}},
        {4, 8, 0xA5, {0x50, 0x0A, 0x00}},    // across a byte boundary
        {6, 12, 0xFFF, {0xC0, 0xFF, 0x03}},  // three bytes
        {20, 4, 0xC, {0x00, 0x00, 0xC0}},
        {22, 4, 0x3, {0x00, 0x00, 0xC0}},  // the bits beyond the data are left out
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.bit);
        std::vector<uint8_t> data(3, 0);
        insert(data.data(), data.size(), r.bit, r.size, r.value);
        EXPECT_EQ(data, r.bytes);
        const uint32_t fits = r.bit + r.size > 24 ? r.value & ((1u << (24 - r.bit)) - 1) : r.value;
        EXPECT_EQ(extract(data.data(), data.size(), r.bit, r.size), fits);
        // Clearing leaves nothing behind.
        insert(data.data(), data.size(), r.bit, r.size, 0);
        EXPECT_EQ(data, std::vector<uint8_t>(3, 0));
    }
    const uint8_t all[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(extract(all, sizeof all, 3, 32), 0xFFFFFFFFu);
    EXPECT_EQ(extract(all, sizeof all, 4000, 8), 0u);
}

}  // namespace
