// The simulated bus: every telephone, every open hidapi handle, and the one
// lock that guards them. hidapi calls arrive from any thread of the program
// under test; tests drive telephones from their own threads.
#pragma once

#include "chip.h"
#include "frames.h"
#include "vtel.h"

#include <hidapi.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vtel::detail {

struct phone;

struct queued_report {
    std::vector<uint8_t> bytes;
    bool raw;  // injected as is: the chip model does not touch it
};

// hidapi's opaque handle. Owned by the program from hid_open_path to
// hid_close; reports are copied to every open handle, as hidraw does.
struct handle {
    std::shared_ptr<phone> ph;
    bool dead = false;  // the telephone was unplugged since the handle was opened
    // A hidapi call on this handle is in progress (also while a read waits).
    bool busy = false;
    bool nonblocking = false;
    std::deque<queued_report> queue;
    size_t dropped = 0;
    std::condition_variable cv;  // report queued, or dead
    std::wstring error;
    hid_device_info info{};
    std::string info_path;
    std::wstring info_serial;
};

// Queue bound per handle; a reader that stops reading loses what comes after.
constexpr size_t max_queued_reports = 1024;
constexpr size_t max_sent_times = 100000;

struct phone {
    phone(int id_, const phone_cfg_t& cfg);

    const int id;
    const CChipModel& chip;
    const std::string path;
    const uint16_t vid, pid, usage_page, usage;
    const int interface_number;
    const std::string serial;
    const std::vector<usage_t> extra_usages;
    const bool sound;
    const std::vector<uint8_t> descriptor;  // empty: the chip's own

    // Everything below is guarded by registry().mu.
    int version;
    bool openable;
    int open_calls = 0;  // hid_open_path calls on its node, opened or not
    uint8_t state;
    uint8_t hw_type;
    uint8_t chip_state = 0;  // CChipModel::deliver's per-telephone state
    // A standard telephony device's reports as they stand, by report id
    // (inputs) and 0x100 + report id (outputs).
    std::map<int, std::vector<uint8_t>> std_reports;
    bool plugged = false;
    std::vector<handle*> handles;
    std::vector<report_t> written;
    // When each input report left the telephone: queued for the readers, or
    // written to the gadget's node. At most max_sent_times, then the oldest go.
    std::deque<time_point> sent;
    std::vector<frame_t> frames;
    size_t wait_pos = 0;
    CFrameReader reader;
    std::condition_variable changed;  // frames, handles or plug state changed
};

// Where the telephones live when they are not behind the in-process hidapi
// functions: the same telephones on another bus (a USB gadget in a test
// machine). Installed once, before the first plug.
class CTransport {
public:
    virtual ~CTransport() = default;
    // Makes the telephone appear on the bus / go away. Called without the
    // registry lock, in the order of the changes (hot-plug order is kept by
    // the caller). 0 or -1 with a reason.
    virtual int attach(phone& ph, std::string& why) = 0;
    virtual void detach(phone& ph) = 0;
    // One input report to the host, called with the registry lock held: must
    // not block.
    virtual void send_locked(phone& ph, std::vector<uint8_t> report) = 0;
    // A whole telephone's handset, see CPhone::earpiece. Called without the
    // registry lock.
    virtual int handset(phone& ph, bool earpiece, const std::string& file, std::string& why)
    {
        (void)ph, (void)earpiece, (void)file;
        why = "no sound card on this bus";
        return -1;
    }
};

struct registry_t {
    std::mutex mu;
    CTransport* transport = nullptr;  // null: the in-process hidapi functions
    std::vector<std::shared_ptr<phone>> phones;
    int next_id = 1;
    unsigned uevent_seq = 0;
    // Calls on a handle that came while another call on it was in progress
    // (refused); kept across reset().
    size_t concurrent_calls = 0;
};

// Never destroyed: hidapi calls and background threads may outlive static
// destruction at exit.
registry_t& registry();

// With registry().mu held:
// Queues a byte stream from the telephone as this chip's input reports.
int queue_bytes_locked(phone& ph, std::span<const uint8_t> bytes);
int queue_report_locked(phone& ph, std::vector<uint8_t> report, bool raw);
// Records one written report, decodes it and lets the telephone answer.
int record_write_locked(phone& ph, std::span<const uint8_t> report);
// Notes that an input report left the telephone at `when`.
void note_sent_locked(phone& ph, time_point when = std::chrono::steady_clock::now());
void unplug_locked(phone& ph);

// Kernel-style hot-plug messages for a plug or an unplug (without the lock).
void announce(const phone& ph, bool added, unsigned seq);

}  // namespace vtel::detail
