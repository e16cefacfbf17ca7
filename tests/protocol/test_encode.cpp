// Encoding named commands into frames.
#include <gtest/gtest.h>

#include <cstring>

#include "helpers.h"

namespace {

// Tests CProtocol::encode, which finds a command by its name in either language and writes a
// frame: 0xFF, a length byte, the opcode, then bytes built from the parameter text. The table
// gives each name and text with its return value and written bytes in hex. The output buffer is
// pre-filled with 0xAA, so out[1] shows whether a failing call wrote past the start byte. Positive
// results are frame sizes, and 0 means only the start byte was written. -5 means an unknown name,
// -6 a missing or unusable parameter, and -2 a buffer or frame that is too small. Other tests
// cover name lookup, size limits, check_param and the year taken from the system clock.
struct encode_case {
    const char* title;
    const char* name;
    const char* param;  // null: no parameter text
    int result;
    std::string frame;  // bytes written from out[0], as hex; checked when result > 0
};

// Lets gtest print a case by its title.
void PrintTo(const encode_case& c, std::ostream* os)
{
    *os << c.title;
}

class EncodeTable : public ::testing::TestWithParam<encode_case> {};

// Flash time keeps the low byte of the number read, so 300 gives 0x2C, while 0, 255, 512, -1 and
// an empty text give 0xFE. DTMF sends a fixed 0x64, then one byte per digit, with * # p/P B C as
// 0A to 0E, and stops at the first other character. Hex texts pack two digits per byte and end
// with an F nibble: 123 gives 12 3F and 1234 gives 12 34 F0, and f ends the digits. Memory numbers
// pack the same way, with * # p b c as A to E.
std::vector<encode_case> cases()
{
    // clang-format off
    return {
        {"none", "USB在线", "anything", 3, "FF 01 6A"},
        {"none, null text", "USB在线", nullptr, 3, "FF 01 6A"},
        {"hands-free command opcode", "免提摘机", nullptr, 3, "FF 01 61"},
        {"state query command opcode", "电话状态查询", nullptr, 3, "FF 01 21"},
        {"read version", "读取版本信息", "", 3, "FF 01 01"},
        {"flash time 0", "写FLASH时间", "0", 4, "FF 02 24 FE"},
        {"flash time 255", "写FLASH时间", "255", 4, "FF 02 24 FE"},
        {"flash time empty", "写FLASH时间", "", 4, "FF 02 24 FE"},
        {"flash time 10", "写FLASH时间", "10", 4, "FF 02 24 0A"},
        {"flash time 300", "写FLASH时间", "300", 4, "FF 02 24 2C"},
        {"flash time 512", "写FLASH时间", "512", 4, "FF 02 24 FE"},
        {"flash time blanks and sign", "写FLASH时间", "  +12abc", 4, "FF 02 24 0C"},
        {"flash time negative", "写FLASH时间", "-1", 4, "FF 02 24 FE"},
        {"flash time null", "写FLASH时间", nullptr, -6, ""},
        {"attached 255", "电话机插入 ", "255", 4, "FF 02 F1 FF"},
        {"attached 0 is not fixed up", "电话机插入 ", "0", 4, "FF 02 F1 00"},
        {"attached without the space", "电话机插入", "255", -5, ""},
        {"attached in English", "Phone attached", "3", 4, "FF 02 F1 03"},
        {"English name accepted", "VOIP_Start", nullptr, 3, "FF 01 6D"},
        {"Chinese name of the same", "VOIP_开始", nullptr, 3, "FF 01 6D"},
        {"English heartbeat", "USB Beatheart", nullptr, 0, ""},
        {"heartbeat", "USB心跳", "x", 0, ""},
        {"last command row", "KDXVOIP模式关", nullptr, 3, "FF 01 1A"},
        {"unknown", "no such command", "1", -5, ""},
        {"case differs", "usb beatheart", nullptr, -5, ""},
        {"event-only name", "手柄摘机", nullptr, -5, ""},
        {"transfer 78", "转接", "78", 4, "FF 02 65 0A"},
        {"transfer 100", "转接", "100", 4, "FF 02 65 0C"},
        {"transfer 1000", "转接", "1000", 4, "FF 02 65 80"},
        {"transfer -78", "转接", "-78", 4, "FF 02 65 F6"},
        {"transfer null", "转接", nullptr, -6, ""},
        {"dtmf", "DTMF发送", "12*#p", 9, "FF 07 11 64 01 02 0A 0B 0C"},
        {"dtmf upper P", "DTMF发送", "0P", 6, "FF 04 11 64 00 0C"},
        {"dtmf stops at a stranger", "DTMF发送", "12x4", 6, "FF 04 11 64 01 02"},
        {"dtmf B and C", "DTMF发送", "9BC", 7, "FF 05 11 64 09 0D 0E"},
        {"dtmf nothing valid", "DTMF发送", "x", 4, "FF 02 11 64"},
        // Control characters end the digits like any stranger.
        {"dtmf line feed ends", "DTMF发送", "12\n", 6, "FF 04 11 64 01 02"},
        {"dtmf CR LF ends", "DTMF发送", "12\r\n3", 6, "FF 04 11 64 01 02"},
        {"dtmf 0x03 ends", "DTMF发送", "1\x03" "2", 5, "FF 03 11 64 01"},
        {"dtmf 0x10 ends", "DTMF发送", "9\x10\x19", 5, "FF 03 11 64 09"},
        {"dtmf DEL ends", "DTMF发送", "5\x7F" "5", 5, "FF 03 11 64 05"},
        {"dtmf tab ends", "DTMF发送", "5\t5", 5, "FF 03 11 64 05"},
        {"dtmf control first", "DTMF发送", "\n12", 4, "FF 02 11 64"},
        {"dtmf upper letters still fold", "DTMF发送", "1PBC", 8, "FF 06 11 64 01 0C 0D 0E"},
        {"dtmf empty", "DTMF发送", "", -6, ""},
        {"dtmf null", "DTMF发送", nullptr, -6, ""},
        {"hex 123", "写厂家代码", "123", 5, "FF 03 15 12 3F"},
        {"hex 1234", "写厂家代码", "1234", 6, "FF 04 15 12 34 F0"},
        {"hex abcde", "写厂家代码", "abcde", 6, "FF 04 15 AB CD EF"},
        {"hex upper", "写序列号", "ABCDE0", 7, "FF 05 17 AB CD E0 F0"},
        {"hex 12x4", "写序列号", "12x4", 5, "FF 03 17 12 F0"},
        {"hex 12x", "写序列号", "12x", 5, "FF 03 17 12 F0"},
        {"hex 1x34", "写序列号", "1x34", 4, "FF 02 17 1F"},
        {"hex f ends", "初始化EEPROM", "12f34", 5, "FF 03 2C 12 F0"},
        {"hex no digit", "初始化设置", "x", 4, "FF 02 2F F0"},
        {"hex empty", "初始化设置", "", -6, ""},
        {"hex null", "写厂家代码", nullptr, -6, ""},
        {"hex line feed ends", "写厂家代码", "12\n", 5, "FF 03 15 12 F0"},
        {"hex control character ends", "写序列号", "1\x0A" "2", 4, "FF 02 17 1F"},
        {"hex DEL ends", "写序列号", "ab\x7F" "c", 5, "FF 03 17 AB F0"},
        {"memory number", "写MERMORY号码", "12*#", 6, "FF 04 25 12 AB F0"},
        {"memory number pbc", "写MERMORY号码", "pbc", 5, "FF 03 25 CD EF"},
        {"memory number upper PBC", "写MERMORY号码", "PBC", 4, "FF 02 25 F0"},
        {"memory number a stays", "写MERMORY号码", "a1", 5, "FF 03 25 A1 F0"},
        {"memory number null", "写MERMORY号码", nullptr, -6, ""},
        {"memory number line feed ends", "写MERMORY号码", "12\n", 5, "FF 03 25 12 F0"},
        {"memory number control characters end", "写MERMORY号码", "1\x03\x10", 4, "FF 02 25 1F"},
        {"time", "设置话机的时间", "2023-5-6 10:30:15", 9, "FF 07 22 17 05 06 0A 1E 0F"},
        {"time slashed with comma", "设置话机的时间", "2023/5/6,10:30:15", 9, "FF 07 22 17 05 06 0A 1E 0F"},
        {"time month/day/year", "设置话机的时间", "5/6/2023 10:30:15", 9, "FF 07 22 17 05 06 0A 1E 0F"},
        {"time month/day/two-digit year", "设置话机的时间", "5/6/23 10:30", 9, "FF 07 22 17 05 06 0A 1E 00"},
        {"time slashed without year", "设置话机的时间", "5/23 10:30", 9, "FF 07 22 17 05 17 0A 1E 00"},
        {"time month/day/year alone", "设置话机的时间", "12/24/2024", 9, "FF 07 22 18 0C 18 0E 05 09"},
        {"time without year", "设置话机的时间", "5-6 10:30", 9, "FF 07 22 17 05 06 0A 1E 00"},
        {"date alone", "设置话机的时间", "2023-5-6", 9, "FF 07 22 17 05 06 0E 05 09"},
        {"month and day alone", "设置话机的时间", "12-25", 9, "FF 07 22 17 0C 19 0E 05 09"},
        {"time pm", "设置话机的时间", "10:30 pm", 9, "FF 07 22 17 05 06 16 1E 00"},
        {"time AM", "设置话机的时间", "10:30:15 AM", 9, "FF 07 22 17 05 06 0A 1E 0F"},
        {"date and time PM", "设置话机的时间", "2023-5-6 10:30 PM", 9, "FF 07 22 17 05 06 16 1E 00"},
        {"two-digit year", "设置话机的时间", "23-5-6 10:30:15", 9, "FF 07 22 17 05 06 0A 1E 0F"},
        {"blanks around", "设置话机的时间", " \t2023-5-6   10:30:15\r\n", 9, "FF 07 22 17 05 06 0A 1E 0F"},
        {"zero field keeps its place", "设置话机的时间", "2023-5-6 10:00:30", 9, "FF 07 22 17 05 06 0A 00 1E"},
        {"zero fields", "设置话机的时间", "2023-05-06 00:00:00", 9, "FF 07 22 17 05 06 00 00 00"},
        {"time alone takes every number", "设置话机的时间", "10:30:15", 9, "FF 07 22 17 05 06 0A 1E 0F"},
        {"hour and minute alone", "设置话机的时间", "10:30", 9, "FF 07 22 17 05 06 0A 1E 00"},
        {"year 2000", "设置话机的时间", "2000-1-2 3:4:5", 9, "FF 07 22 00 01 02 03 04 05"},
        {"year 1999", "设置话机的时间", "1999-1-2 3:4:5", 9, "FF 07 22 CF 01 02 03 04 05"},
        {"month 13", "设置话机的时间", "2023-13-1 10:20:30", -6, ""},
        {"day 32", "设置话机的时间", "2023-1-32 10:20:30", -6, ""},
        {"hour 24", "设置话机的时间", "2023-1-3 24:20:30", -6, ""},
        {"pm past 23", "设置话机的时间", "2023-1-3 13:20 pm", -6, ""},
        // 12 am is midnight, 12 pm noon.
        {"12 pm is noon", "设置话机的时间", "12:00 pm", 9, "FF 07 22 17 05 06 0C 00 00"},
        {"12:30 am is half past midnight", "设置话机的时间", "12:30 am", 9, "FF 07 22 17 05 06 00 1E 00"},
        {"date and 12:20 pm", "设置话机的时间", "2023-1-3 12:20 pm", 9, "FF 07 22 17 01 03 0C 14 00"},
        {"date and 12:05:07 AM", "设置话机的时间", "2023/1/3 12:05:07 AM", 9, "FF 07 22 17 01 03 00 05 07"},
        {"11 pm", "设置话机的时间", "11:59 pm", 9, "FF 07 22 17 05 06 17 3B 00"},
        {"0 am", "设置话机的时间", "0:15 am", 9, "FF 07 22 17 05 06 00 0F 00"},
        // A four-digit first number is the year, also when the day equals
        // the two-digit current year (the clock says 2023).
        {"slashed date on day 23 of 2023", "设置话机的时间", "2023/5/23 10:30", 9, "FF 07 22 17 05 17 0A 1E 00"},
        {"slashed date on day 23 alone", "设置话机的时间", "2023/12/23", 9, "FF 07 22 17 0C 17 0E 05 09"},
        {"slashed date of another year on day 23", "设置话机的时间", "2024/1/23 8:00", 9, "FF 07 22 18 01 17 08 00 00"},
        {"slashed date day 23 with year past 2000 third", "设置话机的时间", "2023/5/2024", -6, ""},
        {"month/day/two-digit current year", "设置话机的时间", "5/23/23 10:30", 9, "FF 07 22 17 05 17 0A 1E 00"},
        {"two-digit month first, day/year", "设置话机的时间", "05/06/2023 10:30", 9, "FF 07 22 17 05 06 0A 1E 00"},
        {"minute 60", "设置话机的时间", "10:60", -6, ""},
        {"year alone", "设置话机的时间", "2023", -6, ""},
        {"date and hour only", "设置话机的时间", "2023-5-6 10", -6, ""},
        {"hour alone", "设置话机的时间", "10:", -6, ""},
        {"too many time fields", "设置话机的时间", "10:30:15:20", -6, ""},
        {"token too long", "设置话机的时间", "2023-5-6 1234567890", -6, ""},
        {"long word", "设置话机的时间", "2023-5-6 10:30 afternoons", -6, ""},
        {"words only", "设置话机的时间", "hello world", -6, ""},
        {"empty", "设置话机的时间", "", -6, ""},
        {"null", "设置话机的时间", nullptr, -6, ""},
    };
    // clang-format on
}

TEST_P(EncodeTable, GivesTheFrame)
{
    const encode_case& c = GetParam();
    // Time fields missing from the text come from this clock: a date alone gets 0E 05 09 as hour,
    // minute and second, and a time alone gets 17 05 06 as year, month and day. 2023-5-6 10:30:15
    // gives 17 05 06 0A 1E 0F. pm adds 12 to hours 1 to 11, and 12 am becomes 0.
    clock_scope clock;
    unsigned char out[256];
    memset(out, 0xAA, sizeof out);
    int r = prot_qm.encode(c.name, c.param, out, sizeof out);
    ASSERT_EQ(r, c.result);
    // Even failing calls write the start byte. The length byte counts opcode and data, two less
    // than the frame.
    EXPECT_EQ(out[0], 0xFF);
    if (r > 0) {
        EXPECT_EQ(hex_of(out, r), c.frame);
        EXPECT_EQ(out[1], r - 2);
    } else {
        EXPECT_EQ(out[1], 0xAA);  // nothing written but the start byte
    }
}

// Same title-to-name rule as the decode table: every character other than a letter or digit
// becomes '_'.
INSTANTIATE_TEST_SUITE_P(Commands, EncodeTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<encode_case>& i) {
                             std::string n;
                             for (const char* p = i.param.title; *p; ++p)
                                 n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// Every command row must be found by its name in each language, as the same row object. A null
// name finds nothing, and encode reports it as unknown, -5.
TEST(Encode, EveryCommandByBothNames)
{
    for (const te_evt_op& row : m_cmd_list)
        for (int lang = 0; lang < 2; ++lang)
            EXPECT_EQ(CProtocol::find_command(str_text(row.name, lang)), &row)
                << str_text(row.name, lang);
    EXPECT_EQ(CProtocol::find_command(nullptr), nullptr);
    unsigned char out[8];
    EXPECT_EQ(prot_qm.encode(nullptr, "1", out, sizeof out), -5);
}

TEST(Encode, NamesAcceptedInEitherLanguageWhateverTheCurrentOne)
{
    // Lookup ignores the current language: with language 1 set, both names still give opcode 0x6E.
    language_scope en(1);
    unsigned char out[8];
    EXPECT_EQ(prot_qm.encode("VOIP_结束", nullptr, out, sizeof out), 3);
    EXPECT_EQ(out[2], 0x6E);
    EXPECT_EQ(prot_qm.encode("VOIP_Stop", nullptr, out, sizeof out), 3);
    EXPECT_EQ(out[2], 0x6E);
}

TEST(Encode, DtmfBufferLimits)
{
    // The frame's own limit (length byte at most 254: 252 digits) holds in a
    // buffer of exactly the frame size and in a large one, where no buffer
    // check can stand in for it.
    const std::string d253(253, '5'), d252(252, '5'), d1000(1000, '1');
    for (const size_t size : {size_t(256), size_t(2000)}) {
        SCOPED_TRACE("buffer of " + std::to_string(size) + " bytes");
        std::vector<unsigned char> out(size);
        const int n = int(size);
        // 253 digits make 4 + 253 = 257 bytes, one past the largest frame, so even the 2000-byte
        // buffer refuses them.
        EXPECT_EQ(prot_qm.encode("DTMF发送", d253.c_str(), out.data(), n), -2);
        EXPECT_EQ(prot_qm.encode("DTMF发送", d1000.c_str(), out.data(), n), -2);
        // 252 digits make exactly 256 bytes: length 254, with the last digit at out[255].
        ASSERT_EQ(prot_qm.encode("DTMF发送", d252.c_str(), out.data(), n), 256);
        EXPECT_EQ(out[1], 254);
        EXPECT_EQ(out[255], 5);
    }
    // Invalid characters count in the size check.
    unsigned char out[16];
    // Five digits need 4 + 5 = 9 bytes.
    EXPECT_EQ(prot_qm.encode("DTMF发送", "12345", out, 8), -2);
    EXPECT_EQ(prot_qm.encode("DTMF发送", "12345", out, 9), 9);
}

TEST(Encode, HexBufferLimits)
{
    unsigned char out[256];
    std::string h505(505, '1'), h506(506, '1');
    // 505 digits fill 252 bytes and leave one digit, padded to 0x1F: 253 data bytes, length 254,
    // 256 in all. 506 digits add a closing F0 byte and no longer fit.
    ASSERT_EQ(prot_qm.encode("写序列号", h505.c_str(), out, sizeof out), 256);
    EXPECT_EQ(out[1], 254);
    EXPECT_EQ(out[255], 0x1F);
    EXPECT_EQ(prot_qm.encode("写序列号", h506.c_str(), out, sizeof out), -2);
    // 1234 needs FF 04 17 12 34 F0, six bytes.
    EXPECT_EQ(prot_qm.encode("写序列号", "1234", out, 5), -2);
    EXPECT_EQ(prot_qm.encode("写序列号", "1234", out, 6), 6);
}

TEST(Encode, SmallBuffers)
{
    unsigned char out[8];
    memset(out, 0xAA, sizeof out);
    // A zero-sized buffer gets not even the start byte, as out[0] still holding 0xAA shows.
    EXPECT_EQ(prot_qm.encode("USB在线", nullptr, out, 0), -2);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(prot_qm.encode("USB在线", nullptr, nullptr, 8), -2);
    EXPECT_EQ(prot_qm.encode("USB在线", nullptr, out, 2), -2);
    EXPECT_EQ(out[2], 0xAA);
    EXPECT_EQ(prot_qm.encode("USB在线", nullptr, out, 3), 3);
    // Commands with a parameter byte need four bytes and the time command nine, so three and eight
    // are refused.
    EXPECT_EQ(prot_qm.encode("写FLASH时间", "1", out, 3), -2);
    EXPECT_EQ(prot_qm.encode("转接", "1", out, 3), -2);
    EXPECT_EQ(out[3], 0xAA);
    EXPECT_EQ(prot_qm.encode("设置话机的时间", "2023-5-6", out, 8), -2);
}

TEST(Encode, CheckParamTouchesOnlyTheFlashRow)
{
    const te_evt_op* flash = CProtocol::find_command("写FLASH时间");
    const te_evt_op* attached = CProtocol::find_command("电话机插入 ");
    unsigned char f[] = {0xFF, 0x02, 0x24, 0x00};
    // check_param replaces a zero data byte with 0xFE for the flash-time row only. The 0xF1 row
    // keeps its zero, and with a size of 2 there is no data byte to touch; the size is returned
    // unchanged.
    EXPECT_EQ(CProtocol::check_param(flash, f, 4), 4);
    EXPECT_EQ(f[3], 0xFE);
    unsigned char g[] = {0xFF, 0x02, 0xF1, 0x00};
    EXPECT_EQ(CProtocol::check_param(attached, g, 4), 4);
    EXPECT_EQ(g[3], 0x00);
    EXPECT_EQ(CProtocol::check_param(flash, f, 2), 2);
}

TEST(Encode, TimeUsesTheCurrentYearForMoves)
{
    // Without the fixed clock the year of a month-day text is the current one.
    time_t now = time(nullptr);
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    unsigned char out[16];
    // Without clock_scope the date comes from the system clock, so the year byte is the current
    // year minus 2000, cut to its low byte.
    ASSERT_EQ(prot_qm.encode("设置话机的时间", "1-2 3:4:5", out, sizeof out), 9);
    EXPECT_EQ(out[3], (tm_now.tm_year + 1900 - 2000) & 0xFF);
}

}  // namespace
