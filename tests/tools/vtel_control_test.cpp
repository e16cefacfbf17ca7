// The control language, as a script, a socket client or a test would use it.
#include "vtel.h"

#include <hidapi.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Each test starts and ends with vtel::reset, so phones plugged by one test never reach the next.
// TearDown closes an opened device before the reset.
class Control : public ::testing::Test {
protected:
    void SetUp() override { vtel::reset(); }
    void TearDown() override
    {
        if (dev_)
            hid_close(dev_);
        vtel::reset();
    }

    // Runs one control line and checks its return code against want_rc. On a mismatch it prints
    // the line with its reply. It returns the reply text.
    std::string run(const std::string& line, int want_rc = 0)
    {
        std::string reply;
        EXPECT_EQ(vtel::run_command(line, reply), want_rc) << line << " -> " << reply;
        return reply;
    }

    // The frames the host receives, as "FF 01 E7" texts (SSS1629 framing).
    std::vector<std::vector<uint8_t>> received()
    {
        // Drains the queued 4-byte reports without waiting. Bytes 1 to 3 of each go to the stream,
        // with byte 3's lowest bit replaced by bit 7 of byte 0.
        std::vector<uint8_t> stream;
        unsigned char r[8];
        while (hid_read_timeout(dev_, r, sizeof r, 0) == 4) {
            r[3] = static_cast<uint8_t>((r[3] & 0xFE) | (r[0] >> 7));
            stream.insert(stream.end(), r + 1, r + 4);
        }
        std::vector<std::vector<uint8_t>> frames;
        // A frame starts at 0xFF followed by a non-0xFF length and spans length + 2 bytes, clipped
        // at the stream's end. For FF 02 E0 7D, len is 2, four bytes are taken, and i moves past
        // them.
        for (size_t i = 0; i + 2 < stream.size(); ++i) {
            if (stream[i] == 0xFF && stream[i + 1] != 0xFF) {
                size_t len = stream[i + 1];
                frames.emplace_back(stream.begin() + i,
                                    stream.begin() + std::min(stream.size(), i + 2 + len));
                i += 1 + len;
            }
        }
        return frames;
    }

    hid_device* dev_ = nullptr;
};

TEST_F(Control, CommandsBecomeTelephoneFrames)
{
    // The reply names the new phone's number, 1, and the hidraw path that hid_open_path then
    // opens.
    EXPECT_EQ(run("plug sss1629 version=150 serial=X1"), "ok phone 1 /dev/vtel/hidraw1");
    dev_ = hid_open_path("/dev/vtel/hidraw1");
    ASSERT_NE(dev_, nullptr);

    // Each frame is FF, the count of the bytes that follow, then opcode and data. Call digits are
    // packed two per byte, with F filling an odd last half ("123" gives 12 3F). Date and time go
    // as binary bytes: 05-12 09:30 gives 05 0C 09 1E.
    struct {
        const char* line;
        std::vector<uint8_t> frame;
    } cases[] = {
        {"key 1", {0xFF, 0x02, 0xE0, 0x7D}},
        {"key #", {0xFF, 0x02, 0xE0, 0xEB}},
        {"key miss_call", {0xFF, 0x02, 0xE0, 0xF3}},
        {"handset up", {0xFF, 0x01, 0xE7}},
        {"handsfree off", {0xFF, 0x01, 0xE4}},
        {"parallel down", {0xFF, 0x01, 0xEA}},
        {"ring", {0xFF, 0x01, 0xE5}},
        {"dtmf *", {0xFF, 0x02, 0xD8, 0x0A}},
        {"call 88123456 05-12 09:30",
         {0xFF, 0x0B, 0xD1, 0x00, 0x08, 0x05, 0x0C, 0x09, 0x1E, 0x88, 0x12, 0x34, 0x56}},
        {"call 123 12-31 23:59", {0xFF, 0x09, 0xD1, 0x00, 0x03, 12, 31, 23, 59, 0x12, 0x3F}},
        {"call O", {0xFF, 0x03, 0xD1, 0xEE, 0x4F}},
        {"record missed 5 01-02 03:04", {0xFF, 0x08, 0xD4, 0x00, 0x01, 1, 2, 3, 4, 0x5F}},
        {"uploaddone", {0xFF, 0x01, 0xD7}},
        {"volume 7", {0xFF, 0x02, 0x5C, 0x07}},
        {"report-state 0x06", {0xFF, 0x02, 0xAB, 0x06}},
        {"report-version 134", {0xFF, 0x02, 0x81, 0x86}},
        {"hwtype 0x83", {0xFF, 0x02, 0x85, 0x83}},
        {"frame ED", {0xFF, 0x01, 0xED}},
        {"frame 83 12 34 5F", {0xFF, 0x04, 0x83, 0x12, 0x34, 0x5F}},
    };
    // Each line is read back at once and must produce exactly one frame, so frames of different
    // lines cannot mix.
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.line), "ok");
        auto got = received();
        ASSERT_EQ(got.size(), 1u) << c.line;
        EXPECT_EQ(got[0], c.frame) << c.line;
    }
}

