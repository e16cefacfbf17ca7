// Command splitting, recognition, field extraction, the device list text and
// the amixer arguments.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "command_json.h"
#include "server.h"
#include "snd_card.h"
#include "snd_device_name.h"

namespace {

// Hands text to reader_feed with a callback that appends each finished command to out. The reader
// r keeps its state between calls, so a command that is still open stays in r and completes on a
// later call.
std::vector<std::string> feed(telsnd::reader_t& r, const std::string& text)
{
    std::vector<std::string> out;
    telsnd::reader_feed(
        &r, text.data(), text.size(),
        [](void* user, const char* cmd) {
            // Building a std::string from a const char* stops at the first zero byte, so commands
            // are compared as C strings.
            static_cast<std::vector<std::string>*>(user)->push_back(cmd);
        },
        &out);
    return out;
}

using Cmds = std::vector<std::string>;

}  // namespace

// Each "}" ends a command and is not part of it. Text after the last "}" waits in the reader:
// "{\"c\"" is held, ":3" is added to it, and the next "}" delivers "{\"c\":3".
TEST(CommandSplitting, CutsAtEveryBraceAndKeepsTheRest)
{
    telsnd::reader_t r{};
    EXPECT_EQ(feed(r, "{\"a\":1}{\"b\":2}{\"c\""), (Cmds{"{\"a\":1", "{\"b\":2"}));
    EXPECT_EQ(feed(r, ":3"), Cmds{});
    EXPECT_EQ(feed(r, "}"), Cmds{"{\"c\":3"});
    // Two closing braces with nothing between them give two empty commands, not none.
    EXPECT_EQ(feed(r, "}}"), (Cmds{"", ""}));
}

// Two limits apply. A command longer than 255 characters is dropped when its "}" arrives. Text
// that passes 1023 characters without a "}" is discarded until the next "}".
TEST(CommandSplitting, DropsOverlongTextAndRecovers)
{
    telsnd::reader_t r{};
    // 255 characters is a command, 256 is not.
    EXPECT_EQ(feed(r, std::string(255, 'a') + "}").size(), 1u);
    // 256 'a's then "}" is one character too many: it is dropped along with its brace, and the
    // "x}" that follows still comes through as "x".
    EXPECT_EQ(feed(r, std::string(256, 'a') + "}x}"), Cmds{"x"});
    // Past 1023 characters without "}": dropped up to the next "}", however
    // many reads that takes.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(feed(r, std::string(200, 'b')), Cmds{});
    // Eight reads of 200 'b's give 1600 characters with no brace, so all of them, plus this "bbb",
    // end at the first "}" with no command. Only "ok" is delivered.
    EXPECT_EQ(feed(r, "bbb}ok}"), Cmds{"ok"});
    // Exactly 1023 characters still waits for its "}" (and is then too long).
    EXPECT_EQ(feed(r, std::string(1023, 'c')), Cmds{});
    EXPECT_EQ(feed(r, "}next}"), Cmds{"next"});
}

