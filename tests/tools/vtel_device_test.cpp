// The simulated bus as hidapi's callers see it: enumeration, opening,
// blocking reads and unplugging under a reader.
#include "vtel.h"

#include <hidapi.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using vtel::te_chip;

namespace {

// Every test begins and ends with vtel::reset(), so it sees no telephone plugged by an earlier
// test and leaves none behind for the next one.
class Bus : public ::testing::Test {
protected:
    void SetUp() override { vtel::reset(); }
    void TearDown() override { vtel::reset(); }
};

// A vid or pid of 0 matches any value, as in hid_enumerate, so records() with no arguments lists
// every record on the simulated bus.
std::vector<hid_device_info> records(unsigned short vid = 0, unsigned short pid = 0)
{
    std::vector<hid_device_info> out;
    hid_device_info* list = hid_enumerate(vid, pid);
    for (auto* d = list; d; d = d->next)
        out.push_back(*d);  // the pointers die with the list; only numbers are compared
    hid_free_enumeration(list);
    return out;
}

TEST_F(Bus, EnumerationFollowsPlugAndFilters)
{
    // Nothing is plugged yet, so the empty list also shows that SetUp's reset removed everything
    // an earlier test plugged.
    EXPECT_TRUE(records().empty());
    vtel::phone_cfg_t ht;
    ht.chip = te_chip::ht82r83x;
    // The extra usage gives this telephone a second enumeration record, so two telephones make
    // three records: 0xFF00 and then 0x000C for the ht82r83x, then the sss1629's.
    ht.extra_usages = {{0x000C, 0x0001}};  // the telephone's second top-level usage
    ht.interface_number = 1;
    auto a = vtel::plug(ht);
    auto b = vtel::plug(te_chip::sss1629);

    auto all = records();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].usage_page, 0xFF00);
    EXPECT_EQ(all[1].usage_page, 0x000C);
    EXPECT_EQ(all[0].interface_number, 1);
    EXPECT_EQ(all[0].bus_type, HID_API_BUS_USB);
    // The filters come from the chip identities: 0x0C76 matches only the sss1629, 0x04D9:0x2832
    // matches both ht82r83x records, and a wrong pid matches nothing.
    EXPECT_EQ(records(0x0C76, 0).size(), 1u);
    EXPECT_EQ(records(0x04D9, 0x2832).size(), 2u);
    EXPECT_TRUE(records(0x04D9, 0x1111).empty());

    // Unplugging removes both of the telephone's records, which leaves one; plugging the same
    // object again brings back all three, so the configuration outlives the unplug.
    a.unplug();
    EXPECT_EQ(records().size(), 1u);
    a.plug();
    EXPECT_EQ(records().size(), 3u);
}

TEST_F(Bus, NodesDoNotExistOnDiskAndKeepTheirIdentity)
{
    vtel::phone_cfg_t cfg;
    cfg.chip = te_chip::tl8258;
    cfg.pid = 0x8020;
    cfg.serial = "SN42";
    auto p = vtel::plug(cfg);
    struct stat st;
    // The node has no file behind it, yet hid_open_path below still opens it by the same path.
    EXPECT_NE(stat(p.path().c_str(), &st), 0) << "a lookup of the node must fail";

    hid_device* dev = hid_open_path(p.path().c_str());
    ASSERT_NE(dev, nullptr);
    wchar_t serial[16];
    // The 16-wide-character buffer is enough for "SN42" and its terminator; 0 means success.
    ASSERT_EQ(hid_get_serial_number_string(dev, serial, 16), 0);
    EXPECT_EQ(std::wstring(serial), L"SN42");
    hid_device_info* info = hid_get_device_info(dev);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->product_id, 0x8020);
    // open_handles counts the host's handles on this telephone, so hid_close must bring it back to
    // 0.
    EXPECT_EQ(p.open_handles(), 1);
    hid_close(dev);
    EXPECT_EQ(p.open_handles(), 0);
}

TEST_F(Bus, UnopenableTelephoneRefusesEveryAttempt)
{
    vtel::phone_cfg_t cfg;
    cfg.openable = false;
    auto p = vtel::plug(cfg);
    // A refused open gives null and leaves a message for hid_error(nullptr); a path that names no
    // telephone is refused too, and set_openable changes the answer without a replug.
    EXPECT_EQ(hid_open_path(p.path().c_str()), nullptr);
    EXPECT_NE(hid_error(nullptr), nullptr);
    EXPECT_EQ(hid_open_path("/dev/vtel/none"), nullptr);
    p.set_openable(true);
    hid_device* dev = hid_open_path(p.path().c_str());
    EXPECT_NE(dev, nullptr);
    hid_close(dev);
}

