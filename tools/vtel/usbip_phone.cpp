// The USB/IP side of a whole telephone. vhci-hcd sends each URB of the
// device as a CMD_SUBMIT (a 48-byte header, the OUT data, then one 16-byte
// descriptor per isochronous packet) and expects one RET_SUBMIT for it, and
// may cancel one with CMD_UNLINK. Every field is big-endian. A RET_SUBMIT for
// a request the host no longer knows makes it drop the connection, so a
// request is answered or unlinked, never both: both happen under mu_.
#include "usbip_phone.h"

#include "registry.h"
#include "sysfs.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vtel::detail {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t cmd_submit = 1, cmd_unlink = 2, ret_submit = 3, ret_unlink = 4;
constexpr int32_t e_pipe = -EPIPE, e_connreset = -ECONNRESET;
constexpr size_t header_bytes = 48, iso_bytes = 16;
constexpr int32_t max_length = 1 << 20, max_packets = 1024;
constexpr unsigned speed_full = 2;  // enum usb_device_speed
const char* const vhci = "/sys/devices/platform/vhci_hcd.0";

uint32_t be32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

bool read_all(int fd, void* buf, size_t n)
{
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A free high-speed hub port of vhci_hcd.0, from its status table:
//   hub port sta spd dev      sockfd local_busid
//   hs  0000 004 000 00000000 000000 0-0
// (status 4: no device). -1 when every port is taken.
int free_port(std::string& why)
{
    std::ifstream in(std::string(vhci) + "/status");
    if (!in) {
        why = std::string(vhci) + "/status: " + std::strerror(errno) + " (vhci-hcd loaded?)";
        return -1;
    }
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string hub;
        int port = -1, status = -1;
        if (f >> hub >> port >> status && hub == "hs" && status == 4)
            return port;
    }
    why = "no free port on vhci_hcd.0 (vhci-hcd nports=N)";
    return -1;
}

}  // namespace

CUsbipPhone::CUsbipPhone(phone& ph) : ph_(ph), model_(ph) {}

CUsbipPhone::~CUsbipPhone()
{
    detach();
    if (earpiece_)
        std::fclose(earpiece_);
}

int CUsbipPhone::attach(std::string& why)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
        why = std::string("socketpair: ") + std::strerror(errno);
        return -1;
    }
    const int port = free_port(why);
    if (port < 0) {
        close(sv[0]);
        close(sv[1]);
        return -1;
    }
    serve(sv[0]);
    // "port sockfd devid speed": the kernel takes its own reference to the
    // socket; the device id only labels it (bus 1, device = phone id).
    const uint32_t devid = 1u << 16 | static_cast<uint32_t>(ph_.id & 0xFFFF);
    const bool sent = put(std::string(vhci) + "/attach",
                          std::to_string(port) + " " + std::to_string(sv[1]) + " " +
                              std::to_string(devid) + " " + std::to_string(speed_full),
                          why);
    close(sv[1]);
    if (!sent) {
        stop_threads();
        return -1;
    }
    port_ = port;
    // Enumeration takes seconds under emulation.
    if (wait_configured(30s))
        return 0;
    {
        std::lock_guard lock(mu_);
        why = connected_ ? "the host did not configure the telephone within 30 s"
                         : "the host ended the connection while enumerating";
    }
    detach();
    return -1;
}

void CUsbipPhone::serve(int fd)
{
    fd_ = fd;
    {
        std::lock_guard lock(mu_);
        stop_ = false;
        configured_ = false;
        connected_ = true;
    }
    receiver_ = std::thread([this] { receive_loop(); });
    completer_ = std::thread([this] { complete_loop(); });
}

bool CUsbipPhone::wait_configured(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return configured_ || !connected_; }) && configured_;
}

void CUsbipPhone::detach()
{
    if (port_ >= 0) {
        std::string ignored;  // already gone when the host dropped it
        put(std::string(vhci) + "/detach", std::to_string(port_), ignored);
        port_ = -1;
    }
    stop_threads();
}