// JSON strings are followed: a "}" inside one ends nothing, an escaped quote
// does not close it. A zero byte spoils the command it is in, and only that.
TEST(CommandSplitting, FollowsStringsAndZeroBytesStayInTheirCommand)
{
    // Each case pairs the raw bytes sent with the commands expected. Lengths are given explicitly
    // where the text holds zero bytes, so std::string keeps them.
    const struct {
        std::string text;
        Cmds commands;
    } cases[] = {
        {R"({"cmd":"playwave","filename":"a}b.wav","device":"vphone"})",
         {R"({"cmd":"playwave","filename":"a}b.wav","device":"vphone")"}},
        {R"({"f":"a\"}b"}{"c":1})", {R"({"f":"a\"}b")", R"({"c":1)"}},
        {R"({"f":"a\\"}{"c":"{"})", {R"({"f":"a\\")", R"({"c":"{")"}},
        {R"({"f":"\u007d"}x"y}"}z})", {R"({"f":"\u007d")", R"(x"y}")", "z"}},
        // outside strings: every "}" as before, nested or not
        {R"({"a":{"b":1}}})", {R"({"a":{"b":1)", "", ""}},
        {std::string("{\"cmd\":\"exitplay\"\0x}{\"cmd\":\"status\"}", 36), {R"({"cmd":"status")"}},
        {std::string("{\"f\":\"a\0\"}{\"c\":1}", 17), {R"({"c":1)"}},
        // between commands (C strings sent with their terminator)
        {std::string("{\"a\":1}\0\n\0{\"b\":2}\0", 18), {R"({"a":1)", "\n{\"b\":2"}},
    };
    // Each case runs twice on fresh readers: whole, and one byte per call. Both runs must agree,
    // so whether the reader is inside a string or just after a backslash has to carry over from
    // one read to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        telsnd::reader_t whole{};
        EXPECT_EQ(feed(whole, c.text), c.commands);
        // The same, a byte at a time.
        telsnd::reader_t bytes{};
        Cmds got;
        for (char ch : c.text)
            for (auto& cmd : feed(bytes, std::string(1, ch)))
                got.push_back(cmd);
        EXPECT_EQ(got, c.commands);
    }
    // An overlong text ends at its next "}", quotes or not: a stray quote
    // costs that text and no more.
    telsnd::reader_t r{};
    // The opening quote would normally start a string. But 1100 'q's pass the 1023 limit, so the
    // text is cut at the next "}" regardless, and the status command after it is intact.
    EXPECT_EQ(feed(r, "\"" + std::string(1100, 'q') + "}" + R"({"cmd":"status"})"),
              Cmds{R"({"cmd":"status")"});
}

// find_command matches the exact text "cmd":"name" followed by its closing quote. A blank after
// the colon, or "exitplay2", gives SND_CMD_NONE. With two cmd members, playwave wins although
// exitrecord comes first in the text, so kinds are tried in a fixed order rather than by position.
TEST(CommandRecognition, FirstMatchInFixedOrder)
{
    const struct {
        const char* text;
        telsnd::cmd_kind_t kind;
    } cases[] = {
        {R"({"cmd":"get_snd_play")", telsnd::SND_CMD_GET_PLAY},
        {R"({"cmd":"get_snd_record")", telsnd::SND_CMD_GET_RECORD},
        {R"({"cmd":"get_snd_all")", telsnd::SND_CMD_GET_ALL},
        {R"({"x":"1","cmd":"playwave")", telsnd::SND_CMD_PLAYWAVE},
        {R"({"cmd":"setvolume")", telsnd::SND_CMD_SETVOLUME},
        {R"({"cmd":"exitplay")", telsnd::SND_CMD_EXITPLAY},
        {R"({"cmd":"pausewave")", telsnd::SND_CMD_PAUSEWAVE},
        {R"({"cmd":"resumewave")", telsnd::SND_CMD_RESUMEWAVE},
        {R"({"cmd":"recordwave")", telsnd::SND_CMD_RECORDWAVE},
        {R"({"cmd":"exitrecord")", telsnd::SND_CMD_EXITRECORD},
        {R"({"cmd": "exitplay")", telsnd::SND_CMD_NONE},
        {R"({"cmd":"exitplay2")", telsnd::SND_CMD_NONE},
        {R"({"cmd":"exitrecord","cmd":"playwave")", telsnd::SND_CMD_PLAYWAVE},
        {"", telsnd::SND_CMD_NONE},
    };
    for (const auto& k : cases)
        EXPECT_EQ(telsnd::find_command(k.text), k.kind) << k.text;
}