TEST_F(Bus, BlockedReadWakesWhenAReportIsQueued)
{
    auto p = vtel::plug(te_chip::ht82r83x);
    hid_device* dev = hid_open_path(p.path().c_str());
    ASSERT_NE(dev, nullptr);

    // The flag is set only after the read returns, so it is still false after 100 ms only when the
    // reader is really blocked.
    std::atomic<bool> returned{false};
    auto reader = std::async(std::launch::async, [&] {
        unsigned char buf[16];
        int n = hid_read_timeout(dev, buf, sizeof buf, 30000);
        returned = true;
        return n;
    });
    std::this_thread::sleep_for(100ms);  // let the reader block
    EXPECT_FALSE(returned);
    auto sent = steady_clock::now();
    // The ring must wake a read that has a 30 s timeout well before that timeout; 8 is the
    // ht82r83x input report length.
    ASSERT_EQ(p.ring(), 0);
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready)
        << "the read must not wait out its timeout";
    EXPECT_EQ(reader.get(), 8);
    EXPECT_LT(steady_clock::now() - sent, 10s);
    hid_close(dev);
}

TEST_F(Bus, ReadTimesOutWithZero)
{
    auto p = vtel::plug(te_chip::sss1629);
    hid_device* dev = hid_open_path(p.path().c_str());
    ASSERT_NE(dev, nullptr);
    unsigned char buf[8];
    auto start = steady_clock::now();
    // With nothing queued, a 50 ms read returns 0 after waiting out the full timeout, and a
    // non-blocking hid_read returns 0 at once.
    EXPECT_EQ(hid_read_timeout(dev, buf, sizeof buf, 50), 0);
    EXPECT_GE(steady_clock::now() - start, 50ms);
    ASSERT_EQ(hid_set_nonblocking(dev, 1), 0);
    EXPECT_EQ(hid_read(dev, buf, sizeof buf), 0);
    hid_close(dev);
}

TEST_F(Bus, UnplugFailsReadersAndWritersLikeHidraw)
{
    auto p = vtel::plug(te_chip::sss1629);
    hid_device* dev = hid_open_path(p.path().c_str());
    ASSERT_NE(dev, nullptr);
    auto reader = std::async(std::launch::async, [&] {
        unsigned char buf[8];
        // A timeout of -1 has no limit, so only the unplug can end this read.
        return hid_read_timeout(dev, buf, sizeof buf, -1);
    });
    std::this_thread::sleep_for(50ms);
    p.unplug();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    // After the unplug, the blocked read, writes and new opens all fail, and the failed write
    // records no frame.
    EXPECT_EQ(reader.get(), -1);
    const unsigned char report[5] = {0x00, 0x80, 0xFF, 0x01, 0x6A};
    EXPECT_EQ(hid_write(dev, report, sizeof report), -1);
    EXPECT_TRUE(p.frames().empty());
    EXPECT_EQ(hid_open_path(p.path().c_str()), nullptr);

    // Plugged again, the old handle stays dead and a new one works.
    p.plug();
    unsigned char buf[8];
    // Even with the telephone plugged again, the old handle still fails and a handle opened after
    // the replug is needed.
    EXPECT_EQ(hid_read_timeout(dev, buf, sizeof buf, 0), -1);
    hid_device* again = hid_open_path(p.path().c_str());
    ASSERT_NE(again, nullptr);
    // 5 is the sss1629 output report length; the whole report is taken and one frame is recorded.
    EXPECT_EQ(hid_write(again, report, sizeof report), 5);
    EXPECT_EQ(p.frames().size(), 1u);
    hid_close(again);
    hid_close(dev);
}

