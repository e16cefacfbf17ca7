// Hot-plug messages and scanning: settle time, which messages wake the scan,
// several records of one node, a node that does not open, a node the user
// may not open, and a library without its netlink socket.
#include <linux/capability.h>
#include <linux/netlink.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "device_timing.h"
#include "fixture.h"

using namespace mgrtest;

namespace {

const std::string kSssId = "0003:00000C76:00001685";

class ManagerHotplug : public ManagerTest {
protected:
    // An announced telephone that then vanishes without any hot-plug message:
    // the next scan, and only a scan, reports it removed.
    int vanished_telephone()
    {
        start();
        attached_phone_t p = attach();
        // Messages of the plug that came during the mount give one more scan;
        // let it pass before the telephone vanishes.
        std::this_thread::sleep_for(500ms);
        vtel::reset();
        return p.dev;
    }

    // Starts the library and returns once its first scan is over (the scan
    // thread waits for hot-plug messages from then on).
    void start_and_wait_for_first_scan()
    {
        StdoutCapture out;
        start();
        ASSERT_TRUE(out.wait_for("Wait usb pnp event...\n", 5000ms));
    }

    // Plugs a telephone whose node does not open and returns what the
    // library printed until `seen` appeared (or the timeout passed).
    std::string plug_unopenable(vtel::CPhone& phone, const std::string& seen,
                                std::chrono::milliseconds timeout)
    {
        vtel::phone_cfg_t cfg;
        cfg.openable = false;
        StdoutCapture out;
        phone = vtel::plug(cfg);
        out.wait_for(seen, timeout);
        return out.text();
    }
};

TEST_F(ManagerHotplug, BurstGivesOneScanAfterItsLastMessage)
{
    expect_error("read failed");  // unplugged before the scan closes it
    const int dev = vanished_telephone();
    ASSERT_GT(dev, 0);
    std::vector<clock::time_point> sent;
    for (int i = 0; i < 4; ++i) {
        if (i)
            std::this_thread::sleep_for(50ms);
        sent.push_back(clock::now());
        ASSERT_EQ(vtel::send_uevent(hid_uevent("add", "hid", kSssId)), 0);
    }
    auto removed = wait_event(is_removed, 3000ms);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->dev(), dev);
    // The scan runs 100 ms after the last message it saw. A loaded machine
    // can stretch a 50 ms pause past that, and then the scan rightly runs in
    // the middle of the burst: measure from the last message before it.
    size_t seen = 0;
    while (seen + 1 < sent.size() && sent[seen + 1] < removed->time)
        ++seen;
    bool paced = true;
    for (size_t i = 1; i < sent.size(); ++i)
        paced = paced && sent[i] - sent[i - 1] < 90ms;
    if (paced) {
        EXPECT_EQ(seen, sent.size() - 1) << "a scan ran before the burst settled";
    }
    const auto after =
        std::chrono::duration_cast<std::chrono::milliseconds>(removed->time - sent[seen]);
    EXPECT_GE(after.count(), 95) << "the scan waits for the burst to settle";
    EXPECT_LT(after.count(), 600) << "generous bound for the 200 ms settle limit";
}

TEST_F(ManagerHotplug, BurstOfTelephonesGetsOneRoundOfMountQueries)
{
    start_and_wait_for_first_scan();
    constexpr size_t n = 6;
    std::vector<vtel::CPhone> phones;
    for (size_t i = 0; i < n; ++i)
        phones.push_back(vtel::plug(vtel::te_chip::sss1629));
    ASSERT_TRUE(wait_event(is_attached, 5000ms, n));
    std::this_thread::sleep_for(200ms);
    size_t online = 0;
    for (auto& p : phones) {
        const size_t got = p.frames().size();
        EXPECT_GE(got, 2u) << "telephone " << p.id() << " missed its mount queries";
        for (const vtel::frame_t& f : p.frames())
            online += f.opcode == OP_USB_ONLINE;
    }
    // One round per telephone mounted would send 1 + 2 + ... + n of them; a
    // burst split over two scans sends fewer than 2n.
    EXPECT_LT(online, 2 * n) << "mount queries grow with the square of the burst";
}

TEST_F(ManagerHotplug, OnlyHidMessagesOfKnownVendorsWakeTheScan)
{
    expect_error("read failed");  // unplugged before the scan closes it
    vanished_telephone();
    struct case_t {
        const char* what;
        std::vector<std::string> texts;
    };
    std::vector<std::string> late_action = hid_uevent("add", "hid", kSssId);
    std::swap(late_action[1], late_action[4]);  // HID_ID before ACTION
    const case_t ignored[] = {
        {"other subsystem", hid_uevent("add", "hidraw", kSssId)},
        {"unknown action", hid_uevent("move", "hid", kSssId)},
        {"vendor without driver", hid_uevent("add", "hid", "0003:00001234:00001685")},
        {"HID_ID before ACTION", late_action},
        {"HID_ID of two parts", hid_uevent("add", "hid", "00000C76:00001685")},
        {"texts without '='", {"add@/devices/x", "ACTION", "SUBSYSTEM", "HID_ID"}},
        {"empty message", {}},
    };
    for (const case_t& c : ignored) {
        SCOPED_TRACE(c.what);
        vtel::send_uevent(c.texts);
        EXPECT_FALSE(wait_event(is_removed, 400ms));
    }
    // Any product of a vendor whose driver takes all its products.
    for (const char* action : {"remove", "unbind"}) {
        SCOPED_TRACE(action);
        ASSERT_EQ(vtel::send_uevent(hid_uevent(action, "hid", "0003:00002488:00008005")), 0);
    }
    EXPECT_TRUE(wait_event(is_removed, 3000ms));
}

