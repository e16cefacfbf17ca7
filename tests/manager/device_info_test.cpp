// Which telephone is which: telhid_get_device_info and telhid_list_devices
// against virtual telephones, and the device list without hot-plug.
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixture.h"

using namespace mgrtest;

namespace {

class ManagerDeviceInfo : public ManagerTest {
protected:
    // A result below the buffer size means the whole text and its terminator fit. A failed call
    // yields an empty Json::Value, so the field checks that follow fail.
    Json::Value info(int dev)
    {
        char buf[1024];
        const int n = telhid_get_device_info(dev, buf, sizeof buf);
        EXPECT_GT(n, 0);
        EXPECT_LT(n, int(sizeof buf));
        return n > 0 ? parse_json(buf) : Json::Value();
    }
    // First asks with no buffer for the length, then passes exactly that length plus one for the
    // terminator; the second call must report the same length.
    Json::Value list()
    {
        const int n = telhid_list_devices(nullptr, 0);
        EXPECT_GT(n, 0);
        std::string buf(size_t(n) + 1, 'x');
        EXPECT_EQ(telhid_list_devices(buf.data(), n + 1), n);
        return parse_json(buf.c_str());
    }
};

TEST_F(ManagerDeviceInfo, DescribesEachTelephone)
{
    // Unplugging b below makes the library log a read failure, which would fail the test unless
    // declared here.
    expect_error("read failed");
    start();
    vtel::phone_cfg_t a_cfg;
    a_cfg.serial = "SN-A1";
    attached_phone_t a = attach(a_cfg);
    vtel::phone_cfg_t b_cfg;
    // b keeps the default serial, checked below as "VTEL" followed by its virtual id.
    b_cfg.chip = vtel::te_chip::tl8258;
    attached_phone_t b = attach(b_cfg);
    ASSERT_GE(a.dev, 1);
    ASSERT_GE(b.dev, 1);

    const Json::Value ia = info(a.dev);
    EXPECT_EQ(ia["dev"].asInt(), a.dev);
    EXPECT_EQ(ia["chip"].asString(), "sss1629");
    EXPECT_EQ(ia["vid"].asString(), "0c76");
    EXPECT_EQ(ia["pid"].asString(), "1685");
    EXPECT_EQ(ia["serial"].asString(), "SN-A1");
    EXPECT_EQ(ia["product"].asString(), "SSS1629 USB Phone");
    EXPECT_EQ(ia["hidraw"].asString(), a.phone.path());
    EXPECT_EQ(ia["devpath"].asString(), "") << "a virtual node is not in sysfs";
    EXPECT_TRUE(ia["sound"].isNull());
    EXPECT_EQ(ia["state"].asString(), "online");

    const Json::Value ib = info(b.dev);
    EXPECT_EQ(ib["chip"].asString(), "tl8158");
    EXPECT_EQ(ib["vid"].asString(), "2488");
    EXPECT_EQ(ib["serial"].asString(), "VTEL" + std::to_string(b.phone.id()));
    EXPECT_EQ(ib["product"].asString(), "TL8258 USB Phone");

    const Json::Value all = list();
    ASSERT_EQ(all["devices"].size(), 2u);
    // The list holds the same objects that telhid_get_device_info returns, in the order the
    // telephones were attached.
    EXPECT_EQ(all["devices"][0], ia);
    EXPECT_EQ(all["devices"][1], ib);

    // A removed telephone is gone; its number stays unknown.
    b.phone.unplug();
    // Waiting for the removal event makes sure the library has dropped b before the list is read.
    ASSERT_TRUE(wait_event(is_removed));
    EXPECT_EQ(list()["devices"].size(), 1u);
    char buf[512];
    // The removed number is not handed out again, so asking for it gives ERR_DEVICE rather than
    // another telephone's data.
    EXPECT_EQ(telhid_get_device_info(b.dev, buf, sizeof buf), ERR_DEVICE);
}

TEST_F(ManagerDeviceInfo, BufferSizesAndResults)
{
    char buf[1024] = "keep";
    // Before any start, both calls fail with ERR_FAIL and write nothing, as the unchanged "keep"
    // shows.
    EXPECT_EQ(telhid_list_devices(buf, sizeof buf), ERR_FAIL) << "never started";
    EXPECT_EQ(telhid_get_device_info(1, buf, sizeof buf), ERR_FAIL);
    EXPECT_STREQ(buf, "keep");
    start();
    // An empty list is the 14-character text {"devices":[]}; the returned length leaves out the
    // terminator.
    EXPECT_EQ(telhid_list_devices(buf, sizeof buf), 14);
    EXPECT_STREQ(buf, R"({"devices":[]})");
    attached_phone_t p = attach();
    // The rejected numbers include 0, a negative, the next unused number and values that differ
    // from p.dev only by 0x10000. So a number must match whole, not only in its low 16 bits.
    for (int bad : {0, -1, p.dev + 1, 0x10000 + p.dev, -0x10000 + p.dev})
        EXPECT_EQ(telhid_get_device_info(bad, buf, sizeof buf), ERR_DEVICE) << bad;

    // A null buffer of size 0 only reports the length needed.
    const int n = telhid_get_device_info(p.dev, nullptr, 0);
    ASSERT_GT(n, 50);
    std::string exact(size_t(n) + 1, 'x');
    EXPECT_EQ(telhid_get_device_info(p.dev, exact.data(), n + 1), n);
    EXPECT_EQ(exact[size_t(n)], '\0');
    EXPECT_EQ(exact.find('\n'), std::string::npos);
    std::string small(size_t(n), 'x');  // one byte short: nothing partial
    EXPECT_EQ(telhid_get_device_info(p.dev, small.data(), n), n);
    // With one byte too few, the call still returns the full length and writes only an empty
    // string, leaving small[1] as it was.
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(small[1], 'x');
    // A negative size also gives back the length needed.
    EXPECT_EQ(telhid_get_device_info(p.dev, small.data(), -5), n);
    EXPECT_EQ(small[0], '\0');

    hid_server_stop();
    EXPECT_EQ(telhid_list_devices(buf, sizeof buf), ERR_FAIL) << "stopped";
}

TEST_F(ManagerDeviceInfo, TelephoneStillMountingIsListedAsMounting)
{
    start();
    vtel::phone_cfg_t cfg;
    cfg.version = -1;  // never answers the version query: announced after 18 s
    vtel::CPhone phone = vtel::plug(cfg);
    Json::Value all;
    // Polls every 50 ms for up to 5 s until the telephone shows up. It is listed while its mount
    // is still waiting for the version answer.
    for (int i = 0; i < 100 && all["devices"].size() == 0; ++i) {
        std::this_thread::sleep_for(50ms);
        all = parse_json([] {
            char buf[1024];
            // A failed list call yields an empty string, so the loop keeps polling.
            return telhid_list_devices(buf, sizeof buf) > 0 ? std::string(buf) : std::string();
        }());
    }
    ASSERT_EQ(all["devices"].size(), 1u);
    EXPECT_EQ(all["devices"][0]["state"].asString(), "mounting");
    EXPECT_EQ(all["devices"][0]["hidraw"].asString(), phone.path());
}

// When the hot-plug socket cannot be bound (here: this process's netlink
// port is already taken), start still succeeds and the telephones present
// are found by the start's scan and listed.
TEST_F(ManagerDeviceInfo, DeviceListWorksWithoutHotplug)
{
    // Binding a uevent socket with this process id as its port takes that address before the
    // library starts.
    const int taken = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(taken, 0);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = static_cast<uint32_t>(getpid());
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // Plugged before the start, so that the start's scan is what finds it.
    vtel::CPhone phone = vtel::plug();
    start();
    ASSERT_TRUE(wait_event(is_attached));
    char buf[1024];
    ASSERT_GT(telhid_list_devices(buf, sizeof buf), 0);
    const Json::Value all = parse_json(buf);
    ASSERT_EQ(all["devices"].size(), 1u);
    EXPECT_EQ(all["devices"][0]["hidraw"].asString(), phone.path());
    EXPECT_EQ(all["devices"][0]["state"].asString(), "online");
    hid_server_stop();
    // Closed only after the stop, so the port stays taken for the library's whole run.
    close(taken);
}

}  // namespace
