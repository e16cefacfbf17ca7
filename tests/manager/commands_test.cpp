// Commands as the telephones receive them: bytes, report layout, pacing and
// addressing.
#include <algorithm>
#include <climits>

#include "fixture.h"

using namespace mgrtest;

namespace {

using ms_d = std::chrono::duration<double, std::milli>;

// The SSS1629 needs 32 ms between reports; the clock of the telephone's
// timestamps and the library's millisecond tick differ by up to 1 ms.
constexpr double kMinGapMs = 31.0;

class ManagerCommands : public ManagerTest {
protected:
    void SetUp() override { start(); }
};

// Every mount sends its two queries (online, version) to all telephones
// attached by then: waits until `phone` has them from `mounts` mounts.
void wait_mount_queries(vtel::CPhone& phone, size_t mounts)
{
    ASSERT_TRUE(phone.wait_frames(2 * mounts, 2000ms)) << "telephone " << phone.id();
}

std::vector<uint8_t> bytes_of(std::initializer_list<int> v)
{
    return std::vector<uint8_t>(v.begin(), v.end());
}

TEST_F(ManagerCommands, MultiReportCommandBytesAndPacing)
{
    attached_phone_t p = attach();
    wait_mount_queries(p.phone, 1);
    p.phone.clear_written();

    EXPECT_EQ(hid_send_cmd("写FLASH时间", "5", p.dev), 4);
    std::vector<vtel::report_t> reports = p.phone.written();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].bytes, bytes_of({0x00, 0x80, 0xFF, 0x02, 0x24}));
    EXPECT_EQ(reports[1].bytes, bytes_of({0x00, 0x80, 0x05, 0xFF, 0xFF}));
    EXPECT_GE(ms_d(reports[1].time - reports[0].time).count(), kMinGapMs);

    // 16 digits: a 20-byte frame in 7 reports, each at least 32 ms apart.
    p.phone.clear_written();
    const std::string digits = "0123456789*#pbc0";
    EXPECT_EQ(hid_send_cmd("DTMF发送", digits.c_str(), -1), 20);
    auto frame = p.phone.wait_frame(OP_DTMF, 1000ms);
    ASSERT_TRUE(frame);
    std::vector<uint8_t> expect = {0xFF, 18, OP_DTMF, 0x64};
    for (int i = 0; i < 15; ++i)
        expect.push_back(static_cast<uint8_t>(i));
    expect.push_back(0);
    EXPECT_EQ(frame->bytes(), expect);
    reports = p.phone.written();
    ASSERT_EQ(reports.size(), 7u);
    for (size_t i = 1; i < reports.size(); ++i)
        EXPECT_GE(ms_d(reports[i].time - reports[i - 1].time).count(), kMinGapMs) << i;
    EXPECT_EQ(reports.back().bytes, bytes_of({0x00, 0x80, 0x0E, 0x00, 0xFF}));
}

TEST_F(ManagerCommands, QuickCommandsFromTwoThreadsAreNotInterleaved)
{
    attached_phone_t p = attach();
    wait_mount_queries(p.phone, 1);
    p.phone.clear_written();

    std::thread other([&] { EXPECT_EQ(hid_send_cmd("DTMF发送", "123456789", p.dev), 13); });
    EXPECT_EQ(hid_send_cmd("DTMF发送", "987654321", p.dev), 13);
    other.join();

    std::vector<vtel::frame_t> frames = p.phone.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, OP_DTMF);
    EXPECT_EQ(frames[1].opcode, OP_DTMF);
    EXPECT_NE(frames[0].data, frames[1].data);
    EXPECT_LE(frames[0].last, frames[1].first) << "one command's reports are not interleaved";
    std::vector<vtel::report_t> reports = p.phone.written();
    ASSERT_EQ(reports.size(), 10u);
    for (size_t i = 1; i < reports.size(); ++i)
        EXPECT_GE(ms_d(reports[i].time - reports[i - 1].time).count(), kMinGapMs) << i;
}

TEST_F(ManagerCommands, Addressing)
{
    attached_phone_t a = attach();
    vtel::phone_cfg_t other;
    other.chip = vtel::te_chip::ht82r83x;
    attached_phone_t b = attach(other);
    wait_mount_queries(a.phone, 2);
    wait_mount_queries(b.phone, 1);

    struct case_t {
        int device;
        bool to_a, to_b;
        int result;
    };
    const case_t cases[] = {
        {-1, true, true, 3},
        {a.dev, true, false, 3},
        {b.dev, false, true, 3},
        // Numbers are 16 bits wide: one beyond names no telephone, even
        // when its low 16 bits would.
        {b.dev + 0x10000, false, false, ERR_DEVICE},
        {a.dev - 0x10000, false, false, ERR_DEVICE},
        {INT_MIN, false, false, ERR_DEVICE},
        {0, false, false, ERR_DEVICE},
        {999, false, false, ERR_DEVICE},
        {-2, false, false, ERR_DEVICE},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.device);
        a.phone.clear_written();
        b.phone.clear_written();
        EXPECT_EQ(hid_send_cmd("话机静音", nullptr, c.device), c.result);
        EXPECT_EQ(a.phone.frames().size(), c.to_a ? 1u : 0u);
        EXPECT_EQ(b.phone.frames().size(), c.to_b ? 1u : 0u);
    }
}

