// Reports in both directions for each chip, checked against the host's side
// of the chip's report layout.
#include "chip.h"
#include "host_framing.h"
#include "vtel.h"

#include <hidapi.h>

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using host::bytes_t;
using vtel::te_chip;

namespace {

// Per chip, the identity its enumeration record must carry and the report lengths in bytes the
// host uses: out_len for hid_write including its leading byte, in_len for hid_read.
struct chip_case {
    te_chip chip;
    uint16_t vid, pid, usage_page;
    size_t out_len, in_len;
};

const chip_case m_chips[] = {
    {te_chip::sss1629, 0x0C76, 0x1685, 0x000C, 5, 4},
    {te_chip::ht82r83x, 0x04D9, 0x2832, 0xFF00, 8, 8},
    {te_chip::tl8258, 0x2488, 0x8010, 0xFF01, 9, 9},
};

// Lets gtest show a parameter by its chip name instead of as raw bytes.
void PrintTo(const chip_case& c, std::ostream* os)
{
    *os << vtel::chip_name(c.chip);
}

// Each test gets a freshly plugged telephone of the parameter's chip, with one host handle opened
// in SetUp and closed in TearDown.
class Framing : public ::testing::TestWithParam<chip_case> {
protected:
    void SetUp() override
    {
        // The reset leaves this telephone alone on the bus, and
        // EnumerationRecordCarriesTheChipIdentity depends on that.
        vtel::reset();
        phone_ = vtel::plug(GetParam().chip);
        dev_ = hid_open_path(phone_.path().c_str());
        ASSERT_NE(dev_, nullptr);
    }
    void TearDown() override
    {
        if (dev_)
            hid_close(dev_);
        vtel::reset();
    }

    // Everything queued for the host, unframed as the host's driver does.
    bytes_t read_stream()
    {
        bytes_t stream;
        unsigned char buf[64];
        int n;
        // Reads with timeout 0 until nothing is left; last3_ is a fixture field, so it persists
        // between reports and between calls.
        while ((n = hid_read_timeout(dev_, buf, sizeof buf, 0)) > 0) {
            EXPECT_EQ(static_cast<size_t>(n), GetParam().in_len);
            bytes_t part = host::unpack_input(GetParam().chip, bytes_t(buf, buf + n), last3_);
            stream.insert(stream.end(), part.begin(), part.end());
        }
        // The loop must end on an empty queue (0) rather than on an error (-1).
        EXPECT_EQ(n, 0);
        return stream;
    }

    void write_command(const bytes_t& cmd)
    {
        // A single command may be packed into several reports, and each report must be taken
        // whole.
        for (const bytes_t& r : host::pack_output(GetParam().chip, cmd))
            ASSERT_EQ(hid_write(dev_, r.data(), r.size()), static_cast<int>(r.size()));
    }

    vtel::CPhone phone_;
    hid_device* dev_ = nullptr;
    uint8_t last3_ = 0;
};

TEST_P(Framing, EventFramesReachTheHostIntact)
{
    // Short and multi-report frames, and the same frame twice in a row, which
    // the SSS1629 host would drop if the reports were identical.
    const bytes_t call = {0x00, 0x08, 0x05, 0x0C, 0x09, 0x1E, 0x88, 0x12, 0x34, 0x56};
    // Expected frames: the handset gives FF 01 E7, and each key press gives FF 02 E0 7D. The call
    // frame has length 0x0B, which is the command plus ten data bytes. The volume gives FF 02 5C
    // 07, whose length 2 counts the command and one data byte.
    ASSERT_EQ(phone_.handset(true), 0);
    ASSERT_EQ(phone_.press_key("1"), 0);
    ASSERT_EQ(phone_.press_key("1"), 0);
    ASSERT_EQ(phone_.send_frame(0xD1, call), 0);
    ASSERT_EQ(phone_.report_volume(7), 0);

    bytes_t want_call = {0xFF, 0x0B, 0xD1};
    want_call.insert(want_call.end(), call.begin(), call.end());
    std::vector<bytes_t> want = {{0xFF, 0x01, 0xE7},
                                 {0xFF, 0x02, 0xE0, 0x7D},
                                 {0xFF, 0x02, 0xE0, 0x7D},
                                 want_call,
                                 {0xFF, 0x02, 0x5C, 0x07}};
    EXPECT_EQ(host::frames_in(read_stream()), want);
}

TEST_P(Framing, CommandFramesAreDecodedAndTimed)
{
    const bytes_t online = {0xFF, 0x01, 0x6A};
    // The length byte counts the command and its data: 0x07 is 0x11 plus six bytes.
    const bytes_t dtmf = {0xFF, 0x07, 0x11, 0x64, 0x01, 0x02, 0x0A, 0x0B, 0x0C};
    const bytes_t with_ff = {0xFF, 0x02, 0xF1, 0xFF};  // a command may carry 0xFF as data
    write_command(online);
    write_command(dtmf);
    write_command(with_ff);

    auto frames = phone_.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].bytes(), online);
    EXPECT_EQ(frames[1].bytes(), dtmf);
    EXPECT_EQ(frames[2].bytes(), with_ff);
    // The dtmf frame, carried in several reports, must keep first no later than last.
    EXPECT_LE(frames[1].first, frames[1].last);

    auto written = phone_.written();
    ASSERT_FALSE(written.empty());
    // Every recorded output report must be valid and exactly out_len bytes, with times that never
    // go backward.
    for (size_t i = 0; i < written.size(); ++i) {
        EXPECT_TRUE(written[i].valid);
        EXPECT_EQ(written[i].bytes.size(), GetParam().out_len);
        if (i) {
            EXPECT_LE(written[i - 1].time, written[i].time);
        }
    }
    // Waiting for 0x11 moves past the earlier 0x6A frame, so a later wait for 0x6A fails.
    EXPECT_EQ(phone_.wait_frame(0x11, 0ms)->bytes(), dtmf);
    EXPECT_FALSE(phone_.wait_frame(0x6A, 0ms)) << "a wait passes over the frames before its match";
}

