// The message table, the opcode tables and their value lists.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "helpers.h"
#include "protocol/str_ascii.h"

// Texts applications and telephones match byte for byte, odd ones included
// (trailing spaces, spellings, rows the same in both columns).
TEST(StringTable, OddTextsKeptByteForByte)
{
    const struct {
        int row, language;
        const char* text;
    } rows[] = {
        {136, 0, "电话机插入 "},
        {136, 1, "Phone attached"},
        {4, 1, "PC "},
        {4, 0, "PC挂机"},
        {96, 0, "P"},
        {96, 1, "p"},
        {130, 0, "P"},
        {130, 1, "P"},
        {94, 0, "*"},
        {124, 0, "*"},
        {83, 1, "USB Beatheart"},
        {66, 0, "写MERMORY号码"},
        {108, 1, "DAIL BACK"},
        {123, 1, "RINGTONG"},
        {139, 1, "Key-Mic"},
        {0, 0, "保留消息字"},
        {138, 1, "string"},
    };
    for (const auto& r : rows)
        EXPECT_STREQ(str_text(r.row, r.language), r.text) << r.row << "/" << r.language;
    language_scope en(1);
    EXPECT_STREQ(str_text(STR_PHONE_ATTACHED), "Phone attached");
}

TEST(StringTable, MissingRowsAndBadIndexes)
{
    for (int r : {39, 40, 58, 59, -1, 140, 1000}) {
        EXPECT_FALSE(str_exists(r)) << r;
        EXPECT_STREQ(str_text(r, 0), "") << r;
    }
    int present = 0;
    for (int r = 0; r < STR_ROW_COUNT; ++r)
        present += str_exists(r);
    EXPECT_EQ(present, 136);
    // A language index other than 0, 1 or 2 never reads outside the table.
    EXPECT_STREQ(str_text(136, 7), "电话机插入 ");
    EXPECT_STREQ(str_text(136, 3), "电话机插入 ");
    EXPECT_STREQ(str_text(39, 2), "");
    EXPECT_STREQ(str_text(136, -1), "电话机插入 ");
}

TEST(StringTable, OnlyTheListedRowsChangeInEnglish)
{
    std::set<int> differ;
    for (int r = 0; r < STR_ROW_COUNT; ++r)
        if (str_exists(r) && std::string(str_text(r, 0)) != str_text(r, 1))
            differ.insert(r);
    std::set<int> expected = {0,   1,   2,   3,   4,   52,  53,  83,  96,  97,  98,
                              99,  100, 101, 102, 103, 104, 106, 107, 108, 109, 120,
                              121, 122, 123, 131, 132, 133, 134, 135, 136, 137, 139};
    EXPECT_EQ(differ, expected);
}

TEST(OpcodeTables, SizesAndUniqueness)
{
    std::set<int> evt_ops, cmd_ops;
    std::set<std::string> cmd_names;
    for (const te_evt_op& r : m_evt_list)
        evt_ops.insert(r.opcode);
    for (const te_evt_op& r : m_cmd_list) {
        cmd_ops.insert(r.opcode);
        cmd_names.insert(str_text(r.name, 0));
    }
    EXPECT_EQ(evt_ops.size(), 31u);
    EXPECT_EQ(cmd_ops.size(), 43u);
    EXPECT_EQ(cmd_names.size(), 43u);
}

TEST(OpcodeTables, EventIndexFindsEveryRow)
{
    for (const te_evt_op& r : m_evt_list)
        EXPECT_EQ(CProtocol::find_event(r.opcode), &r);
    EXPECT_EQ(CProtocol::find_event(0x99), nullptr);
    EXPECT_EQ(CProtocol::find_event(-1), nullptr);
    EXPECT_EQ(CProtocol::find_event(256), nullptr);
}

TEST(ValueLists, KeysStatesHardware)
{
    EXPECT_EQ(m_key_str_list.count, 42);
    EXPECT_EQ(value_list_lookup(m_key_str_list, 0x7D), STR_KEY_1);
    EXPECT_EQ(value_list_lookup(m_key_str_list, 0xEC), STR_KEY_0);
    EXPECT_EQ(value_list_lookup(m_key_str_list, 0x5C), STR_KEY_VOL);
    EXPECT_EQ(value_list_lookup(m_key_str_list, 0xB8), STR_KEY_MIC);
    EXPECT_EQ(value_list_lookup(m_key_str_list, 0xFF), STR_KEY_INVALID);
    EXPECT_EQ(value_list_lookup(m_key_str_list, 0x01), STR_KEY_INVALID);
    EXPECT_EQ(value_list_lookup(m_state_list, 0x02), STR_PARALLEL_OFFHOOK);
    EXPECT_EQ(value_list_lookup(m_state_list, 0x01), STR_RESERVED);
    EXPECT_EQ(value_list_lookup(m_hw_type_list, 0x84), STR_HW_VOIP_PHONE);
    EXPECT_EQ(value_list_lookup(m_hw_type_list, 0x85), STR_RESERVED);
    EXPECT_STREQ(m_dtmf_rx_tbl, "0123456789*#DBC");
    EXPECT_STREQ(m_dtmf_tx_tbl, "0123456789*#PBC");
}

