// A whole telephone served over USB/IP, with this test as the host: its
// answers, its handset at the card's pace, and cancelled requests that are
// never answered as well (vhci-hcd drops the connection on such an answer).
#include "registry.h"
#include "usbip_phone.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <map>
#include <optional>

#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
namespace usb = vtel::detail::usb;

// Appends x as four bytes, most significant first, the byte order of every USB/IP header word; for
// example 0x10002 becomes 00 01 00 02.
void put_be32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(static_cast<uint8_t>(x >> s));
}

uint32_t be32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// One reply read from the device: command and seqnum from the first two header words, status and
// actual length from bytes 20 and 24, then the data of an IN answer and each isochronous packet's
// actual length.
struct answer_t {
    uint32_t command = 0, seqnum = 0;
    int32_t status = 0, actual = 0;
    std::vector<uint8_t> data;
    std::vector<uint32_t> iso_actual;
    // Taken when the header became readable; the pace test measures the stream's duration from it.
    steady::time_point when;
};

class UsbipPhone : public ::testing::Test {
protected:
    // Each test starts from an empty registry holding one phone with sound; the phone just plugged
    // is the registry's last entry, read under its lock.
    void SetUp() override
    {
        vtel::reset();
        vtel::phone_cfg_t cfg;
        cfg.chip = vtel::te_chip::sss1629;
        cfg.sound = true;
        handle_ = vtel::plug(cfg);
        {
            std::lock_guard lock(vtel::detail::registry().mu);
            ph_ = vtel::detail::registry().phones.back().get();
        }
        connect();
    }
    // The device is destroyed before the host end closes, then the registry is emptied for the
    // next test.
    void TearDown() override
    {
        dev_.reset();
        close(host_);
        vtel::reset();
    }

    // A new connection to a new device (the last one goes).
    void connect()
    {
        // The old device goes before its socket is closed; the new one serves sv[0] and the test
        // speaks as host on sv[1].
        dev_.reset();
        if (host_ >= 0)
            close(host_);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        host_ = sv[1];
        dev_ = std::make_unique<vtel::detail::CUsbipPhone>(*ph_);
        dev_->serve(sv[0]);
    }

    // Whether the device ended the connection within 2 s.
    bool closed()
    {
        // True only when something is readable within 2 s and the read returns 0, which is end of
        // file; a data byte or a timeout gives false.
        pollfd p{host_, POLLIN, 0};
        uint8_t b;
        return poll(&p, 1, 2000) == 1 && read(host_, &b, 1) == 0;
    }

    void send_words(std::initializer_list<uint32_t> words)
    {
        std::vector<uint8_t> m;
        for (uint32_t x : words)
            put_be32(m, x);
        ASSERT_EQ(write(host_, m.data(), m.size()), static_cast<ssize_t>(m.size()));
    }

    // Sends one CMD_SUBMIT; remembers what its answer carries.
    void submit(uint32_t seq, bool in, uint8_t ep, int32_t length, std::vector<uint8_t> out = {},
                std::vector<uint8_t> setup = std::vector<uint8_t>(8), int packets = 0,
                uint32_t packet_bytes = 0)
    {
        // Header words in order: command 1 (CMD_SUBMIT), seqnum, device id, direction (1 for IN),
        // endpoint, flags, buffer length, start frame, packet count, interval. The 8 setup bytes
        // complete the 48-byte header, then come the OUT data and a 16-byte descriptor per packet.
        // Packets lie back to back, so three packets of 100 bytes sit at offsets 0, 100 and 200.
        std::vector<uint8_t> m;
        for (uint32_t x : {1u, seq, 0x10002u, in ? 1u : 0u, uint32_t{ep}, 0u,
                           static_cast<uint32_t>(length), 0u, static_cast<uint32_t>(packets), 1u})
            put_be32(m, x);
        m.insert(m.end(), setup.begin(), setup.end());
        m.insert(m.end(), out.begin(), out.end());
        for (int i = 0; i < packets; ++i)
            for (uint32_t x : {i * packet_bytes, packet_bytes, 0u, 0u})
                put_be32(m, x);
        ASSERT_EQ(write(host_, m.data(), m.size()), static_cast<ssize_t>(m.size()));
        // next() reads the answer's payload from this entry; an answer to a seqnum never recorded
        // makes urbs_.at throw.
        urbs_[seq] = {in, packets};
    }

