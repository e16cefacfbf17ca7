#include "device/hid_telephony.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <hidapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "core/log.h"
#include "core/utils.h"
#include "device/pacing.h"
#include "device/report_descriptor.h"
#include "protocol/opcodes.h"
#include "protocol/proto.h"
#include "protocol/str_table.h"

// hidapi 0.14 and later read a device's report descriptor themselves; the
// older hidapi of some distributions has no such call. Weak, so that the
// library runs on either and uses the call where it exists.
extern "C" int hid_get_report_descriptor(hid_device* dev, unsigned char* buf, size_t buf_size)
    __attribute__((weak));

using namespace hidrd;

// The state of one open node, shared by its handles (the reader's and the
// writers'): the last input, the answers waiting for the reader, and the
// output reports as last written.
struct te_tel_node {
    te_layout layout;  // read from the descriptor before the node is shared; constant
    CMutex mu;
    // Active usages per input report id.
    std::map<uint8_t, std::set<uint32_t>> active TELHID_TSA_GUARDED_BY(mu);
    bool off_hook TELHID_TSA_GUARDED_BY(mu) = false;
    bool mute TELHID_TSA_GUARDED_BY(mu) = false;
    std::string pending TELHID_TSA_GUARDED_BY(mu);  // frames for the reader, oldest first
    // Data bytes (without the id) of each output report as last written.
    std::map<uint8_t, std::vector<uint8_t>> outputs TELHID_TSA_GUARDED_BY(mu);
};

namespace {

struct te_tel_handle {
    hid_device* dev;
    std::shared_ptr<te_tel_node> node;
};

constexpr uint32_t report_spacing_ms = 20;
constexpr size_t max_input_report = 4097;  // the id byte and 4096 data bytes

// The frames this driver makes and the commands it carries out are named by
// their meaning (their row of the message table); their opcodes, key codes
// and state codes are the protocol tables' (protocol/opcodes.h).
// The digit keys' rows follow each other as the telephony page's keys do.
static_assert(STR_KEY_STAR == STR_KEY_0 + 10 && STR_KEY_HASH == STR_KEY_0 + 11);
static_assert(tel_key_hash - tel_key_0 == 11);

te_tel_handle* handle_of(void* h)
{
    return static_cast<te_tel_handle*>(h);
}

// The frame of the event named `event`, with one data byte when `data` is
// not negative.
void append_frame(std::string& out, te_STR_ID event, int data = -1)
{
    out += '\xFF';
    out += static_cast<char>(data < 0 ? 1 : 2);
    out += static_cast<char>(evt_opcode_by_name(event));
    if (data >= 0)
        out += static_cast<char>(data);
}

// The key event of the key named `key`.
void append_key(std::string& out, te_STR_ID key)
{
    append_frame(out, STR_KEY, value_list_code(m_key_str_list, key));
}

const char* command_name(uint8_t opcode)
{
    const te_evt_op* row = cmd_row_by_opcode(opcode);
    return row ? str_text(row->name) : "?";
}

bool descriptor_from_sysfs(const char* path, std::vector<uint8_t>& out)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    char sys[96];
    snprintf(sys, sizeof sys, "/sys/dev/char/%u:%u/device/report_descriptor", major(st.st_rdev),
             minor(st.st_rdev));
    // One byte more than a descriptor may have: a longer file is refused.
    return read_file_bytes(sys, max_descriptor + 1, out) && !out.empty() &&
           out.size() <= max_descriptor;
}

bool descriptor_from_ioctl(const char* path, std::vector<uint8_t>& out)
{
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int size = 0;
    hidraw_report_descriptor d{};
    bool ok = ioctl(fd, HIDIOCGRDESCSIZE, &size) == 0 && size > 0 &&
              static_cast<size_t>(size) <= sizeof d.value;
    if (ok) {
        d.size = static_cast<uint32_t>(size);
        ok = ioctl(fd, HIDIOCGRDESC, &d) == 0;
    }
    ::close(fd);
    if (ok)
        out.assign(d.value, d.value + size);
    return ok;
}

