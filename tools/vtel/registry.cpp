/*
 * Keeps the simulated bus state and moves reports both ways between tests and the program under
 * test. Bytes from a telephone are cut into the chip's input reports and are then either copied to
 * every live handle's queue or given to the installed transport. Reports the program writes are
 * recorded, decoded into frames, and answered with queued replies for read commands. Every
 * function ending in _locked expects the caller to hold registry().mu.
 */
#include "registry.h"

#include <algorithm>

namespace vtel::detail {

registry_t& registry()
{
    static registry_t* r = new registry_t;
    return *r;
}

namespace {

std::string default_path(int id)
{
    return "/dev/vtel/hidraw" + std::to_string(id);
}

}  // namespace

// Member order puts chip before vid, pid and the usage fields, so their chip-model fallbacks are
// already set when they are initialised. For id 3 with no path or serial configured, the telephone
// gets "/dev/vtel/hidraw3" and "VTEL3".
phone::phone(int id_, const phone_cfg_t& cfg)
    : id(id_), chip(chip_model(cfg.chip)), path(cfg.path.empty() ? default_path(id_) : cfg.path),
      vid(cfg.vid.value_or(chip.vid)), pid(cfg.pid.value_or(chip.pid)),
      usage_page(cfg.usage_page.value_or(chip.usage_page)), usage(cfg.usage.value_or(chip.usage)),
      interface_number(cfg.interface_number.value_or(chip.interface_number)),
      serial(cfg.serial.empty() ? "VTEL" + std::to_string(id_) : cfg.serial),
      extra_usages(cfg.extra_usages), sound(cfg.sound), descriptor(cfg.descriptor),
      version(cfg.version), openable(cfg.openable), state(cfg.state), hw_type(cfg.hw_type)
{}

int queue_report_locked(phone& ph, std::vector<uint8_t> report, bool raw)
{
    if (!ph.plugged)
        return -1;
    if (CTransport* t = registry().transport) {
        // With a transport, the chip model's deliver runs here, before the report is sent;
        // in-process, read_report runs it when the report is dequeued.
        if (!raw)
            ph.chip.deliver(report, ph.chip_state);
        t->send_locked(ph, std::move(report));
        return 0;
    }
    // The send time is noted once per report, however many handles receive it.
    note_sent_locked(ph);
    for (handle* h : ph.handles) {
        if (h->dead)
            continue;
        // A full queue drops the report only for that handle and counts the drop; other handles
        // still receive it.
        if (h->queue.size() >= max_queued_reports) {
            ++h->dropped;
            continue;
        }
        h->queue.push_back({report, raw});
        h->cv.notify_all();
    }
    return 0;
}

int queue_bytes_locked(phone& ph, std::span<const uint8_t> bytes)
{
    if (!ph.plugged)
        return -1;
    std::vector<std::vector<uint8_t>> reports;
    ph.chip.pack_input(ph, bytes, reports);
    for (auto& r : reports)
        queue_report_locked(ph, std::move(r), false);
    return 0;
}

namespace {

void answer_locked(phone& ph, const frame_t& f)
{
    std::vector<uint8_t> out;
    switch (f.opcode) {
    case cmd::read_version:
        // A version outside 0 through 254, such as -1, gets no answer; other commands get none
        // either.
        if (ph.version >= 0 && ph.version < 0xFF) {
            const uint8_t v = static_cast<uint8_t>(ph.version);
            build_frame(evt::version, {&v, 1}, out);
        }
        break;
    case cmd::read_state: build_frame(evt::state, {&ph.state, 1}, out); break;
    case cmd::read_hw_type: build_frame(evt::hw_type, {&ph.hw_type, 1}, out); break;
    default: break;
    }
    if (!out.empty())
        queue_bytes_locked(ph, out);
}

}  // namespace

int record_write_locked(phone& ph, std::span<const uint8_t> report)
{
    report_t rec;
    rec.time = std::chrono::steady_clock::now();
    rec.bytes.assign(report.begin(), report.end());
    std::vector<uint8_t> bytes;
    // Even an invalid report is recorded, so tests can see what the program wrote.
    rec.valid = ph.chip.unpack_output(ph, report, bytes);
    ph.written.push_back(std::move(rec));
    if (!ph.written.back().valid) {
        ph.changed.notify_all();
        return -1;
    }
    size_t before = ph.frames.size();
    ph.reader.feed(bytes, ph.written.back().time, ph.frames);
    // Only frames added by this write are answered, in order; their replies are queued as input
    // reports.
    for (size_t i = before; i < ph.frames.size(); ++i)
        answer_locked(ph, ph.frames[i]);
    ph.changed.notify_all();
    return static_cast<int>(report.size());
}

void note_sent_locked(phone& ph, time_point when)
{
    // Holds at most max_sent_times entries by dropping the oldest before adding a new one.
    if (ph.sent.size() >= max_sent_times)
        ph.sent.pop_front();
    ph.sent.push_back(when);
}

void unplug_locked(phone& ph)
{
    ph.plugged = false;
    // Handles stay listed so hid_close can still find and remove them; their pending reports are
    // discarded and waiting reads wake up to report the disconnect.
    for (handle* h : ph.handles) {
        h->dead = true;
        h->queue.clear();
        h->cv.notify_all();
    }
    ph.changed.notify_all();
}

}  // namespace vtel::detail