TEST_F(ManagerHotplug, SecondRecordOfTheSameNodeIsOneTelephone)
{
    start();
    vtel::phone_cfg_t cfg;
    cfg.extra_usages = {{0xFF00, 0x0001}};
    attached_phone_t p = attach(cfg);
    ASSERT_EQ(vtel::send_uevent(hid_uevent("change", "hid", kSssId)), 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(log.count(is_attached), 1u);
    EXPECT_EQ(log.count(is_removed), 0u);
    EXPECT_EQ(p.phone.open_handles(), 2);  // one device: its reader's and writers' handles
    EXPECT_EQ(hid_remount_dev(), 1);
}

TEST_F(ManagerHotplug, NodeThatNeverOpensIsRetriedOnTheNextScan)
{
    expect_error("unable to open device");
    CHidTiming timing;
    timing.open_retry_pause = 20ms;
    DeviceTiming scope(timing);
    start();
    vtel::CPhone phone;
    const std::string text = plug_unopenable(phone, "unable to open device", 10000ms);
    ASSERT_NE(text.find("unable to open device"), std::string::npos) << text;
    // The attempt numbers ",0" to ",19" in order (log lines may come
    // between them), then the end of the progress line.
    size_t pos = 0;
    for (int i = 0; i < 20 && pos != std::string::npos; ++i)
        pos = text.find("," + std::to_string(i), pos);
    ASSERT_NE(pos, std::string::npos);
    EXPECT_NE(text.find(".]\nDone!\n", pos), std::string::npos);
    EXPECT_EQ(log.count(is_attached), 0u);

    phone.set_openable(true);
    ASSERT_EQ(vtel::send_uevent(hid_uevent("change", "hid", kSssId)), 0);
    auto attached = wait_event(is_attached, 5000ms);
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->dev(), 2) << "the failed mount used number 1";
}

// While it lives, the calling thread (and every thread it starts) is without
// root's overrides of file permissions, so a node of mode 000 refuses the
// open with EACCES as it does for a user whom no udev rule gave access.
class NoAccessOverride {
public:
    NoAccessOverride()
    {
        head_.version = _LINUX_CAPABILITY_VERSION_3;
        if (syscall(SYS_capget, &head_, saved_) != 0)
            return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            lowered[cap / 32].effective &= ~(1u << (cap % 32));
        dropped_ = syscall(SYS_capset, &head_, lowered) == 0;
    }
    ~NoAccessOverride()
    {
        if (dropped_)
            syscall(SYS_capset, &head_, saved_);
    }
    NoAccessOverride(const NoAccessOverride&) = delete;
    NoAccessOverride& operator=(const NoAccessOverride&) = delete;

private:
    __user_cap_header_struct head_{};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A node the user may not open is said once, plainly, and tried at each
// scan (at least every 2 s) without the 10 s of open attempts that would
// hold up the other telephones; once access is given, it opens.
TEST_F(ManagerHotplug, NodeWithoutAccessIsNamedOnceAndHoldsUpNoOther)
{
    expect_error("no access to the node");
    NodeFiles nodes;
    const std::string node = nodes.make("hidraw-denied", 0);
    NoAccessOverride no_override;
    StdoutCapture out;
    start();
    vtel::phone_cfg_t denied;
    denied.path = node;
    denied.serial = "NOACCESS1";
    vtel::CPhone phone = vtel::plug(denied);

    const auto plugged = clock::now();
    attached_phone_t other = attach({});
    ASSERT_GT(other.dev, 0);
    EXPECT_LT(clock::now() - plugged, 3000ms) << "held up by the node without access";

    ASSERT_TRUE(out.wait_for("no access to the node", 6000ms)) << out.text();
    std::this_thread::sleep_for(4500ms);  // two more scans
    const std::string text = out.text();
    EXPECT_EQ(occurrences(text, "no access to the node"), 1u) << text;
    size_t at = text.find("no access to the node");
    const std::string line =
        text.substr(text.rfind('\n', at) + 1, text.find('\n', at) - text.rfind('\n', at));
    for (const std::string& part :
         {std::string("0C76:1685"), std::string("NOACCESS1"), node, std::string("70-telhid.rules")})
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    EXPECT_EQ(occurrences(text, "unable to open device"), 0u) << "no open attempts";
    EXPECT_EQ(phone.open_handles(), 0);
    EXPECT_EQ(log.count(is_attached), 1u);

    // Access given, as udev's ACL gives it: a later scan opens the node.
    ASSERT_EQ(chmod(node.c_str(), 0600), 0);
    auto attached = wait_event(is_attached, 5000ms, 2);
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->dev(), other.dev + 1) << "the scans while it waited used up numbers";
}