    // CMD_UNLINK (command 2) under its own seqnum; the sixth word names the request to cancel.
    void unlink(uint32_t seq, uint32_t target)
    {
        std::vector<uint8_t> m;
        for (uint32_t x : {2u, seq, 0x10002u, 0u, 0u, target, 0u, 0u, 0u, 0u, 0u, 0u})
            put_be32(m, x);
        ASSERT_EQ(write(host_, m.data(), m.size()), 48);
    }

    // A stream socket may return fewer bytes than asked, hence the loop; false on end of file or
    // error.
    bool read_all(void* buf, size_t n)
    {
        auto* p = static_cast<uint8_t*>(buf);
        while (n > 0) {
            ssize_t r = read(host_, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    // The next answer, or nullopt when none comes within the time.
    std::optional<answer_t> next(std::chrono::milliseconds timeout = 5s)
    {
        pollfd p{host_, POLLIN, 0};
        // Only the wait for the first byte is bounded; after that the header and payload reads
        // block until complete.
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1)
            return std::nullopt;
        uint8_t h[48];
        if (!read_all(h, sizeof h))
            return std::nullopt;
        answer_t a{be32(h),
                   be32(h + 4),
                   static_cast<int32_t>(be32(h + 20)),
                   static_cast<int32_t>(be32(h + 24)),
                   {},
                   {},
                   steady::now()};
        // Only RET_SUBMIT (3) carries a payload; an unlink answer is the header alone.
        if (a.command != 3)
            return a;
        auto [in, packets] = urbs_.at(a.seqnum);
        // An OUT answer reports how much was taken but carries no data back.
        if (in && a.actual > 0) {
            a.data.resize(static_cast<size_t>(a.actual));
            read_all(a.data.data(), a.data.size());
        }
        for (int i = 0; i < packets; ++i) {
            uint8_t d[16];
            read_all(d, sizeof d);
            a.iso_actual.push_back(be32(d + 8));
        }
        return a;
    }

    // USB setup packets store value, index and length little-endian, unlike the big-endian USB/IP
    // words; value 0x0100 becomes 00 01.
    static std::vector<uint8_t> setup(uint8_t type, uint8_t req, uint16_t value, uint16_t index,
                                      uint16_t length)
    {
        return {type,
                req,
                static_cast<uint8_t>(value),
                static_cast<uint8_t>(value >> 8),
                static_cast<uint8_t>(index),
                static_cast<uint8_t>(index >> 8),
                static_cast<uint8_t>(length),
                static_cast<uint8_t>(length >> 8)};
    }

    vtel::CPhone handle_;
    vtel::detail::phone* ph_ = nullptr;
    std::unique_ptr<vtel::detail::CUsbipPhone> dev_;
    int host_ = -1;
    std::map<uint32_t, std::pair<bool, int>> urbs_;  // seqnum -> IN?, packets
};

TEST_F(UsbipPhone, AnswersControlRequestsAndCarriesReportsBothWays)
{
    // GET_DESCRIPTOR for the device descriptor, allowing 64 bytes; the device returns the
    // descriptor's 18.
    submit(1, true, 0, 64, {}, setup(0x80, 6, 0x0100, 0, 64));
    auto a = next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->command, 3u);
    EXPECT_EQ(a->status, 0);
    EXPECT_EQ(a->data.size(), 18u);
    submit(2, true, 0, 8, {}, setup(0xC0, 1, 0, 0, 8));
    a = next();
    ASSERT_TRUE(a);
    // An unhandled vendor request is answered with -EPIPE, the stall status.
    EXPECT_EQ(a->status, -EPIPE) << "a request it does not know stalls";
    EXPECT_FALSE(dev_->wait_configured(0ms));
    // SET_CONFIGURATION 1 has no data stage; only after it does wait_configured succeed.
    submit(3, false, 0, 0, {}, setup(0x00, 9, 1, 0, 0));
    ASSERT_TRUE(next());
    EXPECT_TRUE(dev_->wait_configured(1s));

    // An output report on the interrupt OUT endpoint (an unnumbered report:
    // the telephone sees it with the report id 0 in front, as written).
    submit(4, false, 2, 4, {0x80, 0xFF, 0x01, 0x21});
    a = next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->actual, 4);
    ASSERT_TRUE(handle_.wait_frames(1, 2000ms));
    EXPECT_EQ(handle_.frames().at(0).opcode, 0x21);