TEST_F(Control, BadLinesGetAClearErrorAndChangeNothing)
{
    const char* bad[] = {
        "key 1",     // nothing plugged yet
        "plug",      // no chip
        "plug z80",  // unknown chip
        "plug sss1629 version=300",
        "plug sss1629 colour=red",
        "plug tl8258 vid=xyz",
        "plug sss1629 sound=maybe",
    };
    // rfind(prefix, 0) == 0 means the reply begins with "error: ". The empty phone list afterwards
    // shows that no refused plug left a phone behind.
    for (const char* line : bad)
        EXPECT_EQ(run(line, -1).rfind("error: ", 0), 0u) << line;
    EXPECT_TRUE(vtel::phones().empty());

    run("plug tl8258");
    dev_ = hid_open_path("/dev/vtel/hidraw1");
    ASSERT_NE(dev_, nullptr);
    const char* bad_after[] = {"key NOPE",         "frame 5C FF", "frame GG",        "volume 255",
                               "handset sideways", "call 12x4",   "record lost 123", "expect 6A 10",
                               "phone 9",          "dance"};
    for (const char* line : bad_after)
        EXPECT_EQ(run(line, -1).rfind("error: ", 0), 0u) << line;
    // The whole key line is refused for its last key, and the read below shows that even keys 1
    // and 2 sent nothing.
    EXPECT_EQ(run("key 1 2 NOPE", -1), "error: unknown key 'NOPE'");
    unsigned char r[16];
    EXPECT_EQ(hid_read_timeout(dev_, r, sizeof r, 0), 0) << "no refused line sent anything";
    // Blank lines and comment lines succeed without doing anything.
    EXPECT_EQ(run("   "), "ok");
    EXPECT_EQ(run("# just a comment"), "ok");
}

TEST_F(Control, SelectsUnplugsAndLists)
{
    run("plug sss1629 sound=yes");  // a whole telephone; in-process only its HID side
    // openable=no keeps phone 2 plugged while its device path cannot be opened.
    run("plug ht82r83x version=none openable=no");
    EXPECT_EQ(hid_open_path("/dev/vtel/hidraw2"), nullptr);
    run("phone 1");
    run("unplug");
    EXPECT_FALSE(vtel::find(1).plugged());
    EXPECT_TRUE(vtel::find(2).plugged());
    // "phone 1" selected the first phone and "unplug" acted on it, so key lines now fail until
    // "replug 1".
    EXPECT_EQ(run("key 1", -1).rfind("error", 0), 0u) << "the selected telephone is unplugged";
    run("replug 1");
    EXPECT_TRUE(vtel::find(1).plugged());
    // Each list entry gives number, chip, vendor:product id, path and state.
    std::string list = run("list");
    EXPECT_NE(list.find("1 sss1629 0C76:1685 /dev/vtel/hidraw1 plugged"), std::string::npos)
        << list;
    EXPECT_NE(list.find("2 ht82r83x 04D9:2832 /dev/vtel/hidraw2 plugged"), std::string::npos)
        << list;
}