// Each field value is copied up to its next quote. A missing device gives an empty string, and a
// filename with no closing quote gives an empty filename with result 0. Any value too long for its
// buffer gives -1.
TEST(CommandFields, ExtractsUpToTheNextQuoteWithinLimits)
{
    // 256 bytes hold a filename of at most 255 characters plus its terminator, which matches the
    // max_file and long_file cases below.
    char file[256], dev[64];
    int repeat = -1;
    ASSERT_EQ(
        get_cmdinfo_from_json(
            R"({"cmd":"playwave","device":"plughw:1,0","filename":"/a b.wav","playback":"norepeat")",
            file, dev, &repeat),
        0);
    EXPECT_STREQ(file, "/a b.wav");
    EXPECT_STREQ(dev, "plughw:1,0");
    EXPECT_EQ(repeat, 1);  // "norepeat" contains "repeat"
    ASSERT_EQ(get_cmdinfo_from_json(R"({"filename":"x","playback":"once")", file, dev, &repeat), 0);
    EXPECT_STREQ(dev, "");
    EXPECT_EQ(repeat, 0);
    // The value has no closing quote, so file is emptied rather than left holding the previous
    // "x".
    ASSERT_EQ(get_cmdinfo_from_json(R"({"filename":"unterminated)", file, dev, &repeat), 0);
    EXPECT_STREQ(file, "");

    // 256 'f's need 257 bytes, one more than file has. 64 'd's overflow dev[64] the same way. A
    // 24-character playback value is also refused.
    const std::string long_file = R"({"filename":")" + std::string(256, 'f') + "\"";
    const std::string max_file = R"({"filename":")" + std::string(255, 'f') + "\"";
    const std::string long_dev = R"({"filename":"x","device":")" + std::string(64, 'd') + "\"";
    const std::string long_playback = R"({"playback":")" + std::string(24, 'p') + "\"";
    EXPECT_EQ(get_cmdinfo_from_json(long_file.c_str(), file, dev, &repeat), -1);
    EXPECT_EQ(get_cmdinfo_from_json(max_file.c_str(), file, dev, &repeat), 0);
    EXPECT_EQ(strlen(file), 255u);
    EXPECT_EQ(get_cmdinfo_from_json(long_dev.c_str(), file, dev, &repeat), -1);
    EXPECT_EQ(get_cmdinfo_from_json(long_playback.c_str(), file, dev, &repeat), -1);
}

// A missing value defaults to 60. Non-numeric text gives 0. " -7x" gives -7, so a leading blank is
// skipped and trailing text ignored. Twenty nines saturate at INT_MAX, yet a 24-character value
// gives -1, as does a 24-character device that cannot fit dev[24] with its terminator.
TEST(CommandFields, VolumeDefaultsAndNumbers)
{
    const struct {
        const char* text;
        int rc, value, spk;
    } cases[] = {
        {R"("device":"hw:1")", 0, 60, 0},
        {R"("value":"abc","spk":"1")", 0, 0, 1},
        {R"("value":" -7x","spk":"2")", 0, -7, 2},
        {R"("value":"99999999999999999999")", 0, INT_MAX, 0},
        {R"("value":"123456789012345678901234")", -1, 0, 0},
        {R"("device":"hw:123456789012345678901")", -1, 0, 0},
    };
    // value and spk are compared only when the call succeeds, since nothing is promised about them
    // on -1.
    for (const auto& k : cases) {
        // 24 bytes is the size the last case overruns: "hw:" plus 21 digits is 24 characters.
        char dev[24];
        int value = 0, spk = 0;
        ASSERT_EQ(get_volume_fields(k.text, dev, &value, &spk), k.rc) << k.text;
        if (k.rc == 0) {
            EXPECT_EQ(value, k.value) << k.text;
            EXPECT_EQ(spk, k.spk) << k.text;
        }
    }
}

