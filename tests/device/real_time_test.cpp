// The device's own timing, at the figures telephones are built for: a tick
// every 6 s and 20 open attempts 500 ms apart. The other tests set shorter
// figures; these run in real time (label "slow").
#include <chrono>
#include <string>
#include <vector>

#include "device/sss1629.h"
#include "device/tl8258.h"
#include "device_fixture.h"

using namespace devtest;
using vtel::te_chip;

namespace {

using DeviceRealTime = Device;

TEST_F(DeviceRealTime, SupervisionTimerTicksEverySixSecondsUntilOnline)
{
    auto phone = vtel::plug(te_chip::tl8258);
    auto t0 = std::chrono::steady_clock::now();
    CHidDevice* d = mounted(tl8258_driver, phone);
    std::vector<double> at;
    Sink::get().on_idle([&](CHidDevice*) {
        at.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    });
    ASSERT_TRUE(Sink::get().wait(
        d, [](const handler_log_t& l) { return l.idle.size() >= 3; }, 30s));
    d->close();  // waits for the callback: `at` is complete and no longer written
    EXPECT_EQ(Sink::get().log(d).idle, (std::vector<int>{2, 2, 0}));
    ASSERT_EQ(at.size(), 3u);
    EXPECT_NEAR(at[0], 6.0, 2.0);
    EXPECT_NEAR(at[1], 12.0, 2.0);
    EXPECT_NEAR(at[2], 18.0, 2.0);
}

TEST_F(DeviceRealTime, NodeThatNeverOpensGivesUpAfterTwentyAttempts)
{
    vtel::phone_cfg_t cfg;
    cfg.chip = te_chip::sss1629;
    cfg.openable = false;
    auto phone = vtel::plug(cfg);
    CHidDevice dev(s1629_driver, phone.path());
    auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    int r = dev.mount(&parent_, Sink::handler, 1);
    std::string out = testing::internal::GetCapturedStdout();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(phone.open_calls(), 20);
    EXPECT_NE(out.find("unable to open device\n"), std::string::npos);
    EXPECT_GE(took, 9.5);
    EXPECT_LE(took, 20.0);
    dev.close();
}

}  // namespace