bool descriptor_from_hidapi(const char* path, std::vector<uint8_t>& out)
{
    if (!hid_get_report_descriptor)
        return false;
    hid_device* dev = hid_open_path(path);
    if (!dev)
        return false;
    out.assign(max_descriptor, 0);
    int n = hid_get_report_descriptor(dev, out.data(), out.size());
    hid_close(dev);
    if (n <= 0)
        return false;
    out.resize(static_cast<size_t>(n));
    return true;
}

// The frames for one usage that became active (or, for the hook switch,
// inactive). Usages without a fitting event are dropped here.
void translate_change(te_tel_node& node, uint32_t u, bool active, std::string& out)
    TELHID_TSA_REQUIRES(node.mu)
{
    if (u == tel_hook_switch) {
        node.off_hook = active;
        append_frame(out, active ? STR_HANDSET_OFFHOOK : STR_HANDSET_ONHOOK);
        return;
    }
    if (!active)
        return;  // keys give one event per press
    if (u >= tel_key_0 && u <= tel_key_hash) {
        append_key(out, static_cast<te_STR_ID>(STR_KEY_0 + (u - tel_key_0)));
    } else if (u == tel_flash) {
        append_key(out, STR_KEY_FLASH);
    } else if (u == tel_redial) {
        append_key(out, STR_KEY_REDIAL);
    } else if (u == tel_phone_mute) {
        append_key(out, STR_KEY_MUTE);
    } else {
        LOGD(8, "hid-telephony: usage %04X:%04X has no event, dropped\n", u >> 16, u & 0xFFFF);
    }
}

// Frames of the changes between the last input report of this id and `data`.
void translate_input(te_tel_node& node, const uint8_t* rx, size_t n, std::string& out)
    TELHID_TSA_REQUIRES(node.mu)
{
    uint8_t id = 0;
    if (node.layout.numbered) {
        if (n == 0)
            return;
        id = rx[0];
        ++rx;
        --n;
    }
    const te_report* rep = node.layout.input(id);
    if (!rep)
        return;  // a report of another collection (volume keys, say)
    std::set<uint32_t> now;
    for (const te_control& c : rep->controls)
        if (extract(rx, n, c.bit, c.size) != 0)
            now.insert(c.usage);
    for (const te_array& a : rep->arrays) {
        for (uint32_t slot = 0; slot < a.count; ++slot) {
            const uint64_t bit = a.bit + uint64_t{slot} * a.size;
            if (bit / 8 >= n)
                break;
            uint32_t v = extract(rx, n, static_cast<uint32_t>(bit), a.size);
            int64_t value = v;
            // Negative logical ranges are two's complement in the field.
            if (a.logical_min < 0 && a.size < 32 && (v >> (a.size - 1)) & 1u)
                value = int64_t{v} - (int64_t{1} << a.size);
            const uint32_t u = a.usage_at(value - a.logical_min);
            if (u && input_of_interest(u))
                now.insert(u);
        }
    }
    std::set<uint32_t>& before = node.active[id];
    for (uint32_t u : before)
        if (!now.count(u))
            translate_change(node, u, false, out);
    for (uint32_t u : now)
        if (!before.count(u))
            translate_change(node, u, true, out);
    before = std::move(now);
}

void answer_state(te_tel_node& node) TELHID_TSA_REQUIRES(node.mu)
{
    append_frame(node.pending, STR_STATE_QUERY,
                 value_list_code(m_state_list, node.off_hook ? STR_HANDSET_OFFHOOK : STR_IDLE));
}

