// The opened telephone: mount and open, the reader and its handler, the
// supervision of the mount, properties, presence marks and close.
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "device/ht82r83x.h"
#include "device_fixture.h"
#include "device/sss1629.h"
#include "device/tl8258.h"
#include "protocol/proto.h"

using namespace devtest;
using vtel::te_chip;

namespace {

// Mounting on the number 7 prints a progress line with the attempt count and opens two handles.
// Until a version answer comes, or the supervision steps run out, the device reports version -1
// and a pending count of 2.
TEST_F(Device, MountOpensTheNodeAndWaitsForTheVersion)
{
    auto phone = vtel::plug(te_chip::sss1629);
    CHidDevice dev(s1629_driver, phone.path());
    testing::internal::CaptureStdout();
    ASSERT_EQ(dev.mount(&parent_, Sink::handler, 7), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // The driver's own log line comes between the attempt number and the end.
    EXPECT_NE(out.find("open HID sss1629 [max:20:,0"), std::string::npos) << out;
    EXPECT_NE(out.find("HidDriver Base open\n.]\nDone!\n"), std::string::npos) << out;
    EXPECT_EQ(phone.open_handles(), 2);  // the reader's and the writers'
    EXPECT_EQ(dev.devinfo.id, 7);
    EXPECT_EQ(dev.get_parent(), &parent_);
    EXPECT_EQ(dev.get_prop(HID_PROP_VERSION), -1);
    EXPECT_EQ(dev.get_prop(HID_PROP_PENDING), 2);
    EXPECT_EQ(dev.get_prop(STR_KEY), 0);
    EXPECT_EQ(dev.protocol, ptr_prot_qm);  // the driver brings none
    // The key puts the vendor id 0x0C76 in its high 16 bits and the product id 0x1685 in its low
    // 16.
    EXPECT_EQ(dev.key, 0x0C761685u);
    dev.close();
    EXPECT_EQ(phone.open_handles(), 0);
}

// The telephone sends a frame just before destruction, so the device is destroyed while its reader
// may have a report in hand; afterwards no handle of the telephone may remain open.
TEST_F(Device, DestroyingAnOpenDeviceClosesItFirst)
{
    auto phone = vtel::plug(te_chip::tl8258);
    auto dev = std::make_unique<CHidDevice>(tl8258_driver, phone.path());
    ASSERT_EQ(dev->mount(&parent_, Sink::handler, 1), 0);
    ASSERT_EQ(phone.send_frame(0xE7), 0);
    dev.reset();  // reader, timer and handle must not outlive it
    EXPECT_EQ(phone.open_handles(), 0);
}

// The TL8258 driver covers a range of products, so the device takes the driver's product id 0 and
// key 0x24880000, not the telephone's. Only the HT82R83X driver supplies a protocol object,
// registered as "qm_prot"; the TL8258 device keeps the manager's default.
TEST_F(Device, VendorWideDriverGivesItsOwnIdsAndHtGivesItsProtocol)
{
    auto tl = vtel::plug(te_chip::tl8258), ht = vtel::plug(te_chip::ht82r83x);
    CHidDevice* d1 = mounted(tl8258_driver, tl, 1);
    CHidDevice* d2 = mounted(ht82r83x_driver, ht, 2);
    EXPECT_EQ(d1->pid, 0);  // the driver's product id, not the telephone's
    EXPECT_EQ(d1->usage_page, 0xFF01);
    EXPECT_EQ(d1->key, 0x24880000u);
    EXPECT_EQ(d1->protocol, ptr_prot_qm);
    ASSERT_NE(d2->protocol, nullptr);
    EXPECT_STREQ(d2->protocol->name(), "qm_prot");
}

// chk_mount stores the new mark and returns the old one. Mounting leaves the mark at 1, so setting
// 1, 0, 0 returns 1, 1, 0.
TEST_F(Device, PresenceMarksExchange)
{
    auto phone = vtel::plug(te_chip::tl8258);
    CHidDevice* d = mounted(tl8258_driver, phone);
    EXPECT_EQ(d->chk_mount(1), 1);
    EXPECT_EQ(d->chk_mount(0), 1);
    EXPECT_EQ(d->chk_mount(0), 0);
}

// The first close tears the device down without a "closed." line. Only closing an already closed
// device prints it, with vendor and product ids; a send afterwards returns 0 and writes nothing.
TEST_F(Device, SecondCloseOnlyLogs)
{
    auto phone = vtel::plug(te_chip::sss1629);
    CHidDevice* d = mounted(s1629_driver, phone);
    testing::internal::CaptureStdout();
    d->close();
    std::string first = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    d->close();
    std::string second = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first.find("closed."), std::string::npos) << first;
    EXPECT_NE(second.find("HID device[0C76:1685] closed.\n"), std::string::npos) << second;
    EXPECT_EQ(d->send(std::vector<uint8_t>{0xFF, 0x01, 0x6A}.data(), 3), 0);
    EXPECT_TRUE(phone.written().empty());
}

// Each chip frames the 0x81 0x86 answer differently on the wire, yet the handler must see the same
// four bytes. The wait adds up the bytes of all calls, since one report may reach the handler over
// several calls.
TEST_F(Device, ReportsReachTheHandlerWithoutChipFraming)
{
    for (auto [drv, chip] :
         {std::pair{s1629_driver, te_chip::sss1629}, std::pair{ht82r83x_driver, te_chip::ht82r83x},
          std::pair{tl8258_driver, te_chip::tl8258}}) {
        SCOPED_TRACE(drv->drv_name);
        auto phone = vtel::plug(chip);
        CHidDevice* d = mounted(drv, phone);
        ASSERT_EQ(phone.send_frame(0x81, {0x86}), 0);
        ASSERT_TRUE(Sink::get().wait(d, [](const handler_log_t& l) {
            size_t n = 0;
            for (auto& c : l.calls)
                n += c.size();
            return n >= 4;
        }));
        auto s = Sink::get().stream(d);
        ASSERT_GE(s.size(), 4u);
        EXPECT_EQ(bytes_t(s.begin(), s.begin() + 4), (bytes_t{0xFF, 0x02, 0x81, 0x86}));
    }
}

// consume makes the first handler call take only 3 bytes. The TL8258 driver drops the report
// number 4, so the handler gets 1 to 5 and keeps 1, 2, 3. The leftover 4, 5 goes in front of the
// next report's 6, 7.
TEST_F(Device, UnconsumedBytesComeFirstInTheNextCall)
{
    auto phone = vtel::plug(te_chip::tl8258);
    CHidDevice* d = mounted(tl8258_driver, phone);
    Sink::get().consume(d, {3});
    ASSERT_EQ(phone.inject_report(bytes_t{4, 1, 2, 3, 4, 5}), 0);
    ASSERT_TRUE(Sink::get().wait(d, [](const handler_log_t& l) { return l.calls.size() == 1; }));
    ASSERT_EQ(phone.inject_report(bytes_t{4, 6, 7}), 0);
    ASSERT_TRUE(Sink::get().wait(d, [](const handler_log_t& l) { return l.calls.size() == 2; }));
    auto log = Sink::get().log(d);
    EXPECT_EQ(log.calls[0], (bytes_t{1, 2, 3, 4, 5}));
    EXPECT_EQ(log.calls[1], (bytes_t{4, 5, 6, 7}));
}

std::atomic<int> g_other_bytes{0};
// Counts every byte routed to it and takes them all; atomic because the device's reader thread
// calls it while the test polls.
int other_handler(void*, unsigned char*, int len)
{
    g_other_bytes += len;
    return len;
}

// Once HID_PROP_HANDLER is set, the three bytes of the 0xE7 frame reach other_handler and none
// reach the recording handler. The loop polls for up to 3 s before checking.
TEST_F(Device, HandlerPropertyRoutesLaterReports)
{
    auto phone = vtel::plug(te_chip::ht82r83x);
    CHidDevice* d = mounted(ht82r83x_driver, phone);
    g_other_bytes = 0;
    d->set_prop(HID_PROP_HANDLER, reinterpret_cast<void*>(&other_handler));
    ASSERT_EQ(phone.send_frame(0xE7), 0);
    auto end = std::chrono::steady_clock::now() + 3s;
    while (g_other_bytes < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(g_other_bytes, 3);
    EXPECT_TRUE(Sink::get().log(d).calls.empty());
}

// Setting the version answer stores 194, drops the pending count to 0 and makes exactly one idle
// call with 0.
TEST_F(Device, VersionAnswerTakesTheDeviceOnlineOnce)
{
    auto phone = vtel::plug(te_chip::sss1629);
    CHidDevice* d = mounted(s1629_driver, phone);
    int v = 194;
    d->set_prop(HID_PROP_VERSION, &v);
    EXPECT_EQ(d->get_prop(HID_PROP_VERSION), 194);
    EXPECT_EQ(d->get_prop(HID_PROP_PENDING), 0);
    EXPECT_EQ(Sink::get().log(d).idle, std::vector<int>{0});
    // Late ticks and a repeated answer change nothing.
    d->tmr_online_proc(1);
    d->set_prop(HID_PROP_VERSION, &v);
    EXPECT_EQ(Sink::get().log(d).idle, std::vector<int>{0});
}

// With no answer each supervision tick counts down: the first two report 2, the third reports 0
// and takes the device online, and the fourth adds nothing. The version stays -1 because none
// came.
TEST_F(Device, SilentTelephoneIsTakenOnlineAtTheThirdTick)
{
    auto phone = vtel::plug(te_chip::sss1629);
    CHidDevice* d = mounted(s1629_driver, phone);
    for (int i = 0; i < 4; ++i)
        d->tmr_online_proc(1);
    EXPECT_EQ(Sink::get().log(d).idle, (std::vector<int>{2, 2, 0}));
    EXPECT_EQ(d->get_prop(HID_PROP_VERSION), -1);
}

// Setting HID_PROP_PENDING runs one supervision step with that value. So 2 and then 0 log idle
// calls 2 and 0 and leave a pending count of 0.
TEST_F(Device, PendingPropertyRunsTheSupervisionStep)
{
    auto phone = vtel::plug(te_chip::tl8258);
    CHidDevice* d = mounted(tl8258_driver, phone);
    int two = 2, zero = 0;
    d->set_prop(HID_PROP_PENDING, &two);
    d->set_prop(HID_PROP_PENDING, &zero);
    EXPECT_EQ(Sink::get().log(d).idle, (std::vector<int>{2, 0}));
    EXPECT_EQ(d->get_prop(HID_PROP_PENDING), 0);
}

// The supervision's steps at a short interval (real_time_test.cpp checks the
// 6 s of a telephone).
TEST_F(Device, SupervisionTimerTicksAtItsIntervalUntilOnline)
{
    // At 200 ms per tick, each tick is held to at least 150 ms times its number. For example, the
    // third tick may come no earlier than 450 ms after t0.
    CHidTiming timing;
    timing.supervision_interval_s = 0.2;
    auto phone = vtel::plug(te_chip::tl8258);
    auto t0 = std::chrono::steady_clock::now();
    CHidDevice* d = mounted(tl8258_driver, phone, 1, timing);
    std::vector<double> at;
    // The callback runs on the timer's thread and only appends to `at`; the test reads `at` after
    // close has waited for the callback.
    Sink::get().on_idle([&](CHidDevice*) { at.push_back(ms_since(t0)); });
    ASSERT_TRUE(Sink::get().wait(
        d, [](const handler_log_t& l) { return l.idle.size() >= 3; }, 10s));
    // Ticks after the third would add calls: give them the time of two more.
    std::this_thread::sleep_for(500ms);
    d->close();  // waits for the callback: `at` is complete and no longer written
    EXPECT_EQ(Sink::get().log(d).idle, (std::vector<int>{2, 2, 0}));
    ASSERT_EQ(at.size(), 3u);
    // The timer keeps its own schedule: a tick that came late shortens the
    // gap to the next one, so each tick is held against the schedule, not
    // against the one before it.
    for (size_t i = 0; i < at.size(); ++i)
        EXPECT_GE(at[i], 150.0 * static_cast<double>(i + 1)) << i;
}

// Close and reopen keep devinfo.id 9 but clear the version and pending count. The device goes
// online a second time, so the idle log holds one 0 per mount.
TEST_F(Device, ReopenResetsTheMountStateButKeepsTheNumber)
{
    auto phone = vtel::plug(te_chip::ht82r83x);
    CHidDevice* d = mounted(ht82r83x_driver, phone, 9);
    int v = 135;
    d->set_prop(HID_PROP_VERSION, &v);
    d->close();
    ASSERT_EQ(d->open(d->path.c_str()), 0);
    EXPECT_EQ(d->devinfo.id, 9);
    EXPECT_EQ(d->get_prop(HID_PROP_VERSION), -1);
    EXPECT_EQ(d->get_prop(HID_PROP_PENDING), 2);
    d->set_prop(HID_PROP_VERSION, &v);  // goes online again, once
    EXPECT_EQ(Sink::get().log(d).idle, (std::vector<int>{0, 0}));
}

// Each 4-byte command becomes two SSS1629 reports: three bytes, then one byte padded with 0xFF.
// Two sends therefore give four reports, and consecutive reports must be at least 31 ms apart,
// across sends too.
TEST_F(Device, SendWritesThroughTheChipDriverWithPacing)
{
    auto phone = vtel::plug(te_chip::sss1629);
    CHidDevice* d = mounted(s1629_driver, phone);
    bytes_t cmd{0xFF, 0x02, 0x24, 0x05};
    EXPECT_EQ(d->send(cmd.data(), 4), 4);
    EXPECT_EQ(d->send(cmd.data(), 4), 4);
    auto w = phone.written();
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0].bytes, (bytes_t{0x00, 0x80, 0xFF, 0x02, 0x24}));
    EXPECT_EQ(w[1].bytes, (bytes_t{0x00, 0x80, 0x05, 0xFF, 0xFF}));
    for (size_t i = 1; i < w.size(); ++i)
        EXPECT_GE(ms_between(w[i - 1].time, w[i].time), 31.0);
}