void CUsbipPhone::stop_threads()
{
    {
        std::lock_guard lock(mu_);
        stop_ = true;
        cv_.notify_all();
    }
    if (fd_ >= 0)
        shutdown(fd_, SHUT_RDWR);
    if (receiver_.joinable())
        receiver_.join();
    if (completer_.joinable())
        completer_.join();
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    std::lock_guard lock(mu_);
    interrupt_in_.clear();
    reports_.clear();
    for (stream_t& s : streams_)
        s.queue.clear();
}

void CUsbipPhone::queue_report(std::vector<uint8_t> report)
{
    std::lock_guard lock(mu_);
    if (stop_)
        return;
    reports_.push_back({std::move(report), clock::now()});
    cv_.notify_all();
}

int CUsbipPhone::earpiece(const std::string& file, std::string& why)
{
    FILE* f = nullptr;
    if (!file.empty() && !(f = std::fopen(file.c_str(), "wbe"))) {
        why = file + ": " + std::strerror(errno);
        return -1;
    }
    std::lock_guard lock(mu_);
    if (earpiece_)
        std::fclose(earpiece_);
    earpiece_ = f;
    return 0;
}

int CUsbipPhone::microphone(const std::string& file, std::string& why)
{
    std::vector<uint8_t> samples;
    if (!file.empty()) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            why = file + ": " + std::strerror(errno);
            return -1;
        }
        samples.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::lock_guard lock(mu_);
    microphone_ = std::move(samples);
    microphone_pos_ = 0;
    return 0;
}

void CUsbipPhone::receive_loop()
{
    uint8_t h[header_bytes];
    for (;;) {
        if (!read_all(fd_, h, sizeof h))
            break;
        const uint32_t command = be32(h);
        if (command == cmd_submit) {
            if (!receive_submit(h))
                break;
        } else if (command == cmd_unlink) {
            unlink(be32(h + 4), be32(h + 20));
        } else {
            std::fprintf(stderr, "vtel-gadget: phone %d: unknown USB/IP command %u\n", ph_.id,
                         command);
            break;
        }
    }
    // The host ended it, or sent what cannot be followed (said above): in
    // either case the host must see the end, as of an unplugged device.
    shutdown(fd_, SHUT_RDWR);
    std::lock_guard lock(mu_);
    if (!stop_)
        std::fprintf(stderr, "vtel-gadget: phone %d: the USB/IP connection ended\n", ph_.id);
    connected_ = false;
    cv_.notify_all();
}