TEST_F(Bus, WaitsForTheHostSide)
{
    auto p = vtel::plug(te_chip::tl8258);
    // Nobody has opened the telephone within 10 ms; the host thread opens it only after 20 ms.
    EXPECT_FALSE(p.wait_open(10ms));
    hid_device* dev = nullptr;
    std::thread host([&] {
        std::this_thread::sleep_for(20ms);
        dev = hid_open_path(p.path().c_str());
        // A single nine-byte tl8258 output report carrying the frame FF 01 01, whose command byte
        // is 0x01.
        const unsigned char q[9] = {0x04, 0x03, 0xFF, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
        hid_write(dev, q, sizeof q);
    });
    EXPECT_TRUE(p.wait_open(10s));
    // wait_frame matches on the command byte and moves past its match, so a second wait for 0x01
    // finds nothing, while wait_frames(1) still counts the frame.
    auto f = p.wait_frame(0x01, 10s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->bytes(), (std::vector<uint8_t>{0xFF, 0x01, 0x01}));
    EXPECT_FALSE(p.wait_frame(0x01, 0ms));
    EXPECT_TRUE(p.wait_frames(1, 0ms));
    // The join makes the host thread's write to dev visible before it is closed; once no handle is
    // left, wait_closed succeeds at once.
    host.join();
    hid_close(dev);
    EXPECT_TRUE(p.wait_closed(0ms));
}

TEST_F(Bus, EveryOpenHandleGetsEveryReport)
{
    auto p = vtel::plug(te_chip::ht82r83x);
    hid_device* a = hid_open_path(p.path().c_str());
    hid_device* b = hid_open_path(p.path().c_str());
    ASSERT_TRUE(a && b);
    // A single handset report is queued once but both handles read an 8-byte copy of it; buf holds
    // b's copy.
    ASSERT_EQ(p.handset(false), 0);
    unsigned char buf[8];
    EXPECT_EQ(hid_read_timeout(a, buf, sizeof buf, 0), 8);
    EXPECT_EQ(hid_read_timeout(b, buf, sizeof buf, 0), 8);
    EXPECT_EQ(buf[4], 0xE8);
    hid_close(a);
    hid_close(b);
}

TEST_F(Bus, ManyThreadsDriveAndReadAtOnce)
{
    auto p = vtel::plug(te_chip::tl8258);
    // A handle takes one call at a time: the writer has its own.
    hid_device* dev = hid_open_path(p.path().c_str());
    hid_device* out = hid_open_path(p.path().c_str());
    ASSERT_TRUE(dev && out);
    // concurrent_calls is a process-wide count of refused overlapping calls; it is saved here so
    // the end of the test can check that none were added.
    const size_t concurrent = vtel::concurrent_calls();
    constexpr int per_thread = 200;
    std::atomic<int> got{0};
    std::thread reader([&] {
        unsigned char buf[9];
        // 400 reports are expected, one for each of 200 key presses and 200 query answers; the 5 s
        // timeout ends the loop early if fewer arrive.
        while (got < 2 * per_thread && hid_read_timeout(dev, buf, sizeof buf, 5000) > 0)
            ++got;
    });
    std::thread keys([&] {
        for (int i = 0; i < per_thread; ++i)
            p.press_key("5");
    });
    std::thread writer([&] {
        const unsigned char q[9] = {0x04, 0x03, 0xFF, 0x01, 0x21, 0xFF, 0xFF, 0xFF, 0xFF};
        for (int i = 0; i < per_thread; ++i)
            hid_write(out, q, sizeof q);  // each state query is answered
    });
    keys.join();
    writer.join();
    reader.join();
    EXPECT_EQ(got, 2 * per_thread);
    // Only the host's writes become frames, so there are 200 frames, one for each query.
    EXPECT_EQ(p.frames().size(), static_cast<size_t>(per_thread));
    EXPECT_EQ(vtel::concurrent_calls(), concurrent);
    hid_close(out);
    hid_close(dev);
}

// hidapi's handles are not safe for two calls at once: the
// simulation refuses and counts every call on a handle while another call on
// it is in progress, a waiting read included, so that a test notices.
TEST_F(Bus, TwoCallsAtOnceOnOneHandleAreRefusedAndCounted)
{
    // A second handle on the same node, used to show that the refusal applies per handle.
    auto p = vtel::plug(te_chip::sss1629);
    hid_device* dev = hid_open_path(p.path().c_str());
    hid_device* other = hid_open_path(p.path().c_str());
    ASSERT_TRUE(dev && other);
    const size_t before = vtel::concurrent_calls();
    auto reader = std::async(std::launch::async, [&] {
        unsigned char buf[8];
        // While this 5 s read waits on dev, a write and a zero-timeout read on dev each fail with
        // -1 and each raise the count by one.
        return hid_read_timeout(dev, buf, sizeof buf, 5000);
    });
    std::this_thread::sleep_for(100ms);  // the read waits
    const unsigned char report[5] = {0x00, 0x80, 0xFF, 0x01, 0x6A};
    EXPECT_EQ(hid_write(dev, report, sizeof report), -1);
    EXPECT_EQ(vtel::concurrent_calls(), before + 1);
    unsigned char buf[8];
    EXPECT_EQ(hid_read_timeout(dev, buf, sizeof buf, 0), -1);
    EXPECT_EQ(vtel::concurrent_calls(), before + 2);
    // Another handle on the same node is free: nothing is counted for it.
    EXPECT_EQ(hid_write(other, report, sizeof report), 5);
    EXPECT_EQ(vtel::concurrent_calls(), before + 2);
    // The ring ends the waiting read with a positive length; after that, dev takes calls again
    // without adding to the count.
    ASSERT_EQ(p.ring(), 0);
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_GT(reader.get(), 0);
    // One call after the other on one handle is fine.
    EXPECT_EQ(hid_write(dev, report, sizeof report), 5);
    // The result may be 0, since the waiting read may already have taken the ring's report.
    EXPECT_GE(hid_read_timeout(dev, buf, sizeof buf, 0), 0);
    EXPECT_EQ(vtel::concurrent_calls(), before + 2);
    hid_close(other);
    hid_close(dev);
}

}  // namespace
