// A whole telephone's USB face: its descriptors hang together for every chip,
// and it answers the control requests usbhid and snd-usb-audio make.
#include "registry.h"
#include "usb_phone.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using vtel::detail::CUsbPhone;
using vtel::detail::phone;
namespace usb = vtel::detail::usb;

// One descriptor, with its type byte and all of its raw bytes, including the length and type
// bytes.
struct descriptor_t {
    uint8_t type;
    std::vector<uint8_t> bytes;
};

// Splits a configuration into its descriptors; fails the test when a length
// runs past the end.
std::vector<descriptor_t> walk(const std::vector<uint8_t>& config)
{
    // Each descriptor starts with its own length byte. A length below 2 would never advance i, and
    // one past the end would read out of range, so the walk stops at either.
    std::vector<descriptor_t> out;
    for (size_t i = 0; i < config.size();) {
        const size_t len = config[i];
        EXPECT_GE(len, 2u) << "at " << i;
        EXPECT_LE(i + len, config.size()) << "at " << i;
        if (len < 2 || i + len > config.size())
            break;
        out.push_back({config[i + 1], {config.begin() + i, config.begin() + i + len}});
        i += len;
    }
    return out;
}

// Little-endian 16-bit field at offset i, the byte order of USB descriptors.
unsigned le16(const std::vector<uint8_t>& b, size_t i)
{
    return b[i] | b[i + 1] << 8;
}

// Fields in USB setup packet order: bmRequestType, bRequest, wValue, wIndex, wLength.
usb::setup_t setup(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length)
{
    return {type, request, value, index, length};
}

class UsbPhone : public ::testing::TestWithParam<vtel::te_chip> {
protected:
    // ph_ is declared before dev_, so it is built first; dev_ is handed the already-built ph_.
    UsbPhone() : ph_(7, cfg()), dev_(ph_) {}

    // sound is turned on so the configuration includes the audio interfaces and endpoints that the
    // tests expect.
    static vtel::phone_cfg_t cfg()
    {
        vtel::phone_cfg_t c;
        c.chip = GetParam();
        c.serial = "VT42";
        c.sound = true;
        return c;
    }

    // A stalled request returns no value; the effect of the request is thrown away here.
    std::optional<std::vector<uint8_t>> ask(const usb::setup_t& s, std::vector<uint8_t> data = {})
    {
        CUsbPhone::effect_t ignored;
        return dev_.control(s, data, ignored);
    }

    phone ph_;
    CUsbPhone dev_;
};

TEST_P(UsbPhone, DescriptorsHangTogether)
{
    const auto& d = dev_.device_descriptor();
    // The device descriptor has 18 bytes, with idVendor at offset 8 and idProduct at 10.
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(le16(d, 8), ph_.vid);
    EXPECT_EQ(le16(d, 10), ph_.pid);

    const auto& c = dev_.config_descriptor();
    // wTotalLength (offset 2) must equal the whole configuration's size, and bNumInterfaces
    // (offset 4) must equal the distinct interface numbers found.
    EXPECT_EQ(le16(c, 2), c.size());
    std::set<int> interfaces;
    std::map<int, int> endpoints;  // address -> attributes
    size_t ac_total = 0, ac_sum = 0;
    bool in_control = false;
    unsigned hid_report_length = 0;
    for (const descriptor_t& x : walk(c)) {
        // Type 4 is an interface (class 1, subclass 1 marks audio control), 5 an endpoint, 0x21
        // the HID descriptor and 0x24 a class-specific one. Only class-specific descriptors inside
        // the audio control interface are summed; the header (subtype 1) gives the total they must
        // reach.
        if (x.type == 4) {
            interfaces.insert(x.bytes[2]);
            in_control = x.bytes[5] == 1 && x.bytes[6] == 1;  // audio control
        } else if (x.type == 5) {
            endpoints[x.bytes[2]] = x.bytes[3];
        } else if (x.type == 0x21) {
            hid_report_length = le16(x.bytes, 7);
        } else if (x.type == 0x24 && in_control) {
            if (x.bytes[2] == 1)
                ac_total = le16(x.bytes, 5);
            ac_sum += x.bytes.size();
        }
    }
    EXPECT_EQ(interfaces.size(), c[4]);
    EXPECT_EQ(ac_total, ac_sum) << "the audio control header's total length";
    // Attributes: 0x03 interrupt for both HID endpoints, 0x09 adaptive isochronous for the
    // earpiece, 0x05 asynchronous isochronous for the microphone.
    const std::map<int, int> want{{usb::hid_in_ep, 0x03},
                                  {usb::hid_out_ep, 0x03},
                                  {usb::earpiece_ep, 0x09},
                                  {usb::microphone_ep, 0x05}};
    EXPECT_EQ(endpoints, want);
    // GET_DESCRIPTOR for the HID report descriptor (type 0x22) must return exactly the length the
    // HID descriptor declares, and it must match the chip model's bytes.
    auto report = ask(setup(0x81, 6, 0x2200, 0, 4096));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->size(), hid_report_length);
    EXPECT_EQ(*report, ph_.chip.descriptor_for(ph_));
}

