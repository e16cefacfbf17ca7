// The sysfs walk from a hidraw node to the sound card of the same USB
// device, on synthetic trees made here (real hardware: the root is /sys).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "manager/sysfs_sound.h"

namespace fs = std::filesystem;

namespace {

class SysfsSound : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/telhid-sysfs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { fs::remove_all(root_); }

    void file(const std::string& path, const std::string& text)
    {
        fs::create_directories(fs::path(root_ + path).parent_path());
        std::ofstream(root_ + path) << text;
    }
    // A USB device at `usb` (a devpath) with a HID interface; returns the
    // devpath of its hidraw node.
    std::string telephone(const std::string& usb, const std::string& hidraw)
    {
        file(usb + "/idVendor", "0c76\n");
        const std::string name = fs::path(usb).filename().string();
        file(usb + "/" + name + ":1.3/bInterfaceNumber", "03\n");
        const std::string node = usb + "/" + name + ":1.3/0003:0C76:1685.0009/hidraw/" + hidraw;
        fs::create_directories(root_ + node);
        return node;
    }
    void card(const std::string& usb, const std::string& iface, int n, const std::string& id)
    {
        const std::string name = fs::path(usb).filename().string();
        file(usb + "/" + name + ":" + iface + "/sound/card" + std::to_string(n) + "/id", id + "\n");
    }

    std::string root_;
};

constexpr const char* kBus = "/devices/pci0000:00/0000:00:14.0/usb1";

TEST_F(SysfsSound, TelephoneWithACard)
{
    const std::string usb = std::string(kBus) + "/1-2";
    const std::string node = telephone(usb, "hidraw3");
    card(usb, "1.0", 2, "Phone");
    const std::optional<sound_card_t> c = find_sound_card(root_, node);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->number, 2);
    EXPECT_EQ(c->id, "Phone");
    // The card directory of an interface may hold other entries; the lowest
    // cardN of all interfaces wins.
    file(usb + "/1-2:1.0/sound/controlC2/dev", "116:0\n");
    card(usb, "1.1", 5, "Phone_1");
    card(usb, "1.1", 1, "Phone_2");
    EXPECT_EQ(find_sound_card(root_, node)->number, 1);
    EXPECT_EQ(find_sound_card(root_ + "/", node)->id, "Phone_2");
}

TEST_F(SysfsSound, TelephoneWithoutACard)
{
    const std::string usb = std::string(kBus) + "/1-3";
    const std::string node = telephone(usb, "hidraw0");
    EXPECT_FALSE(find_sound_card(root_, node));
    // A card of the bus (the host controller's own audio) is not its card.
    file(std::string(kBus) + "/idVendor", "1d6b\n");
    card(kBus, "1.0", 0, "PCH");
    EXPECT_FALSE(find_sound_card(root_, node));
}

TEST_F(SysfsSound, TwoTelephonesOnOneHub)
{
    const std::string hub = std::string(kBus) + "/1-1";
    file(hub + "/idVendor", "05e3\n");
    card(hub, "1.0", 7, "HubAudio");  // not either telephone's
    const std::string a = telephone(hub + "/1-1.1", "hidraw1");
    const std::string b = telephone(hub + "/1-1.2", "hidraw2");
    const std::string c = telephone(hub + "/1-1.3", "hidraw4");
    card(hub + "/1-1.1", "1.0", 3, "PhoneA");
    card(hub + "/1-1.2", "1.0", 4, "PhoneB");
    EXPECT_EQ(find_sound_card(root_, a)->id, "PhoneA");
    EXPECT_EQ(find_sound_card(root_, b)->id, "PhoneB");
    EXPECT_EQ(find_sound_card(root_, b)->number, 4);
    EXPECT_FALSE(find_sound_card(root_, c)) << "the hub's card is not the telephone's";
}

TEST_F(SysfsSound, PathsOutsideTheDeviceTreeFindNothing)
{
    const std::string usb = std::string(kBus) + "/1-2";
    telephone(usb, "hidraw3");
    card(usb, "1.0", 2, "Phone");
    file("/idVendor", "0000\n");
    for (const std::string& bad :
         {std::string("/dev/hidraw3"), std::string(""), std::string("devices/x"),
          std::string("/devices/../idVendor"), std::string(kBus) + "/1-2/../../../..",
          std::string("/devices/pci0000:00/nothing/here")})
        EXPECT_FALSE(find_sound_card(root_, bad)) << bad;
    EXPECT_FALSE(find_sound_card(root_ + "/missing", std::string(kBus) + "/1-2"));
}

}  // namespace