TEST_F(ManagerCommands, EncodingErrorsWriteNothing)
{
    attached_phone_t p = attach();
    wait_mount_queries(p.phone, 1);
    p.phone.clear_written();

    struct case_t {
        const char* name;
        const char* param;
        int result;
    };
    const case_t cases[] = {
        {"no such command", nullptr, ERR_UNKOWN_CMD},
        {"电话机插入", "1", ERR_UNKOWN_CMD},  // without its final space
        {nullptr, nullptr, ERR_UNKOWN_CMD},
        {"DTMF发送", "", ERR_WRONG_PARAM},
        {"DTMF发送", nullptr, ERR_WRONG_PARAM},
        {"设置话机的时间", "2023-13-1 10:20:30", ERR_WRONG_PARAM},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(hid_send_cmd(c.name, c.param, -1), c.result);
    }
    const std::string too_long(253, '1');
    EXPECT_EQ(hid_send_cmd("DTMF发送", too_long.c_str(), -1), ERR_BUFF_NOT_ENOUGH);
    // The heartbeat encodes to nothing: each telephone gets an empty write.
    EXPECT_EQ(hid_send_cmd("USB心跳", nullptr, -1), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(p.phone.written().empty());
    // An encoding error is reported before the device number is looked at.
    EXPECT_EQ(hid_send_cmd("no such command", nullptr, 999), ERR_UNKOWN_CMD);
}

// Results that used to read as success: a number that names no telephone,
// and any command after a stop. -1 with no telephone attached stays 0.
TEST_F(ManagerCommands, UnknownDeviceAndStoppedLibraryAreFailures)
{
    expect_error("read failed");
    attached_phone_t p = attach();
    EXPECT_GT(hid_send_cmd("话机静音", nullptr, p.dev), 0);
    EXPECT_EQ(hid_send_cmd("话机静音", nullptr, p.dev + 1), ERR_DEVICE);
    p.phone.unplug();
    ASSERT_TRUE(wait_event(is_removed));
    EXPECT_EQ(hid_send_cmd("话机静音", nullptr, p.dev), ERR_DEVICE)
        << "number of a removed telephone";
    EXPECT_EQ(hid_send_cmd("话机静音", nullptr, -1), SUCCESS);
    hid_server_stop();
    EXPECT_EQ(hid_send_cmd("话机静音", nullptr, -1), ERR_FAIL);
    EXPECT_EQ(hid_send_cmd("话机静音", nullptr, p.dev), TELHID_ERR_FAIL);
    // Started again: numbers go on counting, the old one stays unknown.
    start();
    EXPECT_EQ(hid_send_cmd("话机静音", nullptr, p.dev), TELHID_ERR_DEVICE);
}

}  // namespace

// Each telephone paces itself, so a command to all takes about as long as to
// one; TL8258 telephones share their chip's pacing and are written one after
// the other. Every telephone gets the same frame, its reports in order.
TEST_F(ManagerCommands, BroadcastWritesTelephonesSideBySide)
{
    std::vector<attached_phone_t> sss, tl;
    for (int i = 0; i < 3; ++i)
        sss.push_back(attach());
    vtel::phone_cfg_t tl_cfg;
    tl_cfg.chip = vtel::te_chip::tl8258;
    for (int i = 0; i < 2; ++i)
        tl.push_back(attach(tl_cfg));
    for (size_t i = 0; i < sss.size(); ++i)
        wait_mount_queries(sss[i].phone, sss.size() + tl.size() - i);
    for (size_t i = 0; i < tl.size(); ++i)
        wait_mount_queries(tl[i].phone, tl.size() - i);
    for (auto* group : {&sss, &tl})
        for (auto& p : *group)
            p.phone.clear_written();

    const std::string digits = "0123456789*#pbc0";  // 7 reports on an SSS1629
    EXPECT_EQ(hid_send_cmd("DTMF发送", digits.c_str(), -1), 20);
    std::vector<vtel::frame_t> sss_frames, tl_frames;
    for (auto& p : sss) {
        const auto frames = p.phone.frames();
        ASSERT_EQ(frames.size(), 1u) << "telephone " << p.dev;
        sss_frames.push_back(frames[0]);
    }
    for (auto& p : tl) {
        const auto frames = p.phone.frames();
        ASSERT_EQ(frames.size(), 1u) << "telephone " << p.dev;
        tl_frames.push_back(frames[0]);
    }
    for (const auto& f : sss_frames) {
        EXPECT_EQ(f.bytes(), sss_frames[0].bytes());
        EXPECT_EQ(f.bytes(), tl_frames[0].bytes());
        // Side by side: each one's first report before the others' last.
        for (const auto& g : sss_frames)
            EXPECT_LT(f.first, g.last);
    }
    EXPECT_EQ(tl_frames[1].bytes(), tl_frames[0].bytes());
    EXPECT_TRUE(tl_frames[0].last <= tl_frames[1].first || tl_frames[1].last <= tl_frames[0].first)
        << "TL8258 telephones written at the same time";
}