// Sets `usage` to `value` in the output report that carries it. False when
// the device has no such output.
bool set_output(te_tel_node& node, uint32_t u, uint32_t value, std::set<uint8_t>& changed)
    TELHID_TSA_REQUIRES(node.mu)
{
    const te_control* c = nullptr;
    const te_report* rep = node.layout.output_with(u, &c);
    if (!rep)
        return false;
    std::vector<uint8_t>& data = node.outputs[rep->id];
    data.resize(rep->bytes(), 0);
    if (extract(data.data(), data.size(), c->bit, c->size) != value) {
        insert(data.data(), data.size(), c->bit, c->size, value);
        changed.insert(rep->id);
    }
    return true;
}

// The output changes of one command frame; false for a command this driver
// does not carry out.
bool carry_out(te_tel_node& node, uint8_t opcode, std::set<uint8_t>& changed)
    TELHID_TSA_REQUIRES(node.mu)
{
    const te_evt_op* row = cmd_row_by_opcode(opcode);
    if (!row)
        return false;
    const te_STR_ID command = row->name;
    switch (command) {
    case STR_USB_ONLINE:
    case STR_USB_ONLINE2: return true;  // the device needs no notice
    case STR_READ_VERSION:
        // No firmware version to tell: 0, and the state it is in.
        append_frame(node.pending, STR_VERSION, 0);
        answer_state(node);
        return true;
    case STR_STATE_QUERY: answer_state(node); return true;
    case STR_SPECIAL_RING_START:
    case STR_VOIP_RING:
    case STR_SPECIAL_RING_STOP: {
        const uint32_t on = command != STR_SPECIAL_RING_STOP;
        const bool ringer = set_output(node, tel_ringer, on, changed);
        const bool led = set_output(node, led_ring, on, changed);
        return ringer || led;
    }
    case STR_HANDSFREE_OFFHOOK:
    case STR_VOIP_START:
    case STR_HANDSFREE_ONHOOK:
    case STR_VOIP_STOP:
        return set_output(node, led_off_hook,
                          command == STR_HANDSFREE_OFFHOOK || command == STR_VOIP_START, changed);
    case STR_PHONE_MUTE:
        if (!set_output(node, led_mute, !node.mute, changed))
            return false;
        node.mute = !node.mute;
        return true;
    default: return false;
    }
}

}  // namespace

CHidTelephony hid_telephony;
CHidDriver* const hid_telephony_driver = &hid_telephony;

CHidTelephony::CHidTelephony() : CHidDriver(0, 0)
{
    drv_name = "hid-telephony";
    LOGD(6, "hid-telephony driver init\n");
}

CHidTelephony::~CHidTelephony() = default;

bool CHidTelephony::read_descriptor(const char* path, std::vector<uint8_t>& out)
{
    if (!path)
        return false;
    return descriptor_from_sysfs(path, out) || descriptor_from_ioctl(path, out) ||
           descriptor_from_hidapi(path, out);
}

bool CHidTelephony::match_device(const hid_device_info* record) const
{
    if (!record || !record->path)
        return false;
    std::vector<uint8_t> d;
    if (!read_descriptor(record->path, d))
        return false;
    te_layout layout;
    std::string error;
    if (!parse(d, layout, error)) {
        LOGD(6, "hid-telephony: %s: %s\n", record->path, error.c_str());
        return false;
    }
    return layout.telephony;
}

void* CHidTelephony::open(const char* path, CProtocol** protocol) const
{
    if (protocol)
        *protocol = CProtocol::get_prot_by_name(nullptr);
    if (!path)
        return nullptr;
    hid_device* dev = hid_open_path(path);
    if (!dev)
        return nullptr;
    std::shared_ptr<te_tel_node> node;
    {
        CMutexLock g(m_nodes_lock);
        auto it = m_nodes.find(path);
        if (it != m_nodes.end())
            node = it->second.lock();
    }
    if (!node) {
        std::vector<uint8_t> d;
        node = std::make_shared<te_tel_node>();
        std::string error;
        if (!read_descriptor(path, d)) {
            error = "no report descriptor";
        } else if (parse(d, node->layout, error) && !node->layout.telephony) {
            error = "no telephony application";
        }
        if (!error.empty()) {
            LOGD(3, "hid-telephony: %s: %s\n", path, error.c_str());
            hid_close(dev);
            return nullptr;
        }
        CMutexLock g(m_nodes_lock);
        // Expired entries of closed nodes go with the next open.
        for (auto it = m_nodes.begin(); it != m_nodes.end();)
            it = it->second.expired() ? m_nodes.erase(it) : std::next(it);
        if (auto it = m_nodes.find(path); it != m_nodes.end() && !it->second.expired())
            node = it->second.lock();  // another handle was quicker
        else
            m_nodes[path] = node;
    }
    return new te_tel_handle{dev, std::move(node)};
}