// The lookups by meaning that a translating driver makes its frames with
// agree with the tables in both directions.
TEST(ValueLists, LookupsByNameAgreeWithTheTables)
{
    for (const te_value_list* list : {&m_key_str_list, &m_state_list, &m_hw_type_list}) {
        for (int i = 0; i < list->count; ++i) {
            const te_value_pair& p = list->items[i];
            EXPECT_EQ(value_list_code(*list, p.row), p.code) << p.row;
        }
    }
    EXPECT_EQ(value_list_code(m_key_str_list, STR_KEY), -1);
    EXPECT_EQ(value_list_code(m_state_list, STR_HANDSET_OFFHOOK), 0x07);

    // Two event rows are named "key": the first one's opcode.
    EXPECT_EQ(evt_opcode_by_name(STR_KEY), 0xE0);
    EXPECT_EQ(evt_opcode_by_name(STR_USB_ONLINE), -1);  // a command only
    for (const te_evt_op& r : m_cmd_list)
        EXPECT_EQ(cmd_row_by_opcode(r.opcode), &r);
    EXPECT_EQ(cmd_row_by_opcode(0xE0), nullptr);
    EXPECT_EQ(cmd_row_by_opcode(-1), nullptr);
}

// Objects built before main (see test_static_init.cpp) found the tables
// filled, whatever the order of construction.
extern std::string static_init_list;
extern int static_init_encode;
extern std::string static_init_event;

TEST(StaticInit, DefaultObjectUsableFromStaticConstructors)
{
    EXPECT_EQ(static_init_encode, 3);
    EXPECT_TRUE(static_init_list.starts_with("{\"command\":[\"USB心跳")) << static_init_list;
    EXPECT_EQ(static_init_event, "{\"dev\":9,\"event\":\"手柄摘机\"}\n");
}

// Language 2: every row has an ASCII identifier (lower case, words joined by
// "_"), no two rows share one, no identifier is a name of another row in
// language 0 or 1, and every row has a one-line meaning.
TEST(StringTable, EveryRowHasAUniqueAsciiIdentifierAndMeaning)
{
    const std::regex shape("[a-z][a-z0-9]*(_[a-z0-9]+)*");
    std::map<std::string, int> seen;
    for (int r = 0; r < STR_ROW_COUNT; ++r) {
        if (!str_exists(r)) {
            EXPECT_EQ(m_ascii_tbl[r].id, nullptr) << r;
            continue;
        }
        const std::string id = str_text(r, STR_LANG_ASCII);
        EXPECT_TRUE(std::regex_match(id, shape)) << r << " " << id;
        EXPECT_TRUE(seen.emplace(id, r).second) << id << " is rows " << seen[id] << " and " << r;
        const std::string meaning = str_meaning(r);
        EXPECT_GT(meaning.size(), 5u) << r;
        EXPECT_EQ(meaning.find('\n'), std::string::npos) << r;
        EXPECT_EQ(meaning.find('|'), std::string::npos) << r << " (breaks the reference table)";
    }
    for (int r = 0; r < STR_ROW_COUNT; ++r) {
        if (!str_exists(r))
            continue;
        for (int lang : {0, 1}) {
            auto it = seen.find(str_text(r, lang));
            if (it != seen.end()) {
                EXPECT_EQ(it->second, r) << "identifier " << it->first << " is a name of row " << r;
            }
        }
    }
    // The names the documentation shows as examples.
    EXPECT_STREQ(str_text(STR_HANDSET_OFFHOOK, 2), "handset_up");
    EXPECT_STREQ(str_text(STR_KEY, 2), "key");
    EXPECT_STREQ(str_text(STR_CALLER_ID, 2), "incoming_call");
    EXPECT_STREQ(str_text(STR_PHONE_ATTACHED, 2), "phone_attached");
    EXPECT_STREQ(str_text(STR_STATE_QUERY, 2), "state_query");
    language_scope id(2);
    EXPECT_STREQ(str_text(STR_PHONE_REMOVED), "phone_removed");
}

// Every command is accepted by its identifier in every language and encodes
// to the same bytes as its Chinese name.
TEST(StringTable, EveryCommandRoundTripsByItsIdentifier)
{
    for (int lang : {0, 1, 2}) {
        language_scope scope(lang);
        for (int i = 0; i < CMD_LIST_COUNT; ++i) {
            const te_evt_op& row = m_cmd_list[i];
            const char* id = str_text(row.name, STR_LANG_ASCII);
            SCOPED_TRACE(std::string(id) + " in language " + std::to_string(lang));
            EXPECT_EQ(CProtocol::find_command(id), &row);
            const char* param = row.kind == PARAM_NONE ? nullptr : "12";
            unsigned char a[PROT_MAX_FRAME] = {}, b[PROT_MAX_FRAME] = {};
            const int na = prot_qm.encode(id, param, a, sizeof a);
            const int nb = prot_qm.encode(str_text(row.name, 0), param, b, sizeof b);
            EXPECT_EQ(na, nb);
            EXPECT_EQ(hex_of(a, na > 0 ? na : 0), hex_of(b, nb > 0 ? nb : 0));
        }
    }
}