// A standard telephony device is found by its report descriptor, not by ids
// that the rules list: the line says that it needs a rule of its own.
class ManagerHotplugConfig : public ConfigHomeTest {};

TEST_F(ManagerHotplugConfig, StandardTelephoneWithoutAccessIsToldItNeedsARule)
{
    expect_error("no access to the node");
    write_config("HID_TELEPHONY=1\n");
    NodeFiles nodes;
    const std::string node = nodes.make("hidraw-std-denied", 0);
    NoAccessOverride no_override;
    StdoutCapture out;
    start();
    vtel::phone_cfg_t denied;
    denied.chip = vtel::te_chip::std_headset;
    denied.path = node;
    vtel::CPhone phone = vtel::plug(denied);
    ASSERT_TRUE(out.wait_for("no access to the node", 6000ms)) << out.text();
    const std::string text = out.text();
    const size_t at = text.find("no access to the node");
    const std::string line =
        text.substr(text.rfind('\n', at) + 1, text.find('\n', at) - text.rfind('\n', at));
    for (const char* part : {"1209:7E11", "does not list its ids", "TAG+=\"uaccess\""})
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    EXPECT_EQ(phone.open_handles(), 0);
}

// One scan opens the telephones one after the other: one that is unplugged
// while it does not open yet must not hold up the next one.
TEST_F(ManagerHotplug, TelephoneUnpluggedWhileMountingDoesNotHoldUpTheNext)
{
    start_and_wait_for_first_scan();
    vtel::phone_cfg_t cfg;
    cfg.openable = false;
    vtel::CPhone first = vtel::plug(cfg);
    const auto plugged = clock::now();
    vtel::CPhone second = vtel::plug(vtel::te_chip::ht82r83x);
    // The scan is retrying the first.
    const auto retrying = clock::now() + 5000ms;
    while (first.open_calls() < 2 && clock::now() < retrying)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(first.open_calls(), 2);
    first.unplug();
    auto attached = wait_event(is_attached, 8000ms);
    ASSERT_TRUE(attached);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(attached->time - plugged);
    EXPECT_LT(took.count(), 4000) << "the first telephone's 20 attempts take 10 s";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log.count(is_attached), 1u);
    EXPECT_EQ(log.count(is_removed), 0u) << "the unplugged one was never announced";
}

TEST_F(ManagerHotplug, StopDuringTheOpenAttemptsOfANodeReturnsPromptly)
{
    start();
    vtel::CPhone phone;
    // The third attempt: the scan is retrying.
    const std::string text = plug_unopenable(phone, ",2", 5000ms);
    ASSERT_NE(text.find(",2"), std::string::npos) << text;
    const auto before = clock::now();
    hid_server_stop();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - before);
    EXPECT_LT(took.count(), 1500) << "the remaining attempts take about 9 s";
    EXPECT_EQ(log.count(is_attached), 0u);

    // A stopped mount is not a failed one: the next start finds the telephone.
    phone.set_openable(true);
    start();
    EXPECT_TRUE(wait_event(is_attached, 5000ms));
}

// An application that watches devices itself (libudev, GUdev)
// owns a uevent socket made before the start, which the kernel bound to the
// process id. The library's hot-plug socket takes another port and still
// hears of telephones plugged later.
TEST_F(ManagerHotplug, TelephonePluggedAfterTheApplicationTookTheProcessPortIsAnnounced)
{
    const int app = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(app, 0);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 0;  // as libudev binds: the kernel gives the first socket the process id
    addr.nl_groups = 1;
    ASSERT_EQ(bind(app, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(app, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ASSERT_EQ(addr.nl_pid, static_cast<uint32_t>(getpid())) << "the process id is taken now";

    std::string out;
    {
        StdoutCapture tap;
        start();
        attached_phone_t p = attach();  // found through hot-plug only
        EXPECT_EQ(p.dev, 1);
        out = tap.text();
    }
    EXPECT_EQ(out.find("netlink bind"), std::string::npos) << out;
    close(app);
}

TEST_F(ManagerHotplug, StartsAndStopsPromptlyWithoutAnyNewDescriptor)
{
    expect_error("netlink socket: Too many open files");  // no descriptor left
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer runtimes need descriptors of their own (to probe memory
    // and to symbolise) and report false errors without them.
    GTEST_SKIP() << "not meaningful under a sanitizer";
#endif
    // No descriptor can be created: neither the netlink socket nor anything
    // else the start might want.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    const int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

    const int started = hid_server_start(&EventLog::callback, &log);
    std::this_thread::sleep_for(150ms);
    const auto before = clock::now();
    hid_server_stop();
    const auto took = clock::now() - before;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);

    EXPECT_EQ(started, 0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000);

    // And the library works normally again afterwards.
    start();
    EXPECT_GT(attach().dev, 0);
}

}  // namespace