// Reads the rest of one CMD_SUBMIT and answers it, or queues it for its time.
// False when the stream cannot be followed any more.
bool CUsbipPhone::receive_submit(const uint8_t* h)
{
    urb_t u;
    u.seqnum = be32(h + 4);
    u.in = be32(h + 12) != 0;
    u.ep = static_cast<uint8_t>(be32(h + 16) & 0x0F);
    u.length = static_cast<int32_t>(be32(h + 24));
    u.packets = static_cast<int32_t>(be32(h + 32));
    const bool iso = u.ep == (usb::earpiece_ep & 0x0F) || u.ep == (usb::microphone_ep & 0x0F);
    if (u.length < 0 || u.length > max_length ||
        (iso && (u.packets < 1 || u.packets > max_packets))) {
        std::fprintf(stderr, "vtel-gadget: phone %d: malformed request (length %d, %d packets)\n",
                     ph_.id, u.length, u.packets);
        return false;
    }
    if (!u.in && u.length > 0) {
        u.data.resize(static_cast<size_t>(u.length));
        if (!read_all(fd_, u.data.data(), u.data.size()))
            return false;
    }
    if (iso) {
        std::vector<uint8_t> raw(static_cast<size_t>(u.packets) * iso_bytes);
        if (!read_all(fd_, raw.data(), raw.size()))
            return false;
        for (size_t i = 0; i < raw.size(); i += iso_bytes) {
            iso_packet_t p{be32(&raw[i]), be32(&raw[i + 4]), 0, 0};
            if (uint64_t{p.offset} + p.length > static_cast<uint64_t>(u.length))
                p.length = 0;  // outside the buffer: nothing is carried
            u.iso.push_back(p);
        }
    }

    if (u.ep == 0) {
        uint8_t raw_setup[8];
        std::memcpy(raw_setup, h + 40, sizeof raw_setup);
        const usb::setup_t s = usb::setup_t::parse(raw_setup);
        CUsbPhone::effect_t effect;
        auto answer = model_.control(s, u.data, effect);
        if (!answer)
            return reply(u, e_pipe, {}, 0);
        const int32_t actual = s.in() ? static_cast<int32_t>(answer->size()) : u.length;
        if (!reply(u, 0, *answer, actual))
            return false;
        if (effect.output_report)
            deliver_output(std::move(*effect.output_report));
        if (effect.configured) {
            std::lock_guard lock(mu_);
            configured_ = true;
            cv_.notify_all();
        }
        return true;
    }
    if (u.ep == (usb::hid_out_ep & 0x0F) && !u.in) {
        if (!reply(u, 0, {}, u.length))
            return false;
        deliver_output(std::move(u.data));
        return true;
    }
    const bool interrupt_in = u.ep == (usb::hid_in_ep & 0x0F) && u.in;
    const bool stream = iso && u.in == (u.ep == (usb::microphone_ep & 0x0F));
    if (!interrupt_in && !stream)
        return reply(u, e_pipe, {}, 0);  // not an endpoint of this device
    std::lock_guard lock(mu_);
    if (interrupt_in) {
        interrupt_in_.push_back(std::move(u));
    } else {
        // Each request takes its packets' milliseconds, after the last one;
        // a host that falls behind starts again from now, as on a real bus.
        stream_t& s = streams_[u.in ? 1 : 0];
        const auto start = std::max(clock::now(), s.next);
        u.due = start + std::chrono::milliseconds(u.packets);
        s.next = u.due;
        s.queue.push_back(std::move(u));
    }
    cv_.notify_all();
    return true;
}

void CUsbipPhone::unlink(uint32_t seqnum, uint32_t target)
{
    std::lock_guard lock(mu_);
    auto drop = [&](std::deque<urb_t>& q) {
        auto it =
            std::find_if(q.begin(), q.end(), [&](const urb_t& u) { return u.seqnum == target; });
        if (it == q.end())
            return false;
        if (&q == &streams_[0].queue)
            hear_passed_locked(*it);
        q.erase(it);
        return true;
    };
    bool found = drop(interrupt_in_);
    for (stream_t& s : streams_)
        found = found || drop(s.queue);
    uint8_t h[header_bytes] = {};
    put_be32(h, ret_unlink);
    put_be32(h + 4, seqnum);
    // Answered already: 0, and the host keeps that answer.
    put_be32(h + 20, static_cast<uint32_t>(found ? e_connreset : 0));
    send_all(h, sizeof h);
}

void CUsbipPhone::deliver_output(std::vector<uint8_t> report)
{
    // usbhid leaves out the report id 0 of unnumbered reports; the model
    // sees the report as the host program wrote it.
    if (ph_.chip.report_id == 0)
        report.insert(report.begin(), 0);
    std::lock_guard lock(registry().mu);
    if (ph_.plugged)
        record_write_locked(ph_, report);
}