TEST_F(Control, ExpectWaitsForTheHostsCommand)
{
    run("plug ht82r83x");
    dev_ = hid_open_path("/dev/vtel/hidraw1");
    ASSERT_NE(dev_, nullptr);
    // An ht82r83x output report: id 3, a count of 3 meaningful bytes, the frame FF 01 6A, then FF
    // filler.
    const unsigned char online[8] = {0x03, 0x03, 0xFF, 0x01, 0x6A, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(hid_write(dev_, online, sizeof online), 8);
    // The frame is already written, so expect returns it without waiting out its limit. "frames"
    // lists the same host frame.
    EXPECT_EQ(run("expect 6A 1000"), "ok FF 01 6A");
    EXPECT_EQ(run("frames"), "ok FF 01 6A");
}

// What a test in another process (the test machine) reads back: the written
// reports with their times and validity, and when input reports left.
TEST_F(Control, WrittenSentAndClearReportTheTraffic)
{
    run("plug ht82r83x");
    dev_ = hid_open_path("/dev/vtel/hidraw1");
    ASSERT_NE(dev_, nullptr);
    const unsigned char online[8] = {0x03, 0x03, 0xFF, 0x01, 0x6A, 0xFF, 0xFF, 0xFF};
    const unsigned char wrong[8] = {0x05, 0x03, 0xFF, 0x01, 0x6A, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(hid_write(dev_, online, sizeof online), 8);
    // A report with the wrong id 05 is refused with -1 yet still listed. Entries are separated by
    // ", ", and an invalid entry is marked with "!" after its time.
    ASSERT_EQ(hid_write(dev_, wrong, sizeof wrong), -1);
    std::string w = run("written");
    long long t1 = 0, t2 = 0;
    char hex1[64] = {}, hex2[64] = {};
    ASSERT_EQ(
        std::sscanf(w.c_str(), "ok %lld %63[0-9A-F ], %lld ! %63[0-9A-F ]", &t1, hex1, &t2, hex2),
        4)
        << w;
    EXPECT_STREQ(hex1, "03 03 FF 01 6A FF FF FF");
    EXPECT_STREQ(hex2, "05 03 FF 01 6A FF FF FF");
    EXPECT_LE(t1, t2);

    // The two keys are sent after both written reports. "sent" must list at least two times, in
    // order, none earlier than the last write.
    run("key 1 2");
    std::string sent = run("sent");
    long long s1 = 0, s2 = 0;
    ASSERT_EQ(std::sscanf(sent.c_str(), "ok %lld %lld", &s1, &s2), 2) << sent;
    EXPECT_LE(t2, s1);
    EXPECT_LE(s1, s2);

    // After clear, written, sent and frames all answer a bare "ok".
    EXPECT_EQ(run("clear"), "ok");
    EXPECT_EQ(run("written"), "ok");
    EXPECT_EQ(run("sent"), "ok");
    EXPECT_EQ(run("frames"), "ok");
}

TEST_F(Control, ScriptRunsUntilTheFirstFailingLine)
{
    // mkstemp creates a unique file, which is closed and then refilled through the ofstream.
    char path[] = "/tmp/vtel-script-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path)
        << "# two telephones\nplug sss1629\nplug tl8258 pid=8001\nkey nosuchkey\nplug ht82r83x\n";
    // The script stops at "key nosuchkey", so the last plug never runs and two phones remain.
    // pid=8001 is read as hexadecimal 0x8001. A missing script also gives -1.
    EXPECT_EQ(vtel::run_script(path), -1);
    EXPECT_EQ(vtel::phones().size(), 2u);
    EXPECT_EQ(vtel::find(2).pid(), 0x8001);
    unlink(path);
    EXPECT_EQ(vtel::run_script("/nonexistent/script"), -1);
}

TEST_F(Control, SocketServesOneReplyLinePerCommand)
{
    // The socket path holds the process id, so parallel test runs do not collide.
    std::string path = "/tmp/vtel-ctl-" + std::to_string(getpid());
    ASSERT_EQ(vtel::serve_control(path), 0);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The first line ends in CR LF to show that it is accepted like a plain newline.
    const std::string lines = "plug tl8258\r\nkey 9\nbogus\n";
    ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    std::string replies;
    char c;
    // Reads byte by byte until three newlines, one reply per command. "\nok\nerror: " shows that
    // key 9 succeeded and bogus was refused.
    while (std::count(replies.begin(), replies.end(), '\n') < 3 && read(fd, &c, 1) == 1)
        replies.push_back(c);
    close(fd);
    vtel::stop_control();
    EXPECT_EQ(replies.substr(0, replies.find('\n')), "ok phone 1 /dev/vtel/hidraw1");
    EXPECT_NE(replies.find("\nok\nerror: "), std::string::npos) << replies;
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket file is removed";
}

}  // namespace

namespace {

// hidapi 0.14's descriptor call, which libvtel defines and the older header
// does not declare.
extern "C" int hid_get_report_descriptor(hid_device* dev, unsigned char* buf, size_t buf_size);

// Drains all queued reports without waiting. 0xEE is appended after each one so the expected rows
// can show where reports end.
std::vector<uint8_t> read_all(hid_device* dev)
{
    std::vector<uint8_t> out;
    unsigned char r[16];
    int n;
    while ((n = hid_read_timeout(dev, r, sizeof r, 0)) > 0) {
        out.insert(out.end(), r, r + n);
        out.push_back(0xEE);  // report boundary, for the comparison
    }
    return out;
}

TEST_F(Control, StandardTelephonyDevicesSpeakInUsages)
{
    struct row_t {
        const char* chip;
        std::vector<uint8_t> descriptor;
        const char* line;
        std::vector<uint8_t> reports;  // as read, 0xEE between reports
    };
    // Keys give a press report and then a release report with 00. The keypad's reports carry no
    // id, so byte 0 is 00 for keys and holds the hook state for "handset up".
    const std::vector<row_t> rows = {
        // The headset numbers its reports: 2 is the input.
        {"std-headset", vtel::headset_descriptor(), "handset up", {0x02, 0x01, 0xEE}},
        {"std-headset",
         vtel::headset_descriptor(),
         "key MUTE",
         {0x02, 0x02, 0xEE, 0x02, 0x00, 0xEE}},
        {"std-headset",
         vtel::headset_descriptor(),
         "key FLASH/R",
         {0x02, 0x04, 0xEE, 0x02, 0x00, 0xEE}},
        {"std-headset", vtel::headset_descriptor(), "key 5", {}},  // no keypad
        // The keypad telephone numbers none: key slots in byte 1, from 1.
        {"std-keypad",
         vtel::keypad_phone_descriptor(),
         "key 0 #",
         {0x00, 0x01, 0xEE, 0x00, 0x00, 0xEE, 0x00, 0x0C, 0xEE, 0x00, 0x00, 0xEE}},
        {"std-keypad", vtel::keypad_phone_descriptor(), "handset up", {0x01, 0x00, 0xEE}},
    };
    // Each row plugs a fresh phone as number 1 and resets afterwards, so the next row again opens
    // hidraw1. dev_ is nulled so TearDown does not close it twice.
    for (const row_t& r : rows) {
        SCOPED_TRACE(std::string(r.chip) + ": " + r.line);
        run(std::string("plug ") + r.chip);
        dev_ = hid_open_path("/dev/vtel/hidraw1");
        ASSERT_NE(dev_, nullptr);
        unsigned char d[4096];
        // The descriptor read through hidapi must equal the one vtel itself exposes for that
        // device type.
        const int n = hid_get_report_descriptor(dev_, d, sizeof d);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::vector<uint8_t>(d, d + n), r.descriptor);
        run(r.line);
        EXPECT_EQ(read_all(dev_), r.reports);
        hid_close(dev_);
        dev_ = nullptr;
        vtel::reset();
    }
}

TEST_F(Control, StandardTelephonyOutputsBecomeOneFramePerControl)
{
    vtel::CPhone ph = vtel::plug(vtel::te_chip::std_headset);
    dev_ = hid_open_path(ph.path().c_str());
    ASSERT_NE(dev_, nullptr);
    // Report 3 is a bitmap of indicators: 0x05 turns two on and gives two frames. Report 4 drives
    // the ringer and gives 9E 01. 0x04 changes only Off-Hook, so only 17 00 follows. The refused
    // input-id write adds no frame.
    const unsigned char leds[] = {0x03, 0x05};  // Off-Hook and Ring on
    EXPECT_EQ(hid_write(dev_, leds, sizeof leds), 2);
    const unsigned char ringer[] = {0x04, 0x01};
    EXPECT_EQ(hid_write(dev_, ringer, sizeof ringer), 2);
    const unsigned char off[] = {0x03, 0x04};  // Off-Hook off, Ring stays
    EXPECT_EQ(hid_write(dev_, off, sizeof off), 2);
    const unsigned char bad[] = {0x02, 0x01};  // the input report's id
    EXPECT_EQ(hid_write(dev_, bad, sizeof bad), -1);
    std::vector<std::vector<uint8_t>> frames;
    for (const vtel::frame_t& f : ph.frames())
        frames.push_back(f.bytes());
    EXPECT_EQ(frames, (std::vector<std::vector<uint8_t>>{{0xFF, 0x02, 0x17, 0x01},
                                                         {0xFF, 0x02, 0x18, 0x01},
                                                         {0xFF, 0x02, 0x9E, 0x01},
                                                         {0xFF, 0x02, 0x17, 0x00}}));
}

}  // namespace
