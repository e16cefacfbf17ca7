// A whole telephone on the machine's own USB host side: the device of
// usb_phone.h served to the kernel's USB/IP host controller (vhci-hcd) over
// a socket pair, the way a USB/IP server serves a remote device. The host
// side's drivers (usbhid, snd-usb-audio) take it as any USB telephone:
// hidraw node, ALSA card, hot-plug messages.
//
// Unlike a gadget on usbip-vudc (whose transfer loop fails every
// isochronous transfer), this carries sound, at the card's own pace: each
// isochronous request is answered when its packets' milliseconds have
// passed. What the host plays to the telephone can be written to a file
// (the earpiece); what the telephone's microphone sends can be read from one.
// Files are raw PCM: 48 kHz, two channels, 16-bit little-endian.
#pragma once

#include "usb_phone.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vtel::detail {

struct phone;

class CUsbipPhone {
public:
    explicit CUsbipPhone(phone& ph);
    ~CUsbipPhone();
    CUsbipPhone(const CUsbipPhone&) = delete;
    CUsbipPhone& operator=(const CUsbipPhone&) = delete;

    // Connects it to a free port of vhci_hcd.0 and waits until the host has
    // configured it. 0, or -1 with a reason (nothing is left connected).
    int attach(std::string& why);
    // Disconnects it, as pulling the cable does.
    void detach();

    // Serves it on one end of a connected stream socket whose other end is
    // a USB/IP host (attach passes vhci-hcd's); takes the descriptor.
    void serve(int fd);
    // Whether the host configured it, waiting up to `timeout`.
    bool wait_configured(std::chrono::milliseconds timeout);

    // One input report for the host's next interrupt IN request. Called with
    // the registry lock held; never blocks. A report the host does not ask
    // for within a second is dropped, as a device's endpoint buffer is
    // overwritten.
    void queue_report(std::vector<uint8_t> report);

    // An empty name closes the earpiece's file / silences the microphone.
    int earpiece(const std::string& file, std::string& why);
    int microphone(const std::string& file, std::string& why);

private:
    using clock = std::chrono::steady_clock;

    struct iso_packet_t {
        uint32_t offset = 0, length = 0, actual = 0;
        int32_t status = 0;
    };
    struct urb_t {
        uint32_t seqnum = 0;
        uint8_t ep = 0;  // number, without the direction bit
        bool in = false;
        int32_t length = 0;
        int32_t packets = 0;
        std::vector<uint8_t> data;  // OUT: what the host sent
        std::vector<iso_packet_t> iso;
        clock::time_point due{};
    };
    struct stream_t {
        std::deque<urb_t> queue;  // in the host's order, each due after the last
        clock::time_point next{};
    };
    struct report_t {
        std::vector<uint8_t> bytes;
        clock::time_point queued;
    };

    void receive_loop();
    bool receive_submit(const uint8_t* header);
    void unlink(uint32_t seqnum, uint32_t target);
    void complete_loop();
    void complete_iso_locked(urb_t& u);
    void hear_passed_locked(const urb_t& u);
    void deliver_output(std::vector<uint8_t> report);
    bool reply(const urb_t& u, int32_t status, const std::vector<uint8_t>& data, int32_t actual);
    bool send_all(const void* data, size_t size);
    void stop_threads();

    phone& ph_;
    CUsbPhone model_;  // the receiving thread's alone
    int fd_ = -1;
    int port_ = -1;
    std::thread receiver_, completer_;

    std::mutex send_mu_;  // one message at a time on the socket; after mu_

    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool configured_ = false;
    bool connected_ = false;
    std::deque<urb_t> interrupt_in_;
    std::deque<report_t> reports_;
    stream_t streams_[2];  // earpiece, microphone
    FILE* earpiece_ = nullptr;
    std::vector<uint8_t> microphone_;
    size_t microphone_pos_ = 0;
};

}  // namespace vtel::detail