INSTANTIATE_TEST_SUITE_P(EveryChip, UsbPhone,
                         ::testing::Values(vtel::te_chip::sss1629, vtel::te_chip::ht82r83x,
                                           vtel::te_chip::tl8258, vtel::te_chip::std_headset,
                                           vtel::te_chip::std_keypad),
                         [](const auto& info) {
                             // gtest names allow only letters, digits and underscores, so the
                             // hyphenated chip names are rewritten.
                             std::string n = vtel::chip_name(info.param);
                             return n == "std-headset"  ? "std_headset"
                                    : n == "std-keypad" ? "std_keypad"
                                                        : n;
                         });

// Reuses the fixture but runs only with the tl8258.
class UsbPhoneRequests : public UsbPhone {};

TEST_P(UsbPhoneRequests, Answers)
{
    // Strings: the language, then UTF-16 texts; every answer is cut to the
    // length asked for.
    EXPECT_EQ(ask(setup(0x80, 6, 0x0300, 0, 255)), (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    // String 3 is the serial "VT42": a length of 10 is 2 header bytes plus 4 UTF-16 characters;
    // string 0 lists language 0x0409.
    EXPECT_EQ(ask(setup(0x80, 6, 0x0303, 0x0409, 255)),
              (std::vector<uint8_t>{10, 3, 'V', 0, 'T', 0, '4', 0, '2', 0}));
    EXPECT_EQ(ask(setup(0x80, 6, 0x0200, 0, 9))->size(), 9u);
    EXPECT_EQ(ask(setup(0x80, 6, 0x0100, 0, 8))->size(), 8u);

    struct stalled_t {
        const char* what;
        usb::setup_t s;
    } stalled[] = {
        {"a string that does not exist", setup(0x80, 6, 0x0304, 0x0409, 255)},
        {"an unknown descriptor type", setup(0x80, 6, 0x0F00, 0, 255)},
        {"configuration 2", setup(0x00, 9, 2, 0, 0)},
        {"a second setting of the HID interface", setup(0x01, 11, 1, 0, 0)},
        {"setting 2 of a stream", setup(0x01, 11, 2, usb::earpiece_if, 0)},
        {"an interface that does not exist", setup(0x01, 11, 0, 4, 0)},
        {"a HID input report asked for", setup(0xA1, 1, 0x0100, 0, 8)},
        {"a unit that does not exist", setup(0xA1, 0x81, 0x0200, 0x0901, 2)},
        {"a vendor request", setup(0xC0, 1, 0, 0, 2)},
    };
    // Each of these must stall, which ask shows as an empty optional.
    for (const auto& x : stalled)
        EXPECT_FALSE(ask(x.s)) << x.what;

    CUsbPhone::effect_t effect;
    // SET_CONFIGURATION 1 is reported in the effect, and GET_CONFIGURATION then answers 1; setting
    // 1 of the microphone interface is likewise read back with GET_INTERFACE.
    ASSERT_TRUE(dev_.control(setup(0x00, 9, 1, 0, 0), {}, effect));
    EXPECT_TRUE(effect.configured);
    EXPECT_EQ(ask(setup(0x80, 8, 0, 0, 1)), (std::vector<uint8_t>{1}));
    ASSERT_TRUE(ask(setup(0x01, 11, 1, usb::microphone_if, 0)));
    EXPECT_EQ(dev_.alt(usb::microphone_if), 1);
    EXPECT_EQ(ask(setup(0x81, 10, 0, usb::microphone_if, 1)), (std::vector<uint8_t>{1}));

    // An output report over the control pipe reaches the telephone as is.
    effect = {};
    const std::vector<uint8_t> out{0x05, 0xFF, 0x01, 0x21};
    // SET_REPORT for output report 5, passed on unchanged in effect.output_report.
    ASSERT_TRUE(dev_.control(setup(0x21, 9, 0x0205, 0, 4), out, effect));
    EXPECT_EQ(effect.output_report, out);

    // The earpiece's volume (feature unit 2), held to its range.
    const uint16_t volume = 0x0200, fu = 2 << 8 | usb::audio_control_if;
    // GET_MIN, GET_MAX and GET_RES in 1/256 dB: 0xE000 is -32 × 256, the maximum is 0, and the
    // step is 1. A set of +12 × 256 is held to 0, and -90 × 256 to -32 × 256.
    EXPECT_EQ(ask(setup(0xA1, 0x82, volume, fu, 2)), (std::vector<uint8_t>{0x00, 0xE0}));
    EXPECT_EQ(ask(setup(0xA1, 0x83, volume, fu, 2)), (std::vector<uint8_t>{0x00, 0x00}));
    EXPECT_EQ(ask(setup(0xA1, 0x84, volume, fu, 2)), (std::vector<uint8_t>{0x00, 0x01}));
    for (auto [set, got] : {std::pair<int16_t, int16_t>{-10 * 256, -10 * 256},
                            {12 * 256, 0},
                            {-90 * 256, -32 * 256}}) {
        ASSERT_TRUE(ask(setup(0x21, 0x01, volume, fu, 2),
                        {static_cast<uint8_t>(set), static_cast<uint8_t>(set >> 8)}));
        EXPECT_EQ(dev_.volume(), got) << set;
    }
    // Control selector 1 in the high byte is mute, which takes one byte; the volume needs two, so
    // a one-byte volume stalls.
    ASSERT_TRUE(ask(setup(0x21, 0x01, 0x0100, fu, 1), {1}));
    EXPECT_TRUE(dev_.muted());
    EXPECT_FALSE(ask(setup(0x21, 0x01, volume, fu, 1), {1})) << "a volume of one byte";

    // Each stream's sampling frequency, set and read back.
    ASSERT_TRUE(ask(setup(0x22, 0x01, 0x0100, usb::microphone_ep, 3), {0x80, 0x3E, 0x00}));
    EXPECT_EQ(ask(setup(0xA2, 0x81, 0x0100, usb::microphone_ep, 3)),
              (std::vector<uint8_t>{0x80, 0x3E, 0x00}));
    EXPECT_EQ(ask(setup(0xA2, 0x81, 0x0100, usb::earpiece_ep, 3)),
              (std::vector<uint8_t>{0x80, 0xBB, 0x00}));
}

// The requests are answered the same way by every chip's USB face, so one chip is enough here.
INSTANTIATE_TEST_SUITE_P(OneChip, UsbPhoneRequests, ::testing::Values(vtel::te_chip::tl8258));

}  // namespace
