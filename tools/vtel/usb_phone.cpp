/*
 * Builds a telephone's USB device and configuration descriptors once in the constructor, then
 * answers control requests from them. control sorts each request by its type bits into standard
 * requests (descriptors, configuration, alternate settings), HID class requests to interface 0,
 * and audio class requests for the feature unit and stream endpoints. Standard and audio requests
 * change the object's own state (configuration value, alternate settings, mute, volume, rates),
 * and SET_CONFIGURATION and output SET_REPORT are also handed back through effect_t. Each IN
 * answer passes through cut, so it never exceeds the host's length.
 */
#include "usb_phone.h"

#include "registry.h"

#include <algorithm>

namespace vtel::detail {
namespace {

using namespace usb;

// Standard requests, descriptor types and USB audio 1.0 codes.
enum : uint8_t {
    get_status = 0x00,
    clear_feature = 0x01,
    set_feature = 0x03,
    get_descriptor = 0x06,
    get_configuration = 0x08,
    set_configuration = 0x09,
    get_interface = 0x0A,
    set_interface = 0x0B,
};
enum : uint8_t { dt_device = 1, dt_config = 2, dt_string = 3, dt_hid = 0x21, dt_report = 0x22 };
enum : uint8_t { hid_get_report = 0x01, hid_set_report = 0x09, hid_set_idle = 0x0A };
enum : uint8_t { set_cur = 0x01, get_cur = 0x81, get_min = 0x82, get_max = 0x83, get_res = 0x84 };
enum : uint8_t { fu_mute = 0x01, fu_volume = 0x02, ep_sampling_freq = 0x01 };
constexpr uint8_t feature_unit = 2;
// Volume is in 1/256 dB: -8192 is -32 dB, the top is 0 dB, in steps of 256 (1 dB).
constexpr int16_t volume_min = -32 * 256, volume_max = 0, volume_res = 256;

// Little-endian, as descriptors are: put16(v, 0x0110) appends 0x10 then 0x01.
void put16(std::vector<uint8_t>& v, unsigned x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// Three little-endian bytes, the width of a sampling frequency: 48000 (0x00BB80) appends 0x80,
// 0xBB, 0x00.
void put24(std::vector<uint8_t>& v, unsigned x)
{
    put16(v, x);
    v.push_back(static_cast<uint8_t>(x >> 16));
}

void append(std::vector<uint8_t>& v, std::initializer_list<unsigned> bytes)
{
    for (unsigned b : bytes)
        v.push_back(static_cast<uint8_t>(b));
}

// One audio streaming interface: alt 0 without an endpoint (no bandwidth),
// alt 1 streaming 48 kHz stereo 16 bit through `ep`.
void stream_interface(std::vector<uint8_t>& c, uint8_t number, uint8_t terminal, uint8_t ep,
                      uint8_t sync)
{
    append(c, {9, 4, number, 0, 0, 1, 2, 0, 0});
    append(c, {9, 4, number, 1, 1, 1, 2, 0, 0});
    append(c, {7, 0x24, 1, terminal, 1});             // AS general: linked terminal, delay
    put16(c, 0x0001);                                 // PCM
    append(c, {11, 0x24, 2, 1, channels, 2, 16, 1});  // type I, 2 bytes, 16 bits, one rate
    put24(c, rate);
    // The sync argument sets the endpoint's synchronisation bits: the constructor passes 0x08 for
    // the earpiece and 0x04 for the microphone.
    append(c, {9, 5, ep, static_cast<unsigned>(0x01 | sync)});  // isochronous
    // packet_bytes is 48 * 4 = 192, so the maximum packet is 196 bytes.
    put16(c, packet_bytes + frame_bytes);                       // room for one frame more
    append(c, {1, 0, 0});
    append(c, {7, 0x25, 1, ep_sampling_freq, 0});  // sampling frequency control
    put16(c, 0);
}

// Each character becomes a 16-bit unit with a zero high byte, so "ab" gives {6, 3, 'a', 0, 'b',
// 0}; 126 characters at most keep the length, 2 + 252 = 254, within its single byte.
std::vector<uint8_t> string_descriptor(const std::string& s)
{
    std::vector<uint8_t> d{0, dt_string};
    for (char ch : s.substr(0, 126))
        put16(d, static_cast<uint8_t>(ch));
    d[0] = static_cast<uint8_t>(d.size());
    return d;
}

// Truncates to the host's requested length and returns a shorter answer whole, so a 9-byte request
// for the configuration descriptor gets only its first 9 bytes.
std::vector<uint8_t> cut(std::vector<uint8_t> v, uint16_t length)
{
    if (v.size() > length)
        v.resize(length);
    return v;
}

}  // namespace

usb::setup_t usb::setup_t::parse(const uint8_t (&raw)[8])
{
    // Bytes 2-3, 4-5 and 6-7 are read low byte first into value, index and length.
    auto le16 = [&](int i) { return static_cast<uint16_t>(raw[i] | raw[i + 1] << 8); };
    return {raw[0], raw[1], le16(2), le16(4), le16(6)};
}

CUsbPhone::CUsbPhone(const phone& ph)
{
    const CChipModel& chip = ph.chip;
    report_desc_ = chip.descriptor_for(ph);
    // The larger report direction plus a leading report-id byte when the chip uses one; it is also
    // both interrupt endpoints' packet size. In 64, out 32 with a report id gives 65.
    report_bytes_ = std::max(chip.in_data, chip.out_data) + (chip.report_id ? 1 : 0);
    std::string product;
    // Only the low byte of each wide character is kept.
    for (const wchar_t* w = chip.product; *w; ++w)
        product.push_back(static_cast<char>(*w));
    strings_ = {"vtel", product, ph.serial};

    device_ = {18, dt_device};
    put16(device_, 0x0110);
    append(device_, {0, 0, 0, 64});
    put16(device_, ph.vid);
    put16(device_, ph.pid);
    put16(device_, 0x0100);
    append(device_, {1, 2, 3, 1});

    std::vector<uint8_t>& c = config_;
    // The total length starts at zero and is patched once every descriptor is appended; 4 is the
    // interface count.
    append(c, {9, dt_config, 0, 0, 4, 1, 0, 0x80, 50});
    // 0: the chip's HID interface.
    append(c, {9, 4, 0, 0, 2, 3, 0, 0, 0});
    append(c, {9, dt_hid, 0x11, 0x01, 0, 1, dt_report});
    put16(c, static_cast<unsigned>(report_desc_.size()));
    append(c, {7, 5, hid_in_ep, 3});
    put16(c, static_cast<unsigned>(report_bytes_));
    append(c, {1, 7, 5, hid_out_ep, 3});
    put16(c, static_cast<unsigned>(report_bytes_));
    append(c, {1});
    // 1: audio control, with its two paths.
    append(c, {9, 4, audio_control_if, 0, 0, 1, 1, 0, 0});
    // header is the offset of the audio control class header, so header + 5 and header + 6 are its
    // length bytes, after the 3-byte prefix and 2-byte version.
    const size_t header = c.size();
    append(c, {10, 0x24, 1});
    put16(c, 0x0100);
    put16(c, 0);  // total length, below
    append(c, {2, earpiece_if, microphone_if});
    append(c, {12, 0x24, 2, 1, 0x01, 0x01, 0, channels, 0x03, 0x00, 0, 0});  // IT 1: USB stream
    append(c, {10, 0x24, 6, feature_unit, 1, 1, fu_mute | fu_volume, 0, 0, 0});
    append(c, {9, 0x24, 3, 3, 0x01, 0x03, 0, feature_unit, 0});              // OT 3: speaker
    append(c, {12, 0x24, 2, 4, 0x01, 0x02, 0, channels, 0x03, 0x00, 0, 0});  // IT 4: microphone
    append(c, {9, 0x24, 3, 6, 0x01, 0x01, 0, 4, 0});                         // OT 6: USB stream
    // Counts the header through output terminal 6 only: 10 + 12 + 10 + 9 + 12 + 9 = 62.
    const size_t ac_length = c.size() - header;
    c[header + 5] = static_cast<uint8_t>(ac_length);
    c[header + 6] = static_cast<uint8_t>(ac_length >> 8);
    // 2 and 3: the streams, adaptive to the telephone, asynchronous from it.
    stream_interface(c, earpiece_if, 1, earpiece_ep, 0x08);
    stream_interface(c, microphone_if, 6, microphone_ep, 0x04);
    // Written last, after both stream interfaces, because it covers the whole configuration.
    c[2] = static_cast<uint8_t>(c.size());
    c[3] = static_cast<uint8_t>(c.size() >> 8);
}

std::optional<std::vector<uint8_t>>
CUsbPhone::control(const usb::setup_t& s, std::span<const uint8_t> data, effect_t& effect)
{
    // Bits 5 and 6 of the request type pick standard (0x00) or class (0x20); vendor and reserved
    // requests stall.
    switch (s.type & 0x60) {
    case 0x00: return standard(s, effect);
    case 0x20:                                                // class
        // Recipient 1 is an interface; class requests to any other recipient or interface go to
        // the audio handler.
        if ((s.type & 0x1F) == 1 && (s.index & 0xFF) == 0) {  // the HID interface
            if (s.request == hid_set_idle)
                return std::vector<uint8_t>{};
            // The high byte of value is the report type; only 2, an output report, is passed on in
            // effect with its data stage, and other HID requests stall.
            if (s.request == hid_set_report && (s.value >> 8) == 2) {
                effect.output_report.emplace(data.begin(), data.end());
                return std::vector<uint8_t>{};
            }
            return std::nullopt;
        }
        return audio(s, data);
    default: return std::nullopt;
    }
}

std::optional<std::vector<uint8_t>> CUsbPhone::standard(const usb::setup_t& s, effect_t& effect)
{
    const uint8_t recipient = s.type & 0x1F;
    switch (s.request) {
    case get_status: return cut({0, 0}, s.length);
    case clear_feature:
    // Features are accepted and ignored.
    case set_feature: return std::vector<uint8_t>{};
    case get_descriptor: return descriptor(s);
    case get_configuration: return cut({config_value_}, s.length);
    case set_configuration:
        // Only configurations 0 and 1 exist; either resets every alternate setting, and only 1
        // marks the device configured.
        if (s.value > 1)
            return std::nullopt;
        config_value_ = static_cast<uint8_t>(s.value);
        std::fill(std::begin(alt_), std::end(alt_), 0);
        effect.configured = s.value == 1;
        return std::vector<uint8_t>{};
    case get_interface:
        if (recipient != 1 || s.index >= 4)
            return std::nullopt;
        return cut({alt_[s.index]}, s.length);
    case set_interface: {
        // Only the two stream interfaces have alternate setting 1; interfaces 0 and 1 accept just
        // 0.
        const bool stream = s.index == earpiece_if || s.index == microphone_if;
        if (recipient != 1 || s.index >= 4 || s.value > (stream ? 1 : 0))
            return std::nullopt;
        alt_[s.index] = static_cast<uint8_t>(s.value);
        return std::vector<uint8_t>{};
    }
    default: return std::nullopt;
    }
}

std::optional<std::vector<uint8_t>> CUsbPhone::descriptor(const usb::setup_t& s) const
{
    // The high byte of value is the descriptor type, the low byte its index.
    const uint8_t type = s.value >> 8, index = s.value & 0xFF;
    switch (type) {
    case dt_device: return cut(device_, s.length);
    case dt_config: return cut(config_, s.length);
    case dt_string:
        // Index 0 is the language list; indexes 1 to 3 map to strings_[0] to strings_[2], and a
        // larger index stalls.
        if (index == 0)
            return cut({4, dt_string, 0x09, 0x04}, s.length);  // English (US)
        if (index > strings_.size())
            return std::nullopt;
        return cut(string_descriptor(strings_[index - 1]), s.length);
    case dt_hid:
        if ((s.index & 0xFF) != 0)
            return std::nullopt;
        // The HID descriptor is copied out of the configuration: bytes 18 to 26, after the 9-byte
        // configuration and interface descriptors.
        return cut(std::vector<uint8_t>(config_.begin() + 18, config_.begin() + 27), s.length);
    case dt_report:
        if ((s.index & 0xFF) != 0)
            return std::nullopt;
        return cut(report_desc_, s.length);
    default: return std::nullopt;
    }
}

// The feature unit's mute and volume (master channel), and each stream
// endpoint's sampling frequency.
std::optional<std::vector<uint8_t>> CUsbPhone::audio(const usb::setup_t& s,
                                                     std::span<const uint8_t> data)
{
    const uint8_t selector = s.value >> 8;
    std::vector<uint8_t> v;
    if ((s.type & 0x1F) == 2) {  // an endpoint
        const uint8_t ep = s.index & 0xFF;
        if ((ep != earpiece_ep && ep != microphone_ep) || selector != ep_sampling_freq)
            return std::nullopt;
        uint32_t& r = rate_[ep == earpiece_ep ? 0 : 1];
        if (s.request == set_cur) {
            if (data.size() < 3)
                return std::nullopt;
            // Stored as sent: bytes 0x80, 0xBB, 0x00 give 48000.
            r = static_cast<uint32_t>(data[0] | data[1] << 8 | data[2] << 16);
            return v;
        }
        if (s.request != get_cur)
            return std::nullopt;
        put24(v, r);
        return cut(v, s.length);
    }
    // The unit id is in the high byte of index, the interface in its low byte, and the channel in
    // value's low byte; only channel 0, the master, is answered.
    if ((s.index >> 8) != feature_unit || (s.index & 0xFF) != audio_control_if ||
        (s.value & 0xFF) != 0)
        return std::nullopt;
    if (selector == fu_mute) {
        // A SET_CUR without data is not a GET_CUR either, so it stalls.
        if (s.request == set_cur && !data.empty()) {
            mute_ = data[0] != 0;
            return v;
        }
        if (s.request != get_cur)
            return std::nullopt;
        return cut({static_cast<uint8_t>(mute_ ? 1 : 0)}, s.length);
    }
    if (selector != fu_volume)
        return std::nullopt;
    switch (s.request) {
    case set_cur:
        if (data.size() < 2)
            return std::nullopt;
        // Clamped to the declared range: 0x8000 (-32768) becomes -8192, and any positive value
        // becomes 0.
        volume_ = std::clamp(static_cast<int16_t>(data[0] | data[1] << 8), volume_min, volume_max);
        return v;
    // Each GET returns the signed value's 16-bit pattern, low byte first.
    case get_cur: put16(v, static_cast<uint16_t>(volume_)); break;
    case get_min: put16(v, static_cast<uint16_t>(volume_min)); break;
    case get_max: put16(v, static_cast<uint16_t>(volume_max)); break;
    case get_res: put16(v, static_cast<uint16_t>(volume_res)); break;
    default: return std::nullopt;
    }
    return cut(v, s.length);
}

}  // namespace vtel::detail