TEST_P(Framing, ForeignReportIsRefusedAndRecorded)
{
    const bytes_t junk = {0x07, 0x01, 0x02};
    // A report that does not fit the chip's layout is refused, yet still recorded as invalid, and
    // no frame is made from it.
    EXPECT_EQ(hid_write(dev_, junk.data(), junk.size()), -1);
    auto written = phone_.written();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_FALSE(written[0].valid);
    EXPECT_TRUE(phone_.frames().empty());
}

TEST_P(Framing, VersionQueryIsAnsweredWithTheConfiguredVersion)
{
    // A version of 134 is answered as FF 02 81 134; a version of -1 makes the telephone stay
    // silent, so the stream is empty.
    phone_.set_version(134);
    write_command({0xFF, 0x01, 0x01});
    bytes_t want = {0xFF, 0x02, 0x81, 134};
    EXPECT_EQ(host::frames_in(read_stream()), std::vector<bytes_t>{want});

    phone_.set_version(-1);
    write_command({0xFF, 0x01, 0x01});
    EXPECT_TRUE(read_stream().empty());
}

TEST_P(Framing, EnumerationRecordCarriesTheChipIdentity)
{
    hid_device_info* list = hid_enumerate(0, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_EQ(list->vendor_id, GetParam().vid);
    EXPECT_EQ(list->product_id, GetParam().pid);
    EXPECT_EQ(list->usage_page, GetParam().usage_page);
    EXPECT_EQ(std::string(list->path), phone_.path());
    hid_free_enumeration(list);
}

// A gadget telephone presents the chip's report descriptor to the kernel:
// it must declare the usage page and exactly the reports this side frames
// (hidraw adds the report id to input and takes it from output reports; an
// unnumbered output report is written with a leading 0).
TEST_P(Framing, ReportDescriptorDeclaresTheFramedReports)
{
    // Walks HID short items: the low two bits give the data size (3 means 4 bytes), and the value
    // is little-endian. Of the usage page and report id, only the last one seen is kept.
    const auto& chip = vtel::detail::chip_model(GetParam().chip);
    const std::vector<uint8_t> d = chip.report_descriptor();
    unsigned page = 0, id = 0, count = 0, in_count = 0, out_count = 0, size = 0;
    int depth = 0;
    for (size_t i = 0; i < d.size();) {
        const uint8_t item = d[i];
        const size_t n = (item & 3) == 3 ? 4 : (item & 3);
        ASSERT_LE(i + 1 + n, d.size()) << "item cut short at " << i;
        unsigned v = 0;
        for (size_t k = 0; k < n; ++k)
            v |= static_cast<unsigned>(d[i + 1 + k]) << (8 * k);
        switch (item & 0xFC) {
        case 0x04: page = v; break;
        case 0x84: id = v; break;
        case 0x74: size = v; break;
        case 0x94: count = v; break;
        // Each Input or Output item adds report count × report size / 8 bytes, so a count of 8 at
        // size 8 adds 8.
        case 0x80: in_count += count * size / 8; break;
        case 0x90: out_count += count * size / 8; break;
        case 0xA0: ++depth; break;
        case 0xC0: --depth; break;
        default: break;
        }
        i += 1 + n;
    }
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(page, GetParam().usage_page);
    EXPECT_EQ(id, chip.report_id);
    // hidraw adds one report-id byte to input only when the id is nonzero, while output always
    // carries one leading byte, the id or 0.
    EXPECT_EQ(in_count + (id ? 1 : 0), GetParam().in_len);
    EXPECT_EQ(out_count + 1, GetParam().out_len);
}

// Names the instances by chip name, for example
// Chips/Framing.EventFramesReachTheHostIntact/sss1629.
INSTANTIATE_TEST_SUITE_P(Chips, Framing, ::testing::ValuesIn(m_chips), [](const auto& info) {
    return std::string(vtel::chip_name(info.param.chip));
});

TEST(FramingLimits, FramesThatCannotBeCarriedAreRefused)
{
    vtel::reset();
    auto p = vtel::plug(te_chip::tl8258);
    // 254 data bytes are refused because the length byte would be 254 + 1 = 0xFF; unknown keys, a
    // number with a letter and a non-DTMF character are refused as well.
    EXPECT_EQ(p.send_frame(0x5C, {0xFF}), -1);  // 0xFF never occurs inside a frame
    EXPECT_EQ(p.send_frame(0xFF), -1);
    EXPECT_EQ(p.send_frame(0xD4, bytes_t(254, 1)), -1);  // length byte would be 0xFF
    EXPECT_EQ(p.press_key("NOKEY"), -1);
    EXPECT_EQ(p.incoming_call("12a4", {}), -1);
    EXPECT_EQ(p.dtmf('x'), -1);
    EXPECT_EQ(p.press_key("miss_call"), 0);
    p.unplug();
    // Once unplugged, event calls such as ring fail with -1.
    EXPECT_EQ(p.ring(), -1);
    vtel::reset();
}

}  // namespace