// device_list_begin's last argument picks the key: 0 gives "recordlist", 1 gives "playlist". Each
// item's name is the card name, ":", then the PCM name, and its device is plughw:card,device.
TEST(DeviceList, EmptyFullAndCutLists)
{
    char buf[2048];
    telsnd::device_list_t l;
    telsnd::device_list_begin(&l, buf, sizeof buf, 0);
    telsnd::device_list_end(&l);
    EXPECT_STREQ(buf, R"({"recordlist":[]})");

    // Quotes and backslashes in either name are escaped in the output, as the second item shows.
    telsnd::device_list_begin(&l, buf, sizeof buf, 1);
    telsnd::device_list_add(&l, "USB Phone", "USB Audio", 1, 0);
    telsnd::device_list_add(&l, "Say \"hi\"", "a\\b", 2, 3);
    telsnd::device_list_end(&l);
    EXPECT_STREQ(buf, R"({"playlist":[{"name":"USB Phone:USB Audio","device":"plughw:1,0"},)"
                      R"({"name":"Say \"hi\":a\\b","device":"plughw:2,3"}]})");

    // Twenty devices: fifteen listed, twenty counted.
    telsnd::device_list_begin(&l, buf, sizeof buf, 1);
    for (int i = 0; i < 20; ++i)
        telsnd::device_list_add(&l, "C", "P", i, 0);
    telsnd::device_list_end(&l);
    // count keeps counting all twenty devices, while the text stops at fifteen items (cards 0 to
    // 14).
    EXPECT_EQ(l.count, 20);
    const std::string text = buf;
    EXPECT_NE(text.find("plughw:14,0"), std::string::npos);
    EXPECT_EQ(text.find("plughw:15,0"), std::string::npos);

    // Long names in a small buffer: whole items only, and always closed.
    for (size_t size : {32u, 100u, 300u, 1007u}) {
        // Filled with 0x7f so the buffer holds no zero byte except one written by the list
        // functions. The checks below then show that the output is terminated within size bytes.
        std::vector<char> small(size, '\x7f');
        telsnd::device_list_begin(&l, small.data(), size, 1);
        for (int i = 0; i < 15; ++i)
            telsnd::device_list_add(&l, std::string(100, 'n').c_str(), "pcm", 0, i);
        telsnd::device_list_end(&l);
        const std::string s = small.data();
        EXPECT_LT(s.size(), size);
        EXPECT_EQ(s.rfind(R"({"playlist":[)", 0), 0u);
        EXPECT_EQ(s.substr(s.size() - 2), "]}");
        // 15 is the length of {"playlist":[]}. Any longer result must end with an item's "}"
        // before "]}", so items are never cut partway. At 32 bytes no 100-character name fits, and
        // the list stays empty.
        EXPECT_TRUE(s.size() == 15 || s[s.size() - 3] == '}') << s;
    }
}

