// The telephone's firmware on a USB gadget: every virtual telephone becomes a
// configfs HID gadget on one of the kernel's dummy USB device controllers, so
// the host side of the same kernel sees a real USB telephone (usbhid, hidraw,
// hot-plug messages). Plugging binds the gadget to a controller, unplugging
// unbinds it. Input reports go out through /dev/hidgN, one write() each; what
// the host writes is read back from it and handed to the same telephone model
// as the in-process transport uses.
//
// A whole telephone (plug ... sound=yes) also has a sound card, the
// handset's earpiece and microphone: one USB device with a HID interface and
// a sound card, as real telephones are. Sound needs isochronous endpoints,
// which neither the dummy controllers nor usbip-vudc carry, so a whole
// telephone is not a gadget: it is a USB device of this program's own,
// served to the host through vhci-hcd (usbip_phone.cpp).
#include "gadget.h"

#include "registry.h"
#include "sysfs.h"
#include "usbip_phone.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace vtel::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path gadget_root = "/sys/kernel/config/usb_gadget";

std::string narrow(const wchar_t* w)
{
    std::string s;
    for (; *w; ++w)
        s.push_back(static_cast<char>(*w));
    return s;
}

std::string hex4(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "0x%04x", v);
    return b;
}

// The last lines of the kernel log, for a bind the kernel refused silently.
std::string kernel_log_tail()
{
    std::string out;
    int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return out;
    std::deque<std::string> lines;
    char buf[2048];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf - 1);
        if (n < 0 && errno == EPIPE)
            continue;
        if (n <= 0)
            break;
        std::string l(buf, static_cast<size_t>(n));
        size_t semi = l.find(';');
        lines.push_back(semi == std::string::npos ? l : l.substr(semi + 1));
        if (lines.size() > 5)
            lines.pop_front();
    }
    close(fd);
    for (auto& l : lines) {
        while (!l.empty() && l.back() == '\n')
            l.pop_back();
        out += " | " + l;
    }
    return out;
}

struct gadget_t {
    fs::path dir;
    std::string udc;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread reader, writer;
    // Guarded by registry().mu.
    std::deque<std::vector<uint8_t>> out;
    std::condition_variable out_cv;
    size_t dropped = 0;
};

class CGadgetTransport final : public CTransport {
public:
    int attach(phone& ph, std::string& why) override;
    void detach(phone& ph) override;
    void send_locked(phone& ph, std::vector<uint8_t> report) override;
    int handset(phone& ph, bool earpiece, const std::string& file, std::string& why) override;
    void remove_all();

private:
    bool create(phone& ph, gadget_t& g, std::string& why);
    void read_loop(phone& ph, gadget_t& g);
    void write_loop(phone& ph, gadget_t& g);
    void stop_io(gadget_t& g);
    bool forget_whole(int id);

    // Held across a whole attach/detach; taken before the registry lock.
    std::mutex mu_;
    std::map<int, std::unique_ptr<gadget_t>> gadgets_;
    // Whole telephones; the map changes under the registry lock as well.
    std::map<int, std::unique_ptr<CUsbipPhone>> wholes_;
    std::set<std::string> udc_in_use_;
};

bool CGadgetTransport::create(phone& ph, gadget_t& g, std::string& why)
{
    g.dir = gadget_root / ("vtel" + std::to_string(ph.id));
    std::error_code ec;
    fs::create_directories(g.dir / "strings/0x409", ec);
    fs::create_directories(g.dir / "configs/c.1/strings/0x409", ec);
    fs::create_directories(g.dir / "functions/hid.0", ec);
    if (ec) {
        why = g.dir.string() + ": " + ec.message() + " (configfs mounted, libcomposite loaded?)";
        return false;
    }
    const fs::path f = g.dir / "functions/hid.0";
    // The function's settings are locked while it is linked to the
    // configuration.
    fs::remove(g.dir / "configs/c.1/hid.0", ec);
    const CChipModel& c = ph.chip;
    std::vector<uint8_t> desc = c.descriptor_for(ph);
    const size_t len = std::max(c.in_data, c.out_data) + (c.report_id ? 1 : 0);
    bool ok = put(g.dir / "idVendor", hex4(ph.vid), why) &&
              put(g.dir / "idProduct", hex4(ph.pid), why) &&
              put(g.dir / "bcdDevice", "0x0100", why) && put(g.dir / "bcdUSB", "0x0200", why) &&
              put(g.dir / "strings/0x409/manufacturer", "vtel", why) &&
              put(g.dir / "strings/0x409/product", narrow(c.product), why) &&
              put(g.dir / "strings/0x409/serialnumber", ph.serial, why) &&
              put(g.dir / "configs/c.1/strings/0x409/configuration", "telephone", why) &&
              put(g.dir / "configs/c.1/MaxPower", "100", why) && put(f / "protocol", "0", why) &&
              put(f / "subclass", "0", why) && put(f / "report_length", std::to_string(len), why) &&
              put(f / "report_desc", std::string(desc.begin(), desc.end()), why);
    if (!ok)
        return false;
    fs::create_symlink(f, g.dir / "configs/c.1/hid.0", ec);
    if (ec) {
        why = "cannot link the HID function: " + ec.message();
        return false;
    }
    return true;
}