void CHidTelephony::close(void* handle) const
{
    if (!handle)
        return;
    te_tel_handle* h = handle_of(handle);
    hid_close(h->dev);
    delete h;
}

int CHidTelephony::read(void* handle, void* buf, int len, int timeout) const
{
    if (!handle || !buf || len <= 0)
        return 0;
    te_tel_handle* h = handle_of(handle);
    te_tel_node& node = *h->node;
    auto take = [&node, buf, len]() TELHID_TSA_REQUIRES(node.mu) {
        const size_t n = std::min(node.pending.size(), static_cast<size_t>(len));
        memcpy(buf, node.pending.data(), n);
        node.pending.erase(0, n);
        return static_cast<int>(n);
    };
    {
        CMutexLock g(node.mu);
        if (!node.pending.empty())
            return take();
    }
    uint8_t rx[max_input_report];
    int n = CHidDriver::read(h->dev, rx, sizeof rx, timeout);
    if (n > 0)
        dump_hex("hid rx:", rx, n);
    CMutexLock g(node.mu);
    if (n > 0)
        translate_input(node, rx, static_cast<size_t>(n), node.pending);
    if (n < 0 && node.pending.empty())
        return n;
    return take();
}

int CHidTelephony::write(void* handle, void* data, int len, unsigned int* next_send) const
{
    if (!handle || !data || len <= 0)
        return 0;
    te_tel_handle* h = handle_of(handle);
    te_tel_node& node = *h->node;
    const auto* bytes = static_cast<const uint8_t*>(data);

    std::vector<std::vector<uint8_t>> reports;
    int result = len;
    {
        CMutexLock g(node.mu);
        std::set<uint8_t> changed;
        // Frames as the encoder makes them: FF, length, opcode, data.
        for (int pos = 0; pos + 2 < len;) {
            if (bytes[pos] != 0xFF) {
                ++pos;
                continue;
            }
            const uint8_t opcode = bytes[pos + 2];
            pos += 2 + std::max<int>(1, bytes[pos + 1]);
            if (!carry_out(node, opcode, changed)) {
                LOGD(3, "command %s is not supported by driver %s\n", command_name(opcode),
                     drv_name.c_str());
                result = PROT_ERR_UNKNOWN_CMD;
            }
        }
        for (uint8_t id : changed) {
            std::vector<uint8_t> r;
            if (node.layout.numbered)
                r.push_back(id);
            else
                r.push_back(0);  // hidapi's place for the number of unnumbered reports
            const std::vector<uint8_t>& d = node.outputs[id];
            r.insert(r.end(), d.begin(), d.end());
            reports.push_back(std::move(r));
        }
    }
    for (std::vector<uint8_t>& r : reports) {
        if (next_send)
            pacing::sleep_ms(pacing::until(*next_send, pacing::tick()));
        dump_hex("Hid TX:", r.data(), static_cast<int>(r.size()));
        const int written =
            CHidDriver::write(h->dev, r.data(), static_cast<int>(r.size()), nullptr);
        if (next_send)
            *next_send = pacing::tick() + report_spacing_ms;
        if (written < 0)
            return HID_ERR_DEVICE;
    }
    return result;
}