void CUsbipPhone::complete_loop()
{
    std::unique_lock lock(mu_);
    while (!stop_) {
        const auto now = clock::now();
        std::vector<clock::time_point> sent;
        while (!reports_.empty() && !interrupt_in_.empty()) {
            urb_t u = std::move(interrupt_in_.front());
            interrupt_in_.pop_front();
            std::vector<uint8_t> r = std::move(reports_.front().bytes);
            reports_.pop_front();
            if (static_cast<int32_t>(r.size()) > u.length)
                r.resize(static_cast<size_t>(u.length));
            sent.push_back(clock::now());
            reply(u, 0, r, static_cast<int32_t>(r.size()));
        }
        while (!reports_.empty() && reports_.front().queued + 1s <= now) {
            // Worth seeing in a test's log: the host had no reader open.
            std::fprintf(stderr, "vtel-gadget: phone %d: input report dropped, not polled\n",
                         ph_.id);
            reports_.pop_front();
        }
        for (stream_t& s : streams_) {
            while (!s.queue.empty() && s.queue.front().due <= now) {
                urb_t u = std::move(s.queue.front());
                s.queue.pop_front();
                complete_iso_locked(u);
            }
        }
        if (!sent.empty()) {
            lock.unlock();
            {
                std::lock_guard reg_lock(registry().mu);
                for (auto t : sent)
                    note_sent_locked(ph_, t);
            }
            lock.lock();
            continue;
        }
        auto wake = now + 1s;
        if (!reports_.empty())
            wake = std::min(wake, reports_.front().queued + 1s);
        for (const stream_t& s : streams_)
            if (!s.queue.empty())
                wake = std::min(wake, s.queue.front().due);
        cv_.wait_until(lock, wake);
    }
}

// The earpiece takes every packet the host sent; the microphone fills each
// packet with one millisecond of its samples (silence after their end).
void CUsbipPhone::complete_iso_locked(urb_t& u)
{
    std::vector<uint8_t> data;
    int32_t actual = 0;
    for (iso_packet_t& p : u.iso) {
        if (u.in) {
            p.actual = std::min<uint32_t>(p.length, usb::packet_bytes);
            const size_t from = std::min(microphone_pos_, microphone_.size());
            const size_t n = std::min<size_t>(p.actual, microphone_.size() - from);
            data.insert(data.end(), microphone_.begin() + static_cast<ptrdiff_t>(from),
                        microphone_.begin() + static_cast<ptrdiff_t>(from + n));
            data.resize(data.size() + (p.actual - n), 0);
            microphone_pos_ = from + n;
        } else {
            p.actual = p.length;
            if (earpiece_ && p.length > 0)
                std::fwrite(u.data.data() + p.offset, 1, p.length, earpiece_);
        }
        actual += static_cast<int32_t>(p.actual);
    }
    if (earpiece_ && !u.in)
        std::fflush(earpiece_);
    reply(u, 0, data, actual);
}

// The packets of a cancelled request to the earpiece whose milliseconds
// have passed were on the bus already: the telephone heard them.
void CUsbipPhone::hear_passed_locked(const urb_t& u)
{
    const auto start = u.due - std::chrono::milliseconds(u.packets);
    const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
    const size_t n = static_cast<size_t>(std::clamp<int64_t>(passed.count(), 0, u.packets));
    if (!earpiece_)
        return;
    for (size_t i = 0; i < n; ++i)
        std::fwrite(u.data.data() + u.iso[i].offset, 1, u.iso[i].length, earpiece_);
    std::fflush(earpiece_);
}

// One RET_SUBMIT: the IN data packed (no gaps between isochronous packets),
// then each packet's descriptor.
bool CUsbipPhone::reply(const urb_t& u, int32_t status, const std::vector<uint8_t>& data,
                        int32_t actual)
{
    uint8_t h[header_bytes] = {};
    put_be32(h, ret_submit);
    put_be32(h + 4, u.seqnum);
    put_be32(h + 20, static_cast<uint32_t>(status));
    put_be32(h + 24, static_cast<uint32_t>(status == 0 ? actual : 0));
    put_be32(h + 32, static_cast<uint32_t>(u.packets));
    std::vector<uint8_t> msg(h, h + sizeof h);
    if (u.in && status == 0)
        msg.insert(msg.end(), data.begin(), data.end());
    for (const iso_packet_t& p : u.iso) {
        uint8_t d[iso_bytes];
        put_be32(d, p.offset);
        put_be32(d + 4, p.length);
        put_be32(d + 8, status == 0 ? p.actual : 0);
        put_be32(d + 12, static_cast<uint32_t>(p.status));
        msg.insert(msg.end(), d, d + sizeof d);
    }
    return send_all(msg.data(), msg.size());
}

bool CUsbipPhone::send_all(const void* data, size_t size)
{
    std::lock_guard lock(send_mu_);
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = send(fd_, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace vtel::detail