// usbip-vudc controllers (were they loaded) cannot be reached from this host.
bool fits(const std::string& udc)
{
    return udc.rfind("usbip-vudc.", 0) != 0;
}

int CGadgetTransport::attach(phone& ph, std::string& why)
{
    std::lock_guard lock(mu_);
    if (ph.sound) {
        // Listed before it is attached: the host may ask for input reports
        // as soon as it has configured the device.
        CUsbipPhone* w;
        {
            std::lock_guard reg_lock(registry().mu);
            auto& slot = wholes_[ph.id];
            slot = std::make_unique<CUsbipPhone>(ph);
            w = slot.get();
        }
        if (w->attach(why) == 0)
            return 0;
        forget_whole(ph.id);
        return -1;
    }
    gadget_t* gp;
    {
        // send_locked looks the gadget up under the registry lock only.
        std::lock_guard reg_lock(registry().mu);
        auto& slot = gadgets_[ph.id];
        if (!slot)
            slot = std::make_unique<gadget_t>();
        gp = slot.get();
    }
    gadget_t& g = *gp;
    // Written anew on every plug: after a reset the same number may be
    // another chip.
    if (!create(ph, g, why))
        return -1;
    std::string udc;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/class/udc", ec)) {
        std::string name = e.path().filename();
        if (!udc_in_use_.count(name) && fits(name) && (udc.empty() || name < udc))
            udc = name;
    }
    if (udc.empty()) {
        why = "no free USB device controller (load dummy_hcd with num=N)";
        return -1;
    }
    if (!put(g.dir / "UDC", udc, why))
        return -1;
    udc_in_use_.insert(udc);
    g.udc = udc;
    auto give_up = [&] {
        std::string ignored;
        put(g.dir / "UDC", "\n", ignored);
        udc_in_use_.erase(udc);
        g.udc.clear();
        return -1;
    };

    // A refused bind is not reported to the writer of UDC: wait until the
    // host has configured the device and the gadget's node is there.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const fs::path state = fs::path("/sys/class/udc") / udc / "state";
    std::string node;
    for (;;) {
        std::string dev = get(g.dir / "functions/hid.0/dev");  // "major:minor"
        size_t colon = dev.find(':');
        if (colon != std::string::npos)
            node = "/dev/hidg" + dev.substr(colon + 1);
        if (get(state) == "configured" && !node.empty() && access(node.c_str(), F_OK) == 0)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            why = "the host did not configure " + udc + " (state '" + get(state) + "')" +
                  kernel_log_tail();
            return give_up();
        }
        std::this_thread::sleep_for(5ms);
    }
    g.fd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (g.fd < 0) {
        why = node + ": " + std::strerror(errno);
        return give_up();
    }
    g.stop = false;
    g.reader = std::thread([this, &ph, &g] { read_loop(ph, g); });
    g.writer = std::thread([this, &ph, &g] { write_loop(ph, g); });
    return 0;
}

// Disconnects and forgets the whole telephone of this number, if any. Its
// threads take the registry lock, so it is stopped without that lock.
bool CGadgetTransport::forget_whole(int id)
{
    std::unique_ptr<CUsbipPhone> whole;
    {
        std::lock_guard reg_lock(registry().mu);
        auto w = wholes_.find(id);
        if (w == wholes_.end())
            return false;
        whole = std::move(w->second);
        wholes_.erase(w);
    }
    whole->detach();
    return true;
}

void CGadgetTransport::stop_io(gadget_t& g)
{
    {
        std::lock_guard lock(registry().mu);
        g.stop = true;
        g.out.clear();
        g.out_cv.notify_all();
    }
    if (g.reader.joinable())
        g.reader.join();
    if (g.writer.joinable())
        g.writer.join();
    if (g.fd >= 0)
        close(g.fd);
    g.fd = -1;
}