// snd_device_list returns 0 with an empty playlist. For get_snd_all, ParseSocketData returns 1,
// and its reply holds the record list before the play list inside a data array.
TEST(DeviceList, NoCardsGivesEmptyLists)
{
    char buf[64];
    EXPECT_EQ(snd_device_list(1, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, R"({"playlist":[]})");
    char reply[SND_REPLY_SIZE] = {};
    // The reply buffer is zeroed, and this text is the command as the reader delivers it, without
    // its final "}".
    ASSERT_EQ(ParseSocketData(R"({"cmd":"get_snd_all")", reply), 1);
    EXPECT_STREQ(reply, R"({"cmd":"get_snd_all","data":[{"recordlist":[]},{"playlist":[]}]})");
}

// For an "hw:N" device the arguments name card N and control numid=4 for spk 1, or numid=6 for spk
// 0 and 2. A plughw device sets Master instead. The volume is passed as given with a "%" sign. The
// raw levels are the values mixer_raw_level must return, e.g. 50 with spk 1 gives 716 and 150
// gives 1512.
TEST(Volume, AmixerArgumentsAndRawLevels)
{
    const struct {
        const char* device;
        int volume, spk;
        const char* args;
        int raw;
    } cases[] = {
        {"hw:1", 50, 1, "amixer -c 1 cset numid=4 50%", 716},
        {"plughw:1,0", 50, 1, "amixer set Master 50%", 716},
        {"hw:1", 100, 0, "amixer -c 1 cset numid=6 100%", 496},
        {"hw:1", 100, 2, "amixer -c 1 cset numid=6 100%", 1008},
        {"hw:1", 150, 1, "amixer -c 1 cset numid=4 150%", 1512},
        {"hw:1", 0, 1, "amixer -c 1 cset numid=4 0%", 0},
        {"hw:1;rm -rf ~", 5, 0, "amixer -c 1;rm -rf ~ cset numid=6 5%", 24},
        {"hw:1", -2147483647 - 1, 2, "amixer -c 1 cset numid=6 -2147483648%", INT_MIN},
    };
    // Every case must build an argument list; only the two calls after the loop are expected to
    // fail.
    for (const auto& k : cases) {
        telsnd::mixer_cmd_t cmd;
        ASSERT_TRUE(telsnd::mixer_command(k.device, k.volume, k.spk, &cmd)) << k.device;
        std::string line;
        // argv ends with a null pointer. Joining the entries with single blanks gives one
        // comparable line.
        for (int i = 0; cmd.argv[i]; ++i)
            line += (i ? " " : "") + std::string(cmd.argv[i]);
        EXPECT_EQ(line, k.args);
        EXPECT_EQ(telsnd::mixer_raw_level(k.volume, k.spk), k.raw) << k.args;
    }
    telsnd::mixer_cmd_t cmd;
    // Neither "default" nor an "hw:" with no card number yields a card for amixer, so
    // mixer_command returns false.
    EXPECT_FALSE(telsnd::mixer_command("default", 5, 1, &cmd));
    EXPECT_FALSE(telsnd::mixer_command("hw:", 5, 1, &cmd));
}

// Standard JSON commands become the compact text the recognition reads; the
// compact form itself is left alone, whatever it holds.
TEST(CommandJson, StandardFormsBecomeCompactAndCompactStaysAsItIs)
{
    // result 0 means the text is used as it stands. 1 means out holds the compact form, with cmd
    // first, then the other string-valued members by name, and numbers turned into strings. -1
    // means the command is refused.
    const struct {
        const char* text;  // as the reader hands it over: without the final "}"
        int result;
        const char* compact;
    } cases[] = {
        // compact (no blank between tokens, no escape, string values), or not
        // JSON: read as before
        {R"({"cmd":"playwave","filename":"a.wav")", 0, ""},
        {"\n{\"cmd\":\"exitplay\"", 0, ""},
        {R"({"cmd": "get_snd_play", "x")", 0, ""},
        {R"({"cmd": "get_snd_play", "cmd": "exitplay")", 0, ""},  // duplicate member
        {R"(garbage "cmd": "exitplay")", 0, ""},
        // blanks, order, escapes, numbers
        {R"({"cmd": "get_snd_play")", 1, R"({"cmd":"get_snd_play")"},
        {R"( { "device" : "vphone" ,
              "filename": "/tmp/a b.wav", "cmd": "playwave", "playback": "repeat" )",
         1, R"({"cmd":"playwave","device":"vphone","filename":"/tmp/a b.wav","playback":"repeat")"},
        {R"({"cmd": "playwave", "filename": "/tmp/caf\u00e9\/x.wav")", 1,
         "{\"cmd\":\"playwave\",\"filename\":\"/tmp/caf\xC3\xA9/x.wav\""},
        {R"({"cmd":"setvolume","device":"hw:1","value":50,"spk":1)", 1,
         R"({"cmd":"setvolume","device":"hw:1","spk":"1","value":"50")"},
        {R"({"cmd": "exitplay", "extra": {"a": [1, 2]})", 1, R"({"cmd":"exitplay")"},
        {R"({"cmd":"status","tab":"\t")", 1, "{\"cmd\":\"status\",\"tab\":\"\t\""},
        // not carried out
        {R"({"cmd": 5)", -1, ""},
        {R"({"cmd": "playwave", "filename": "a\"b.wav")", -1, ""},
        {R"({"cmd": "playwave", "filename": "a\u0000b.wav")", -1, ""},
        // numbers: the whole part of those an int holds, nothing of the others
        {R"({"cmd":"setvolume","value":-2147483648,"spk":2147483647)", 1,
         R"({"cmd":"setvolume","spk":"2147483647","value":"-2147483648")"},
        {R"({"cmd":"setvolume","value":42.9,"spk":-0.5)", 1,
         R"({"cmd":"setvolume","spk":"0","value":"42")"},
        {R"({"cmd":"setvolume","value":9223372036854775808)", -1, ""},
        {R"({"cmd":"setvolume","value":18446744073709551615)", -1, ""},
        {R"({"cmd":"setvolume","value":1e20)", -1, ""},
        {R"({"cmd":"setvolume","value":-1e300)", -1, ""},
        {R"({"cmd":"setvolume","value":2147483648)", -1, ""},
        {R"({"cmd":"setvolume","spk":-2147483649)", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // out starts as "untouched" and is checked only when the result is 1, so nothing is
        // required of it after 0 or -1.
        char out[SND_CMD_SIZE] = "untouched";
        EXPECT_EQ(telsnd::command_to_compact(c.text, out, sizeof out), c.result);
        if (c.result == 1) {
            EXPECT_STREQ(out, c.compact);
        }
    }
    // The compact result must fit a command buffer.
    const std::string name(300, 'n');
    // A 300-character filename makes the compact text too long for SND_CMD_SIZE, so the conversion
    // refuses it instead of truncating.
    char out[SND_CMD_SIZE];
    EXPECT_EQ(
        telsnd::command_to_compact(
            ("{\"cmd\": \"playwave\", \"filename\": \"" + name + "\"").c_str(), out, sizeof out),
        -1);
}

// parse_port accepts only whole decimal numbers from 1 to 65535. Zero, larger values, a sign,
// trailing text, an empty string and a null pointer all give -1.
TEST(CommandJson, PortArgumentRange)
{
    const struct {
        const char* arg;
        int port;
    } cases[] = {{"1", 1},      {"4464", 4464}, {"65535", 65535}, {"0", -1},  {"65536", -1},
                 {"70000", -1}, {"-1", -1},     {"", -1},         {"9x", -1}, {nullptr, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(telsnd::parse_port(c.arg), c.port) << (c.arg ? c.arg : "(null)");
}

// Accepted are plain names of letters, digits, '-' and '_', and prefixed names whose arguments are
// numbers or KEY=value pairs joined by commas. Blanks, quotes, slashes, pipes, braces and dots are
// refused. An argument that is itself a PCM name, as in plug:vphone, is refused too. Only the
// pipewire and pulse forms let node names hold dots, colons and dashes.
TEST(DeviceName, OnlyNamesWithCardDeviceOrNodeArguments)
{
    const struct {
        const char* device;
        bool ok;
    } cases[] = {
        {"default", true},
        {"vphone", true},
        {"my-phone_2", true},
        {"plughw:1,0", true},
        {"plughw:CARD=Phone,DEV=0", true},
        {"hw:0", true},
        {"sysdefault:CARD=Phone", true},
        {"dmix:CARD=1,DEV=0,RATE=8000", true},
        {"front:1", true},
        {"", false},
        {"hw:", false},
        {":0", false},
        {"hw:0 ", false},
        {" hw:0", false},
        {"hw:0,0:1", false},
        {"hw:0/1", false},
        {"hw:'0'", false},
        {"hw:\"0\"", false},
        {"hw:0|id", false},
        {"hw:CARD=a.b", false},
        {"plug:vphone", false},  // a PCM name as argument
        {"file:out", false},
        {"tee:vphone,out", false},
        {"shm:sock,vphone", false},
        {"vphone:1", false},
        {"pcm.vphone", false},
        {"{type null", false},
        {"plug:{slave.pcm vphone", false},
        {"null\tx", false},
        // The sound servers' definitions take node names as arguments.
        {"pipewire:NODE=alsa_output.usb-vtel_HT82R83X_USB_Phone_VTEL2-00.analog-stereo", true},
        {"pipewire:CAPTURE_NODE=alsa_input.usb-x-00.mono-fallback,PLAYBACK_NODE=a.b", true},
        {"pipewire:NODE=bluez_output.00:11:22:33:44:55.1", true},
        {"pulse:DEVICE=alsa_input.pci-0000_00_1f.3.analog-stereo", true},
        {"pipewire:", false},
        {"pipewire:NODE=a b", false},
        {"pipewire:NODE='a'", false},
        {"pipewire:NODE=\"a\"", false},
        {"pipewire:NODE=a|id", false},
        {"pipewire:NODE=/tmp/x", false},
        {"pipewire:NODE={type", false},
        {"pipewire:NODE=a}", false},
        {"pipewire:NODE=a\nb", false},
        // Only the sound servers' names get the wider characters.
        {"plughw:CARD=Phone.1", false},
        {"hw:0-1", false},
        {"file:out.raw", false},
        {"tee:a.b,c-d", false},
        {"shm:x.sock,pipewire", false},
    };
    // The name is printed in quotes so leading and trailing blanks show in a failure message.
    for (const auto& k : cases)
        EXPECT_EQ(telsnd::pcm_name_well_formed(k.device), k.ok) << '"' << k.device << '"';
}
