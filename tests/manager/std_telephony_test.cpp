// Standard HID telephony devices (a headset with numbered reports, a keypad
// telephone without): taken only when the configuration enables them, by
// their report descriptor; their inputs arrive as the chip telephones'
// events and the commands with a standard meaning drive their outputs.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "fixture.h"

using namespace mgrtest;
namespace fs = std::filesystem;

namespace {

// The frames the virtual device shows for its output controls.
constexpr uint8_t LED_OFF_HOOK = 0x17, LED_MUTE = 0x09, LED_RING = 0x18, RINGER = 0x9E;

class StdTelephony : public ConfigHomeTest {
protected:
    static vtel::phone_cfg_t cfg(vtel::te_chip chip)
    {
        vtel::phone_cfg_t c;
        c.chip = chip;
        return c;
    }
    // The next event of telephone `dev` named `name` (with `value`, when
    // given) that no earlier call has taken.
    std::optional<event_t> next(int dev, const std::string& name, const std::string& value = {})
    {
        auto match = [&](const event_t& e) {
            return e.dev() == dev && e.name() == name &&
                   (value.empty() || e.json.get("value", "").asString() == value);
        };
        size_t& taken = taken_[std::to_string(dev) + '\n' + name + '\n' + value];
        return wait_event(match, 3000ms, ++taken);
    }
    size_t count(int dev, const std::string& name)
    {
        return log.count([&](const event_t& e) { return e.dev() == dev && e.name() == name; });
    }
    // The value the device shows for an output control after the host's
    // last change of it.
    static std::optional<int> output(vtel::CPhone& ph, uint8_t control)
    {
        auto f = ph.wait_frame(control, 3000ms);
        if (!f || f->data.size() != 1)
            return std::nullopt;
        return f->data[0];
    }

private:
    std::map<std::string, size_t> taken_;
};

TEST_F(StdTelephony, WithoutTheKeyTheyAreNeverOpened)
{
    const char* const files[] = {"", "HID_TELEPHONY=0\n", "hid_telephony=1\n",
                                 "HID_TELEPHONY=on\n"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        write_config(file);
        start();
        vtel::CPhone headset = vtel::plug(cfg(vtel::te_chip::std_headset));
        vtel::CPhone keypad = vtel::plug(cfg(vtel::te_chip::std_keypad));
        // A chip telephone plugged after them is found by a scan that saw
        // them too.
        attached_phone_t chip = attach();
        ASSERT_GE(chip.dev, 1);
        EXPECT_FALSE(headset.wait_open(300ms));
        EXPECT_FALSE(keypad.wait_open(0ms));
        EXPECT_TRUE(headset.written().empty());
        char list[512];
        ASSERT_GT(telhid_list_devices(list, sizeof list), 0);
        EXPECT_EQ(parse_json(list)["devices"].size(), 1u) << list;
        hid_server_stop();
        vtel::reset();
    }
}

TEST_F(StdTelephony, HeadsetWithReportIds)
{
    expect_error("read failed");
    expect_error("is not supported by driver hid-telephony");
    write_config("HID_TELEPHONY = 1\n");
    start();
    vtel::phone_cfg_t c = cfg(vtel::te_chip::std_headset);
    c.serial = "HS-7";
    attached_phone_t a = attach(c);
    ASSERT_GE(a.dev, 1);
    vtel::CPhone& ph = a.phone;
    // The mount's answer: the state the headset is in.
    EXPECT_TRUE(next(a.dev, "电话状态查询", "IDLE状态"));

    char buf[1024];
    ASSERT_GT(telhid_get_device_info(a.dev, buf, sizeof buf), 0);
    const Json::Value info = parse_json(buf);
    EXPECT_EQ(info["chip"].asString(), "hid-telephony");
    EXPECT_EQ(info["vid"].asString(), "1209");
    EXPECT_EQ(info["pid"].asString(), "7e11");
    EXPECT_EQ(info["serial"].asString(), "HS-7");
    EXPECT_EQ(info["product"].asString(), "Standard Telephony Headset");
    EXPECT_EQ(info["state"].asString(), "online");

    // Inputs: only changes count, so a repeated hook state gives no event.
    ASSERT_EQ(ph.handset(true), 0);
    EXPECT_TRUE(next(a.dev, "手柄摘机"));
    ASSERT_EQ(ph.handset(true), 0);
    struct key_t {
        const char* key;
        const char* value;
    };
    for (const key_t& k :
         {key_t{"MUTE", "静音"}, key_t{"FLASH/R", "闪断"}, key_t{"REDIAL", "重拨"}}) {
        ASSERT_EQ(ph.press_key(k.key), 0);
        EXPECT_TRUE(next(a.dev, "电话按键", k.value)) << k.key;
    }
    // The headset has no keypad: a digit does not reach the host at all.
    ASSERT_EQ(ph.press_key("5"), 0);
    ASSERT_EQ(ph.handset(false), 0);
    EXPECT_TRUE(next(a.dev, "手柄挂机"));
    EXPECT_EQ(count(a.dev, "手柄摘机"), 1u);
    EXPECT_EQ(count(a.dev, "电话按键"), 3u);

    // Commands: ring drives the Ringer and the Ring LED (two reports, paced),
    // hands-free the Off-Hook LED, the mute command toggles the Mute LED.
    ph.clear_written();
    EXPECT_GT(hid_send_cmd("开始特色振铃", nullptr, a.dev), 0);
    EXPECT_EQ(output(ph, LED_RING), 1);
    EXPECT_EQ(output(ph, RINGER), 1);
    const std::vector<vtel::report_t> w = ph.written();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_GE(w[1].time - w[0].time, 19ms);
    EXPECT_GT(hid_send_cmd("关闭特色振铃", nullptr, a.dev), 0);
    EXPECT_EQ(output(ph, LED_RING), 0);
    EXPECT_EQ(output(ph, RINGER), 0);
    EXPECT_GT(hid_send_cmd("免提摘机", nullptr, a.dev), 0);
    EXPECT_EQ(output(ph, LED_OFF_HOOK), 1);
    EXPECT_GT(hid_send_cmd("话机静音", nullptr, a.dev), 0);
    EXPECT_EQ(output(ph, LED_MUTE), 1);
    EXPECT_GT(hid_send_cmd("话机静音", nullptr, a.dev), 0);
    EXPECT_EQ(output(ph, LED_MUTE), 0);
    EXPECT_GT(hid_send_cmd("免提挂机", nullptr, a.dev), 0);
    EXPECT_EQ(output(ph, LED_OFF_HOOK), 0);

    // The state query is answered from the last input.
    ASSERT_EQ(ph.handset(true), 0);
    ASSERT_TRUE(next(a.dev, "手柄摘机"));
    EXPECT_GT(hid_send_cmd("电话状态查询", nullptr, a.dev), 0);
    EXPECT_TRUE(next(a.dev, "电话状态查询", "手柄摘机"));

    // Without a standard meaning: refused, nothing written.
    const size_t before = ph.written().size();
    EXPECT_EQ(hid_send_cmd("DTMF发送", "123", a.dev), ERR_UNKOWN_CMD);
    EXPECT_EQ(ph.written().size(), before);

    ph.unplug();
    EXPECT_TRUE(next(a.dev, "电话机拔出"));
    EXPECT_TRUE(ph.wait_closed(3000ms));
}

TEST_F(StdTelephony, KeypadTelephoneWithoutReportIds)
{
    expect_error("read failed");
    expect_error("is not supported by driver hid-telephony");
    write_config("HID_TELEPHONY=1");
    start();
    attached_phone_t a = attach(cfg(vtel::te_chip::std_keypad));
    ASSERT_GE(a.dev, 1);
    vtel::CPhone& ph = a.phone;

    ASSERT_EQ(ph.handset(true), 0);
    EXPECT_TRUE(next(a.dev, "手柄摘机"));
    for (const char* key : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "#"}) {
        ASSERT_EQ(ph.press_key(key), 0);
        EXPECT_TRUE(next(a.dev, "电话按键", key)) << key;
    }
    EXPECT_EQ(count(a.dev, "电话按键"), 12u);

