// Language 2: the stable ASCII identifiers in event texts, name lists, error
// texts and commands, end to end against a virtual telephone.
#include <climits>

#include "fixture.h"

using namespace mgrtest;

namespace {

class ManagerAsciiNames : public ManagerTest {};

TEST_F(ManagerAsciiNames, EventsListsAndErrorsUseTheIdentifiers)
{
    expect_error("read failed");
    // set_language answers with the language in force before the call, so 0 means this test starts
    // in language 0.
    EXPECT_EQ(set_language(2), 0);
    EXPECT_STREQ(get_error_string(0), "success");
    EXPECT_STREQ(get_error_string(ERR_UNKOWN_CMD), "unknown_command");
    // The negated code gives the same text, as in the other languages; 7 matches no code, so the
    // answer is null.
    EXPECT_STREQ(get_error_string(-ERR_DEVICE), "device");
    EXPECT_EQ(get_error_string(7), nullptr);

    std::string list(8192, '\0');
    ASSERT_GT(load_string_list("command", list.data(), int(list.size()), nullptr), 0);
    // 28 is the length of the expected prefix: the opening of the JSON object up to the comma
    // after the first identifier.
    EXPECT_EQ(list.substr(0, 28), R"({"command":["usb_heartbeat",)");
    EXPECT_NE(list.find(R"("state_query")"), std::string::npos);
    // The buffer was filled with NULs, so the check stops at the first one and covers only the
    // text written.
    for (unsigned char c : list.substr(0, list.find('\0')))
        EXPECT_LT(c, 0x80) << "not ASCII: " << list;
    ASSERT_GT(load_string_list("event", list.data(), int(list.size()), nullptr), 0);
    EXPECT_EQ(list.substr(0, 27), R"({"event":["phone_attached",)");

    start();
    // A 10 ms wait is enough to show that no announcement comes before a telephone is plugged in.
    std::optional<event_t> attached =
        wait_event([](const event_t& e) { return e.name() == "phone_attached"; }, 10ms);
    EXPECT_FALSE(attached) << "nothing plugged yet";
    vtel::CPhone phone = vtel::plug();
    attached = wait_event([](const event_t& e) { return e.name() == "phone_attached"; });
    ASSERT_TRUE(attached);
    const int dev = attached->dev();
    // The mount's announcement carries the value "0".
    EXPECT_EQ(attached->text, "{\"dev\":" + std::to_string(dev) +
                                  ",\"event\":\"phone_attached\",\"value\":\"0\"}\n");

    ASSERT_EQ(phone.press_key("UP"), 0);
    std::optional<event_t> key = wait_event([](const event_t& e) { return e.name() == "key"; });
    ASSERT_TRUE(key);
    EXPECT_EQ(key->json["value"].asString(), "key_up");

    // A command by its identifier; the answer in identifiers too.
    EXPECT_GT(hid_send_cmd("state_query", nullptr, dev), 0);
    std::optional<event_t> state =
        wait_event([](const event_t& e) { return e.name() == "state_query"; });
    ASSERT_TRUE(state);
    EXPECT_EQ(state->json["value"].asString(), "idle");

    phone.unplug();
    EXPECT_TRUE(wait_event([](const event_t& e) { return e.name() == "phone_removed"; }));
}

// Commands are accepted by their identifier in every language, and the
// other languages' names keep working in language 2.
TEST_F(ManagerAsciiNames, CommandsByIdentifierInEveryLanguage)
{
    start();
    attached_phone_t p = attach();
    // Gives the mount's own queries time to be written, so that clear_written leaves only this
    // round's frames.
    std::this_thread::sleep_for(100ms);
    for (int lang : {0, 1, 2}) {
        SCOPED_TRACE(lang);
        set_language(lang);
        p.phone.clear_written();
        EXPECT_EQ(hid_send_cmd("write_flash_time", "10", p.dev), 4);
        EXPECT_EQ(hid_send_cmd("写FLASH时间", "10", p.dev), 4);
        EXPECT_EQ(hid_send_cmd("usb_heartbeat", nullptr, p.dev), 0);
        EXPECT_EQ(hid_send_cmd("USB Beatheart", nullptr, p.dev), 0);
        // Names match exactly: a different case is an unknown command.
        EXPECT_EQ(hid_send_cmd("Write_Flash_Time", "10", p.dev), ERR_UNKOWN_CMD);
        std::this_thread::sleep_for(100ms);
        const auto frames = p.phone.frames();
        // Only the two flash-time writes show up as frames, and their equal bytes show that both
        // names reach the same command.
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].bytes(), frames[1].bytes());
    }
}

TEST_F(ManagerAsciiNames, OtherIndexesAreRefused)
{
    EXPECT_EQ(set_language(2), 0);
    // A refused index returns the current language and leaves it unchanged.
    for (int bad : {3, -1, 100, INT_MIN})
        EXPECT_EQ(set_language(bad), 2) << bad;
    EXPECT_EQ(set_language(0), 2);
}

}  // namespace