    // An input report waits for the host's request, and the other way round.
    submit(5, true, 1, 64);
    // No report is queued, so the IN request stays pending and nothing arrives.
    EXPECT_FALSE(next(50ms));
    {
        std::lock_guard lock(vtel::detail::registry().mu);
        // The first report answers pending seq 5; the second waits, unmerged, until seq 6 asks.
        dev_->queue_report({1, 2, 3, 4});
        dev_->queue_report({5, 6, 7, 8});
    }
    a = next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->seqnum, 5u);
    EXPECT_EQ(a->data, (std::vector<uint8_t>{1, 2, 3, 4}));
    submit(6, true, 1, 64);
    a = next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->data, (std::vector<uint8_t>{5, 6, 7, 8}));
}

TEST_F(UsbipPhone, ACancelledRequestIsNeverAnswered)
{
    submit(1, true, 1, 64);
    // Seq 1 is still pending, so the unlink finds it and the answer is RET_UNLINK (4) with
    // -ECONNRESET.
    unlink(2, 1);
    auto a = next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->command, 4u);
    EXPECT_EQ(a->seqnum, 2u);
    EXPECT_EQ(a->status, -ECONNRESET);
    {
        std::lock_guard lock(vtel::detail::registry().mu);
        // This report would have answered seq 1; nothing may come for it.
        dev_->queue_report({1, 2, 3, 4});
    }
    EXPECT_FALSE(next(200ms)) << "an answer to the cancelled request";

    // Cancelled after its answer: 0, and the answer stands.
    submit(3, true, 1, 64);
    // Seq 3 is answered at once by the report the cancelled request never took.
    a = next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->seqnum, 3u);
    // Unlinking an answered request gives status 0 and no second answer.
    unlink(4, 3);
    a = next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->command, 4u);
    EXPECT_EQ(a->status, 0);
}

TEST_F(UsbipPhone, HandsetRunsAtTheCardsPace)
{
    support::TempDir dir;
    const std::string heard = dir.path + "/earpiece.raw", said = dir.path + "/microphone.raw";
    // The microphone file holds 20 packets of a byte pattern; i*7 wraps at 256.
    std::vector<uint8_t> voice(usb::packet_bytes * 20);
    for (size_t i = 0; i < voice.size(); ++i)
        voice[i] = static_cast<uint8_t>(i * 7);
    std::ofstream(said, std::ios::binary)
        .write(reinterpret_cast<const char*>(voice.data()),
               static_cast<std::streamsize>(voice.size()));
    std::string why;
    ASSERT_EQ(dev_->earpiece(heard, why), 0) << why;
    ASSERT_EQ(dev_->microphone(said, why), 0) << why;

    // Ten requests of 8 packets each way: 80 ms of sound at least.
    const int packets = 8, requests = 10;
    const auto t0 = steady::now();
    std::vector<uint8_t> sent;
    for (int r = 0; r < requests; ++r) {
        // Request r is filled with r+1, so request 0 is all 1s and request 9 all 10s, making order
        // visible in the earpiece file.
        std::vector<uint8_t> out(usb::packet_bytes * packets, static_cast<uint8_t>(r + 1));
        sent.insert(sent.end(), out.begin(), out.end());
        // All twenty requests are queued at once, OUT to endpoint 3 and IN from endpoint 4; the
        // device answers them at its own pace.
        submit(100 + r, false, 3, static_cast<int32_t>(out.size()), out, std::vector<uint8_t>(8),
               packets, usb::packet_bytes);
        // Room for a frame more in each packet, as the host asks.
        const uint32_t room = usb::packet_bytes + usb::frame_bytes;
        submit(200 + r, true, 4, static_cast<int32_t>(room * packets), {}, std::vector<uint8_t>(8),
               packets, room);
    }
    std::vector<uint8_t> recorded;
    steady::time_point last_earpiece{}, last_microphone{};
    for (int i = 0; i < 2 * requests; ++i) {
        auto a = next();
        ASSERT_TRUE(a) << i;
        ASSERT_EQ(a->status, 0);
        ASSERT_EQ(a->iso_actual.size(), size_t{packets});
        if (a->seqnum >= 200) {
            last_microphone = a->when;
            // Each IN packet carries exactly one packet's bytes even though a frame more was
            // offered.
            for (uint32_t n : a->iso_actual)
                EXPECT_EQ(n, usb::packet_bytes) << "one millisecond a packet";
            recorded.insert(recorded.end(), a->data.begin(), a->data.end());
        } else {
            last_earpiece = a->when;
        }
    }
    // 80 packets at one per millisecond take 80 ms; 75 ms leaves slack for timers yet fails an
    // instant answer.
    EXPECT_GE(last_earpiece - t0, 75ms);
    EXPECT_GE(last_microphone - t0, 75ms);
    // The microphone's samples, then silence; the earpiece heard it all.
    ASSERT_EQ(recorded.size(), usb::packet_bytes * packets * requests);
    EXPECT_TRUE(std::equal(voice.begin(), voice.end(), recorded.begin()));
    EXPECT_TRUE(std::all_of(recorded.begin() + static_cast<ptrdiff_t>(voice.size()), recorded.end(),
                            [](uint8_t b) { return b == 0; }));
    // An empty path stops the earpiece and closes its file, so the read below sees all of it.
    ASSERT_EQ(dev_->earpiece("", why), 0);
    std::ifstream in(heard, std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, sent);
}

