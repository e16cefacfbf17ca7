// The test-facing handle of a telephone and the bus-wide operations.
#include "registry.h"

#include <algorithm>

namespace vtel {

using detail::phone;
using detail::registry;

namespace {

// Returns the lock by move, so each caller holds registry().mu until its own scope ends.
std::unique_lock<std::mutex> locked()
{
    return std::unique_lock(registry().mu);
}

// Held across a plug or unplug and its messages, so the messages go out in
// the order of the changes they announce.
std::mutex g_hotplug_mu;

// Sequence numbers for one plug or unplug burst (three messages).
unsigned reserve_seq()
{
    // Must be called with the registry lock held. It returns the first number and reserves three:
    // with uevent_seq at 6, it returns 6 and leaves 9.
    auto& reg = registry();
    unsigned s = reg.uevent_seq;
    reg.uevent_seq += 3;
    return s;
}

// Holds this thread's reason for the last failed attach. It is cleared before each attach attempt
// and read through last_plug_error.
thread_local std::string t_plug_error;

int handset_file(phone* ph, bool earpiece, const std::string& file, std::string& why)
{
    detail::CTransport* t = registry().transport;
    // An empty CPhone gives a null ph; with no transport installed, the in-process bus has no
    // sound.
    if (!ph || !t) {
        why = "only a USB telephone of vtel-gadget has a sound card";
        return -1;
    }
    return t->handset(*ph, earpiece, file, why);
}

// Listed before the message goes out: the program enumerates on it.
bool attach_or_announce(phone& ph, unsigned seq)
{
    detail::CTransport* t = registry().transport;
    // Without a transport, announcing always succeeds. With a transport, attach runs without the
    // registry lock. If it fails, the telephone is unplugged under the lock so any handle already
    // opened on it is marked dead.
    if (!t) {
        detail::announce(ph, true, seq);
        return true;
    }
    t_plug_error.clear();
    if (t->attach(ph, t_plug_error) == 0)
        return true;
    auto lock = locked();
    detail::unplug_locked(ph);
    return false;
}

void detach_or_announce(phone& ph, unsigned seq)
{
    // Mirrors attach_or_announce. It runs after the telephone is already marked unplugged and its
    // handles dead.
    if (detail::CTransport* t = registry().transport)
        t->detach(ph);
    else
        detail::announce(ph, false, seq);
}

}  // namespace

const std::string& last_plug_error()
{
    // Returns a reference to this thread's own string, so a failure on another thread is not
    // visible here.
    return t_plug_error;
}

CPhone plug(const phone_cfg_t& cfg)
{
    // g_hotplug_mu spans reserving the sequence numbers and sending the messages, so a concurrent
    // plug or unplug cannot interleave its messages with these. The telephone is listed and marked
    // plugged before the message goes out, so an enumeration triggered by it finds the telephone.
    // If attach fails, it is removed again and an empty CPhone is returned. next_id has already
    // advanced, so that id is never handed out twice before reset.
    std::lock_guard order(g_hotplug_mu);
    std::shared_ptr<phone> ph;
    unsigned seq;
    {
        auto lock = locked();
        auto& reg = registry();
        ph = std::make_shared<phone>(reg.next_id++, cfg);
        ph->plugged = true;
        reg.phones.push_back(ph);
        seq = reserve_seq();
    }
    if (!attach_or_announce(*ph, seq)) {
        auto lock = locked();
        auto& reg = registry();
        ph->plugged = false;
        reg.phones.erase(std::find(reg.phones.begin(), reg.phones.end(), ph));
        return {};
    }
    return CPhone(ph);
}

CPhone plug(te_chip chip)
{
    phone_cfg_t cfg;
    cfg.chip = chip;
    return plug(cfg);
}

// Returns a snapshot that also includes listed telephones that are currently unplugged.
std::vector<CPhone> phones()
{
    auto lock = locked();
    std::vector<CPhone> out;
    for (const auto& ph : registry().phones)
        out.emplace_back(ph);
    return out;
}

CPhone find(int id)
{
    // reset restarts ids at 1, so after a reset an id can name a different telephone; an empty
    // CPhone means no match.
    auto lock = locked();
    for (const auto& ph : registry().phones)
        if (ph->id == id)
            return CPhone(ph);
    return {};
}

void reset()
{
    // Plugged telephones are collected before unplug_locked clears their flags, and they are
    // detached after the lock is released. In-process mode sends no removal messages here. Old
    // CPhone objects keep their telephone alive, but CPhone::plug refuses them because they are no
    // longer listed.
    std::lock_guard order(g_hotplug_mu);
    std::vector<std::shared_ptr<phone>> gone;
    {
        auto lock = locked();
        auto& reg = registry();
        for (const auto& ph : reg.phones)
            if (ph->plugged)
                gone.push_back(ph);
        for (const auto& ph : reg.phones)
            detail::unplug_locked(*ph);
        reg.phones.clear();
        reg.next_id = 1;
    }
    if (detail::CTransport* t = registry().transport)
        for (const auto& ph : gone)
            t->detach(*ph);
}

size_t concurrent_calls()
{
    auto lock = locked();
    return registry().concurrent_calls;
}

int CPhone::id() const
{
    // These read fields that are const after construction, so they need no lock; an empty CPhone
    // gives zero, an empty path or sss1629.
    return p_ ? p_->id : 0;
}
te_chip CPhone::chip() const
{
    return p_ ? p_->chip.chip : te_chip::sss1629;
}
std::string CPhone::path() const
{
    return p_ ? p_->path : std::string();
}
uint16_t CPhone::vid() const
{
    return p_ ? p_->vid : 0;
}
uint16_t CPhone::pid() const
{
    return p_ ? p_->pid : 0;
}

bool CPhone::plugged() const
{
    if (!p_)
        return false;
    // plugged changes at run time, so reading it needs the lock, unlike the const fields.
    auto lock = locked();
    return p_->plugged;
}

int CPhone::open_handles() const
{
    if (!p_)
        return 0;
    auto lock = locked();
    // Handles of an unplugged telephone stay listed until the program closes them; only live ones
    // are counted here.
    return static_cast<int>(std::count_if(p_->handles.begin(), p_->handles.end(),
                                          [](const detail::handle* h) { return !h->dead; }));
}

int CPhone::open_calls() const
{
    if (!p_)
        return 0;
    auto lock = locked();
    return p_->open_calls;
}

void CPhone::unplug()
{
    if (!p_)
        return;
    std::lock_guard order(g_hotplug_mu);
    unsigned seq;
    {
        auto lock = locked();
        // A second unplug returns before reserving numbers, so no duplicate removal message is
        // sent.
        if (!p_->plugged)
            return;
        detail::unplug_locked(*p_);
        seq = reserve_seq();
    }
    detach_or_announce(*p_, seq);
}

void CPhone::plug()
{
    if (!p_)
        return;
    std::lock_guard order(g_hotplug_mu);
    unsigned seq;
    {
        auto lock = locked();
        auto& reg = registry();
        if (p_->plugged || std::find(reg.phones.begin(), reg.phones.end(), p_) == reg.phones.end())
            return;  // plugged, or forgotten by reset()
        p_->plugged = true;
        p_->changed.notify_all();
        seq = reserve_seq();
    }
    // A failed attach unplugs the telephone again and the result is ignored; last_plug_error gives
    // the reason.
    attach_or_announce(*p_, seq);
}

int CPhone::earpiece(const std::string& file, std::string& why)
{
    return handset_file(p_.get(), true, file, why);
}

int CPhone::microphone(const std::string& file, std::string& why)
{
    return handset_file(p_.get(), false, file, why);
}

void CPhone::set_version(int version)
{
    if (!p_)
        return;
    auto lock = locked();
    p_->version = version;
}

void CPhone::set_openable(bool openable)
{
    if (!p_)
        return;
    auto lock = locked();
    p_->openable = openable;
}

void CPhone::set_state(uint8_t state)
{
    if (!p_)
        return;
    auto lock = locked();
    p_->state = state;
}

int CPhone::send_bytes(std::span<const uint8_t> bytes)
{
    if (!p_)
        return -1;
    auto lock = locked();
    // queue_bytes_locked returns -1 for an unplugged telephone and 0 otherwise.
    return detail::queue_bytes_locked(*p_, bytes);
}

int CPhone::send_frame(uint8_t opcode, std::span<const uint8_t> data)
{
    std::vector<uint8_t> f;
    // If the frame cannot be built, nothing is sent and the result is -1.
    if (!detail::build_frame(opcode, data, f))
        return -1;
    return send_bytes(f);
}

int CPhone::send_frame(uint8_t opcode, std::initializer_list<uint8_t> data)
{
    return send_frame(opcode, std::span<const uint8_t>(data.begin(), data.size()));
}

int CPhone::inject_report(std::span<const uint8_t> report)
{
    if (!p_)
        return -1;
    auto lock = locked();
    // Queued with raw set, so the chip model's deliver never touches these bytes.
    return detail::queue_report_locked(*p_, {report.begin(), report.end()}, true);
}

namespace evt = detail::evt;

int CPhone::press_key(std::string_view key)
{
    auto code = detail::key_code(key);
    // A key name that key_code does not know gives -1 without sending anything.
    return code ? send_frame(evt::key, {*code}) : -1;
}

int CPhone::handset(bool up)
{
    return send_frame(up ? evt::handset_up : evt::handset_down);
}
int CPhone::hands_free(bool on)
{
    return send_frame(on ? evt::handsfree_up : evt::handsfree_down);
}
int CPhone::parallel(bool up)
{
    return send_frame(up ? evt::parallel_up : evt::parallel_down);
}
int CPhone::ring()
{
    return send_frame(evt::ring);
}
int CPhone::dial_done()
{
    return send_frame(evt::dial_done);
}
int CPhone::busy_tone()
{
    return send_frame(evt::busy_tone);
}

int CPhone::dtmf(char digit)
{
    // The position of the digit in this string is the data byte: '5' gives 5, '*' gives 10, '#'
    // gives 11. A lowercase letter is shifted by 32 first, so 'd' gives 12, like 'D'.
    static constexpr std::string_view digits = "0123456789*#DBC";
    size_t pos = digits.find(static_cast<char>(digit >= 'a' && digit <= 'z' ? digit - 32 : digit));
    return pos == std::string_view::npos ? -1 : send_frame(evt::dtmf, {static_cast<uint8_t>(pos)});
}

int CPhone::incoming_call(std::string_view number, call_time_t time)
{
    std::vector<uint8_t> data;
    if (!detail::call_data(number, time, data))
        return -1;
    return send_frame(static_cast<uint8_t>(te_call::incoming), data);
}

int CPhone::incoming_call_special(char code)
{
    // Only 'P', 'O' and 'E' are accepted; the data is 0xEE followed by that letter.
    if (code != 'P' && code != 'O' && code != 'E')
        return -1;
    return send_frame(static_cast<uint8_t>(te_call::incoming), {0xEE, static_cast<uint8_t>(code)});
}

int CPhone::upload_records(const std::vector<call_record_t>& records)
{
    // All records and the closing upload_done frame are built into one byte stream and sent by a
    // single send_bytes call. Any record that fails aborts the upload before anything is sent.
    std::vector<uint8_t> bytes;
    for (const call_record_t& r : records) {
        std::vector<uint8_t> data;
        if (!detail::call_data(r.number, r.time, data) ||
            !detail::build_frame(static_cast<uint8_t>(r.kind), data, bytes))
            return -1;
    }
    detail::build_frame(evt::upload_done, {}, bytes);
    return send_bytes(bytes);
}

int CPhone::report_volume(int level)
{
    // The level travels as one byte, limited here to 0 through 254.
    if (level < 0 || level > 254)
        return -1;
    return send_frame(evt::volume, {static_cast<uint8_t>(level)});
}

int CPhone::report_state(uint8_t state)
{
    return send_frame(evt::state, {state});
}

int CPhone::report_version(int version)
{
    if (version < 0 || version > 254)
        return -1;
    return send_frame(evt::version, {static_cast<uint8_t>(version)});
}

int CPhone::report_hw_type(uint8_t type)
{
    return send_frame(evt::hw_type, {type});
}

std::vector<report_t> CPhone::written() const
{
    if (!p_)
        return {};
    auto lock = locked();
    return p_->written;
}

std::vector<frame_t> CPhone::frames() const
{
    if (!p_)
        return {};
    auto lock = locked();
    return p_->frames;
}

std::optional<frame_t> CPhone::wait_frame(uint8_t opcode, milliseconds timeout)
{
    return wait_frame([opcode](const frame_t& f) { return f.opcode == opcode; }, timeout);
}

std::optional<frame_t> CPhone::wait_frame(const std::function<bool(const frame_t&)>& match,
                                          milliseconds timeout)
{
    if (!p_)
        return std::nullopt;
    auto lock = locked();
    std::optional<frame_t> found;
    // Scanning starts at wait_pos. A match moves wait_pos just past it, so the same frame is never
    // returned twice, and frames skipped before it are not seen by later calls. Example: with
    // frames A, B, C, waiting for C returns C and sets wait_pos to 3, so a later wait for A needs
    // a new A. scanned survives wakeups, so each frame is tested once per call. A timeout leaves
    // wait_pos unchanged.
    size_t scanned = p_->wait_pos;
    auto seen = [&] {
        for (; scanned < p_->frames.size(); ++scanned) {
            if (match(p_->frames[scanned])) {
                found = p_->frames[scanned];
                p_->wait_pos = scanned + 1;
                return true;
            }
        }
        return false;
    };
    p_->changed.wait_for(lock, timeout, seen);
    return found;
}

bool CPhone::wait_frames(size_t count, milliseconds timeout)
{
    if (!p_)
        return false;
    auto lock = locked();
    // Counts every frame since the last clear_written, ignoring wait_pos.
    return p_->changed.wait_for(lock, timeout, [&] { return p_->frames.size() >= count; });
}

bool CPhone::wait_open(milliseconds timeout)
{
    if (!p_)
        return false;
    auto lock = locked();
    // Only a live handle counts; a handle left over from before an unplug does not satisfy the
    // wait.
    return p_->changed.wait_for(lock, timeout, [&] {
        return std::any_of(p_->handles.begin(), p_->handles.end(),
                           [](const detail::handle* h) { return !h->dead; });
    });
}

bool CPhone::wait_closed(milliseconds timeout)
{
    if (!p_)
        return false;
    auto lock = locked();
    // Waits until every handle is closed, including dead ones left by an unplug.
    return p_->changed.wait_for(lock, timeout, [&] { return p_->handles.empty(); });
}

void CPhone::clear_written()
{
    if (!p_)
        return;
    auto lock = locked();
    p_->written.clear();
    p_->frames.clear();
    p_->sent.clear();
    // wait_pos goes back to 0 together with the frames, so it never points past the end of the
    // list.
    p_->wait_pos = 0;
}

std::vector<time_point> CPhone::sent() const
{
    if (!p_)
        return {};
    auto lock = locked();
    // Copies the deque into a vector while the lock is held.
    return {p_->sent.begin(), p_->sent.end()};
}

}  // namespace vtel