    EXPECT_GT(hid_send_cmd("网络电话振铃", nullptr, a.dev), 0);
    EXPECT_EQ(output(ph, LED_RING), 1);
    EXPECT_EQ(output(ph, RINGER), 1);
    EXPECT_GT(hid_send_cmd("VOIP_开始", nullptr, a.dev), 0);
    EXPECT_EQ(output(ph, LED_OFF_HOOK), 1);
    // No Mute LED on this telephone.
    EXPECT_EQ(hid_send_cmd("话机静音", nullptr, a.dev), ERR_UNKOWN_CMD);

    ph.unplug();
    EXPECT_TRUE(next(a.dev, "电话机拔出"));
}

TEST_F(StdTelephony, TakenByDescriptorAfterTheChipDrivers)
{
    expect_error("read failed");
    write_config("HID_TELEPHONY=1\n");
    start();
    // A chip telephone that also shows a Telephony application stays the
    // chip driver's.
    vtel::phone_cfg_t chip;
    chip.descriptor = vtel::headset_descriptor();
    attached_phone_t a = attach(chip);
    // Ids of no chip: only the descriptor decides.
    vtel::phone_cfg_t odd = cfg(vtel::te_chip::std_keypad);
    odd.vid = 0x0C76;
    odd.pid = 0x0001;
    attached_phone_t b = attach(odd);
    // A device of the same kind whose descriptor has no Telephony
    // application is left alone.
    vtel::phone_cfg_t plain = cfg(vtel::te_chip::std_headset);
    plain.descriptor = {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08,
                        0x95, 0x01, 0x09, 0xE9, 0x81, 0x02, 0xC0};
    vtel::CPhone other = vtel::plug(plain);
    // A composite chip telephone: beside the HT82R83X's own interface, one
    // on the Telephony page with the chip's ids, which the chip driver does
    // not take. It is the same desk telephone, never a second one.
    vtel::phone_cfg_t own = cfg(vtel::te_chip::ht82r83x);
    own.serial = "COMPOSITE1";
    own.interface_number = 0;
    vtel::phone_cfg_t side = cfg(vtel::te_chip::std_headset);
    side.vid = 0x04D9;
    side.pid = 0x2832;
    side.interface_number = 1;
    side.serial = own.serial;
    vtel::CPhone telephony_side = vtel::plug(side);
    attached_phone_t c = attach(own);
    attached_phone_t d = attach();

    char list[2048];
    ASSERT_GT(telhid_list_devices(list, sizeof list), 0);
    const Json::Value devices = parse_json(list)["devices"];
    ASSERT_EQ(devices.size(), 4u) << list;
    EXPECT_EQ(devices[0]["chip"].asString(), "sss1629");
    EXPECT_EQ(devices[0]["dev"].asInt(), a.dev);
    EXPECT_EQ(devices[1]["chip"].asString(), "hid-telephony");
    EXPECT_EQ(devices[1]["dev"].asInt(), b.dev);
    EXPECT_EQ(devices[1]["pid"].asString(), "0001");
    EXPECT_EQ(devices[2]["chip"].asString(), "ht82r83x");
    EXPECT_EQ(devices[2]["dev"].asInt(), c.dev);
    EXPECT_EQ(devices[3]["dev"].asInt(), d.dev);
    EXPECT_EQ(other.open_handles(), 0);
    EXPECT_EQ(telephony_side.open_handles(), 0) << "the chip telephone was taken twice";
    EXPECT_EQ(log.count(is_attached), 4u);
}

}  // namespace