// What the host sends is checked before it is used: a request the device
// cannot follow ends the connection, and a packet outside its request's
// buffer carries nothing.
TEST_F(UsbipPhone, HostileRequestsEndTheConnectionOrCarryNothing)
{
    // Each entry is a bare 48-byte header; the device must close the connection rather than answer
    // or read on. As signed values, 0xFFFFFFF0 is -16 and 0xFFFFFFFF is -1.
    struct fatal_t {
        const char* what;
        std::initializer_list<uint32_t> words;  // the 48-byte header
    } fatal[] = {
        {"an unknown command", {7, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"a buffer of 2 GiB", {1, 1, 0, 0, 1, 0, 0x7FFFFFFF, 0, 0, 0, 0, 0}},
        {"a negative length", {1, 1, 0, 0, 1, 0, 0xFFFFFFF0, 0, 0, 0, 0, 0}},
        {"an isochronous request without packets", {1, 1, 0, 1, 4, 0, 192, 0, 0, 0, 0, 0}},
        {"an isochronous request of 2000 packets", {1, 1, 0, 1, 4, 0, 192, 0, 2000, 0, 0, 0}},
        {"a negative packet count", {1, 1, 0, 1, 4, 0, 192, 0, 0xFFFFFFFF, 0, 0, 0}},
    };
    for (const auto& f : fatal) {
        SCOPED_TRACE(f.what);
        // A fresh connection for each case, since each case ends its own.
        connect();
        send_words(f.words);
        EXPECT_TRUE(closed());
    }

    // Three packets to the earpiece: the second lies past the buffer's end,
    // the third past 4 GiB.
    connect();
    support::TempDir dir;
    const std::string heard = dir.path + "/earpiece.raw";
    std::string why;
    ASSERT_EQ(dev_->earpiece(heard, why), 0) << why;
    std::vector<uint8_t> data(2 * usb::packet_bytes);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> m;
    // Seqnum 9, OUT to endpoint 3, a buffer of two packets' bytes, 3 packets, interval 1.
    for (uint32_t x :
         {1u, 9u, 0u, 0u, 3u, 0u, static_cast<uint32_t>(data.size()), 0u, 3u, 1u, 0u, 0u})
        put_be32(m, x);
    m.insert(m.end(), data.begin(), data.end());
    // The second packet starts at packet_bytes+1 and ends one byte past the buffer; the third's
    // offset 0xFFFFFF00 plus length 0x200 is 0x100000100, which wraps to 0x100 in 32 bits.
    for (uint32_t x : {0u, usb::packet_bytes, 0u, 0u, usb::packet_bytes + 1, usb::packet_bytes, 0u,
                       0u, 0xFFFFFF00u, 0x200u, 0u, 0u})
        put_be32(m, x);
    ASSERT_EQ(write(host_, m.data(), m.size()), static_cast<ssize_t>(m.size()));
    // Recorded by hand because this request bypassed submit().
    urbs_[9] = {false, 3};
    auto a = next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 0);
    // Only the first packet is taken; the others count 0 and the request still succeeds.
    EXPECT_EQ(a->iso_actual, (std::vector<uint32_t>{usb::packet_bytes, 0, 0}));
    EXPECT_EQ(a->actual, static_cast<int32_t>(usb::packet_bytes));
    ASSERT_EQ(dev_->earpiece("", why), 0);
    std::ifstream in(heard, std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, std::vector<uint8_t>(data.begin(), data.begin() + usb::packet_bytes));
}

}  // namespace