// The attempts at a short pause (real_time_test.cpp checks the 500 ms of a
// telephone).
TEST_F(Device, NodeThatNeverOpensGivesUpAfterItsAttempts)
{
    // Against a telephone that never opens and a 20 ms pause, mount makes 20 attempts, prints ",0"
    // to ",19" and "unable to open device", and returns -1. The 19 pauses between the attempts
    // give at least 380 ms.
    vtel::phone_cfg_t cfg;
    cfg.chip = te_chip::sss1629;
    cfg.openable = false;
    auto phone = vtel::plug(cfg);
    CHidTiming timing;
    timing.open_retry_pause = 20ms;
    CHidDevice dev(s1629_driver, phone.path(), timing);
    testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    int r = dev.mount(&parent_, Sink::handler, 1);
    double took = ms_since(t0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(phone.open_calls(), 20);
    // The progress line counts the attempts: ",0" to ",19", each followed by
    // the driver's log line, then its end.
    for (int i = 0; i < 20; ++i)
        EXPECT_NE(out.find("," + std::to_string(i) + "[TRACE]"), std::string::npos) << i;
    // No 21st attempt appears in the progress line.
    EXPECT_EQ(out.find(",20"), std::string::npos);
    EXPECT_NE(out.find("HidDriver Base open\n.]\nDone!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("unable to open device\n"), std::string::npos);
    EXPECT_GE(took, 19 * 20.0) << "a pause between attempts";
    dev.close();
}

// A telephone unplugged while it is being opened: the attempts end at once
// (the scan opens one node at a time, others wait behind it), and quietly.
TEST_F(Device, NodeUnpluggedWhileOpeningGivesUpAtOnce)
{
    // The telephone is unplugged 700 ms into the attempts. With the telephone's pause, 20 attempts
    // would take about 10 s, so finishing within 3 s shows the loop stopped on the unplug. It
    // prints the unplugged line instead of "unable to open device".
    vtel::phone_cfg_t cfg;
    cfg.chip = te_chip::sss1629;
    cfg.openable = false;
    auto phone = vtel::plug(cfg);
    CHidDevice dev(s1629_driver, phone.path());
    std::thread unplug([&phone] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        phone.unplug();
    });
    testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    int r = dev.mount(&parent_, Sink::handler, 1);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string out = testing::internal::GetCapturedStdout();
    // Joined before the checks so the thread, which holds `phone` by reference, ends before
    // `phone` does.
    unplug.join();
    EXPECT_EQ(r, -1);
    EXPECT_LT(took, 3.0) << "20 attempts take 10 s";
    EXPECT_NE(out.find("device unplugged while opening\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("unable to open device"), std::string::npos) << out;
    dev.close();
}

// CPU time of all the process's threads, in milliseconds; for example, 1 s and 250000000 ns give
// 1250.
double process_cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// For each driver, after an unplug the reader's reads fail. Over half a second the process may
// spend under 150 ms of CPU, and close must still return within 1 s and leave no handle open.
TEST_F(Device, ReaderOutlivesTheTelephoneWithoutSpinning)
{
    expect_error("read failed");  // the telephone goes while read
    for (auto [drv, chip] :
         {std::pair{s1629_driver, te_chip::sss1629}, std::pair{ht82r83x_driver, te_chip::ht82r83x},
          std::pair{tl8258_driver, te_chip::tl8258}}) {
        SCOPED_TRACE(drv->drv_name);
        auto phone = vtel::plug(chip);
        CHidDevice* d = mounted(drv, phone);
        phone.unplug();
        double cpu0 = process_cpu_ms();
        std::this_thread::sleep_for(500ms);
        // A reader that retried at once would burn the whole half second.
        EXPECT_LT(process_cpu_ms() - cpu0, 150.0);
        auto t0 = std::chrono::steady_clock::now();
        d->close();
        EXPECT_LT(ms_since(t0), 1000.0);
        EXPECT_EQ(phone.open_handles(), 0);
    }
}

}  // namespace