void CGadgetTransport::detach(phone& ph)
{
    std::lock_guard lock(mu_);
    if (forget_whole(ph.id))
        return;
    auto it = gadgets_.find(ph.id);
    if (it == gadgets_.end() || it->second->udc.empty())
        return;
    gadget_t& g = *it->second;
    // The device goes first, as when the cable is pulled; then the node.
    std::string why;
    put(g.dir / "UDC", "\n", why);
    stop_io(g);
    udc_in_use_.erase(g.udc);
    g.udc.clear();
}

void CGadgetTransport::send_locked(phone& ph, std::vector<uint8_t> report)
{
    // The maps only change under the registry lock as well.
    if (auto w = wholes_.find(ph.id); w != wholes_.end()) {
        w->second->queue_report(std::move(report));
        return;
    }
    auto it = gadgets_.find(ph.id);
    if (it == gadgets_.end() || it->second->stop)
        return;
    it->second->out.push_back(std::move(report));
    it->second->out_cv.notify_all();
}

int CGadgetTransport::handset(phone& ph, bool earpiece, const std::string& file, std::string& why)
{
    std::lock_guard lock(mu_);
    auto w = wholes_.find(ph.id);
    if (w == wholes_.end()) {
        why = "telephone " + std::to_string(ph.id) + " has no sound card (plug it with sound=yes)";
        return -1;
    }
    return earpiece ? w->second->earpiece(file, why) : w->second->microphone(file, why);
}

// Like a device's interrupt endpoint: reports wait for the host to poll, and
// a host that never polls (no reader open) loses them.
void CGadgetTransport::write_loop(phone& ph, gadget_t& g)
{
    std::unique_lock lock(registry().mu);
    for (;;) {
        g.out_cv.wait(lock, [&] { return g.stop || !g.out.empty(); });
        if (g.stop)
            return;
        std::vector<uint8_t> r = std::move(g.out.front());
        g.out.pop_front();
        lock.unlock();
        pollfd p{g.fd, POLLOUT, 0};
        bool sent = false;
        time_point when{};
        for (int waited = 0; !g.stop && waited < 1000 && !sent; waited += 50) {
            if (poll(&p, 1, 50) > 0 && (p.revents & POLLOUT)) {
                // The host may have the report before write() returns.
                when = std::chrono::steady_clock::now();
                sent = write(g.fd, r.data(), r.size()) == static_cast<ssize_t>(r.size());
            }
        }
        lock.lock();
        if (sent) {
            note_sent_locked(ph, when);
        } else if (!g.stop) {
            // Worth seeing in a test's log: the host had no reader open.
            std::fprintf(stderr, "vtel-gadget: phone %d: input report dropped, not polled\n",
                         ph.id);
            ++g.dropped;
        }
    }
}

void CGadgetTransport::read_loop(phone& ph, gadget_t& g)
{
    uint8_t buf[256];
    while (!g.stop) {
        pollfd p{g.fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN))
            continue;
        ssize_t n = read(g.fd, buf + 1, sizeof buf - 1);
        if (n <= 0)
            continue;
        // The kernel strips the report id 0 of unnumbered reports; the model
        // sees the report as the host program wrote it.
        const bool numbered = ph.chip.report_id != 0;
        std::span<const uint8_t> report(numbered ? buf + 1 : buf,
                                        static_cast<size_t>(n) + (numbered ? 0 : 1));
        buf[0] = 0;
        std::lock_guard lock(registry().mu);
        if (ph.plugged)
            record_write_locked(ph, report);
    }
}

void CGadgetTransport::remove_all()
{
    std::lock_guard lock(mu_);
    for (auto& [id, g] : gadgets_) {
        std::string why;
        if (!g->udc.empty())
            put(g->dir / "UDC", "\n", why);
        stop_io(*g);
        std::error_code ec;
        fs::remove(g->dir / "configs/c.1/hid.0", ec);
        for (const char* d :
             {"configs/c.1/strings/0x409", "configs/c.1", "functions/hid.0", "strings/0x409", ""})
            rmdir((g->dir / d).c_str());
    }
    std::map<int, std::unique_ptr<CUsbipPhone>> wholes;
    {
        std::lock_guard reg_lock(registry().mu);
        wholes.swap(wholes_);
    }
    wholes.clear();  // each detaches
    std::lock_guard reg_lock(registry().mu);
    gadgets_.clear();
    udc_in_use_.clear();
}

CGadgetTransport g_transport;

}  // namespace

void use_gadget_transport()
{
    registry().transport = &g_transport;
}

void remove_gadgets()
{
    g_transport.remove_all();
}

}  // namespace vtel::detail
