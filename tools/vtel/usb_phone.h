// The USB face of a whole telephone: one full-speed device with the chip's
// HID interface and a USB audio class 1 sound card (the handset: earpiece and
// microphone), described here byte for byte and answering the host's control
// requests. No I/O: usbip_phone.cpp carries it to the host.
//
// Interfaces and endpoints:
//   0  HID: interrupt IN 0x81 (input reports), interrupt OUT 0x02 (output)
//   1  audio control: input terminal 1 (USB stream) -> feature unit 2
//      (mute, volume) -> output terminal 3 (the earpiece); input terminal 4
//      (the microphone) -> output terminal 6 (USB stream)
//   2  audio stream to the telephone: alt 1, isochronous OUT 0x03
//   3  audio stream from the telephone: alt 1, isochronous IN 0x84
// Both streams: 48 kHz, two channels, 16 bit, one packet of 48 frames a
// millisecond.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vtel::detail {

struct phone;

namespace usb {

constexpr uint8_t hid_in_ep = 0x81, hid_out_ep = 0x02;
constexpr uint8_t earpiece_ep = 0x03, microphone_ep = 0x84;
constexpr uint8_t audio_control_if = 1, earpiece_if = 2, microphone_if = 3;
constexpr unsigned rate = 48000, channels = 2, frame_bytes = 2 * channels;
constexpr unsigned packet_bytes = rate / 1000 * frame_bytes;  // one frame, 1 ms

// A control request's setup stage (little-endian on the wire).
struct setup_t {
    uint8_t type = 0, request = 0;
    uint16_t value = 0, index = 0, length = 0;
    static setup_t parse(const uint8_t (&raw)[8]);
    bool in() const { return (type & 0x80) != 0; }
};

}  // namespace usb

class CUsbPhone {
public:
    // Takes the telephone's ids, strings and report descriptor; phone's
    // constant fields only, so no lock is needed.
    explicit CUsbPhone(const phone& ph);

    const std::vector<uint8_t>& device_descriptor() const { return device_; }
    const std::vector<uint8_t>& config_descriptor() const { return config_; }
    // Largest input or output report, with its report id.
    size_t report_bytes() const { return report_bytes_; }

    // What a control request does besides its answer.
    struct effect_t {
        bool configured = false;                            // SET_CONFIGURATION 1
        std::optional<std::vector<uint8_t>> output_report;  // SET_REPORT (output)
    };
    // The answer to a control request: the data of an IN request (cut to
    // its length), empty for an OUT request; nullopt for a stall. `data` is
    // the data stage of an OUT request.
    std::optional<std::vector<uint8_t>> control(const usb::setup_t& s,
                                                std::span<const uint8_t> data, effect_t& effect);

    // The alternate setting of an interface (0 until the host chooses).
    uint8_t alt(uint8_t interface) const { return interface < 4 ? alt_[interface] : 0; }
    bool muted() const { return mute_; }
    int16_t volume() const { return volume_; }  // 1/256 dB

private:
    std::optional<std::vector<uint8_t>> standard(const usb::setup_t& s, effect_t& effect);
    std::optional<std::vector<uint8_t>> descriptor(const usb::setup_t& s) const;
    std::optional<std::vector<uint8_t>> audio(const usb::setup_t& s, std::span<const uint8_t> data);

    std::vector<uint8_t> device_, config_, report_desc_;
    std::vector<std::string> strings_;  // 1 manufacturer, 2 product, 3 serial
    size_t report_bytes_ = 0;
    uint8_t config_value_ = 0;
    uint8_t alt_[4] = {};
    bool mute_ = false;
    int16_t volume_ = 0;
    uint32_t rate_[2] = {usb::rate, usb::rate};  // earpiece, microphone endpoint
};

}  // namespace vtel::detail
