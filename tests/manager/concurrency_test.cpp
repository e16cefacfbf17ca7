// Several telephones, commands from several application threads while
// telephones are plugged and unplugged, and stops while commands are being
// written, and a process that ends while the library runs. Run under
// ThreadSanitizer as well.
#include <atomic>
#include <cstdlib>

#include "fixture.h"

using namespace mgrtest;

namespace {

class ManagerConcurrency : public ManagerTest {};

TEST_F(ManagerConcurrency, CommandsWhileTelephonesComeAndGo)
{
    // Telephones leave while they are read and written.
    expect_error("read failed");
    expect_error("hid write failed");
    start();
    // Every chip, and two SSS1629 telephones whose repetition checks are
    // each their own.
    std::vector<attached_phone_t> steady;
    for (vtel::te_chip c : {vtel::te_chip::sss1629, vtel::te_chip::ht82r83x, vtel::te_chip::tl8258,
                            vtel::te_chip::sss1629}) {
        vtel::phone_cfg_t cfg;
        cfg.chip = c;
        steady.push_back(attach(cfg));
    }

    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&, t] {
            const char* names[] = {"话机静音", "DTMF发送", "开启留言灯"};
            while (!done) {
                int device = (t == 0) ? -1 : steady[static_cast<size_t>(t)].dev;
                int rc = hid_send_cmd(names[t], "1234", device);
                // A telephone unplugged under the write refuses it.
                EXPECT_TRUE(rc >= 0 || rc == ERR_DEVICE) << rc;
                ++sent;
                EXPECT_GE(hid_remount_dev(), 3);
            }
        });
    }
    // Telephones plugged and unplugged meanwhile, some of them mid-mount.
    for (int round = 0; round < 4; ++round) {
        vtel::CPhone extra = vtel::plug();
        std::this_thread::sleep_for(std::chrono::milliseconds(60 * round));
        extra.press_key("3");
        extra.unplug();
        EXPECT_TRUE(extra.wait_closed(5000ms));
    }
    done = true;
    for (std::thread& t : senders)
        t.join();
    EXPECT_GT(sent.load(), 3);

    // The steady telephones are still there and delivering, all at once.
    for (attached_phone_t& p : steady)
        EXPECT_EQ(p.phone.press_key("7"), 0);
    for (attached_phone_t& p : steady) {
        EXPECT_TRUE(wait_event(
            [&](const event_t& e) {
                return is_key(e) && e.dev() == p.dev && e.json["value"].asString() == "7";
            },
            3000ms))
            << p.dev;
    }
}

// The device map changes with every mount and removal while commands and
// listings read it on application threads: many quick changes, so that
// ThreadSanitizer sees an unguarded read of the map in every run.
TEST_F(ManagerConcurrency, CommandsAndListingsWhileTelephonesMountAndUnmountFast)
{
    expect_error("read failed");
    expect_error("hid write failed");
    start();
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&, t] {
            std::vector<char> json(16384);
            while (!done) {
                if (t == 0) {
                    const int rc = hid_send_cmd("话机静音", nullptr, -1);
                    EXPECT_TRUE(rc >= 0 || rc == ERR_DEVICE) << rc;
                } else {
                    EXPECT_GE(telhid_list_devices(json.data(), int(json.size())), 0);
                }
                ++calls;
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        vtel::CPhone phone = vtel::plug();
        EXPECT_TRUE(wait_event(is_attached, 5000ms, size_t(round) + 1)) << round;
        phone.unplug();
        EXPECT_TRUE(wait_event(is_removed, 5000ms, size_t(round) + 1)) << round;
    }
    done = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_GT(calls.load(), 20);
}

// The first start built the manager and then registered the
// drivers and protocols into its maps, while hid_send_cmd and get_driver on
// other threads could already read them. ThreadSanitizer reports such a race;
// the maps are now filled before the manager is published. Run this as the
// first start of its process (CTest runs every case alone).
TEST_F(ManagerConcurrency, CommandsAndLookupsDuringTheFirstStart)
{
    std::atomic<bool> started{false};
    std::atomic<int> rounds{0};
    std::thread reader([&] {
        for (int after = 0; !started || after < 200; after += started ? 1 : 0) {
            const CHidDriver* drv = get_driver(0x0C761685u);
            if (rounds % 8 == 0) {
                int rc = hid_send_cmd("USB在线", nullptr, -1);
                EXPECT_TRUE(rc == ERR_FAIL || rc >= 0) << rc;
            }
            (void)drv;
            ++rounds;
        }
    });
    while (rounds < 10)
        std::this_thread::yield();
    start();
    started = true;
    reader.join();
    EXPECT_NE(get_driver(0x0C761685u), nullptr);
    EXPECT_GE(attach().dev, 1);
}

TEST_F(ManagerConcurrency, StopWhileCommandsAreWritten)
{
    for (int round = 0; round < 2; ++round) {
        start();
        attach();
        vtel::phone_cfg_t other;
        other.chip = vtel::te_chip::tl8258;
        attach(other);
        const std::string digits(60, '5');  // about 0.7 s of reports each
        std::thread sender([&] {
            int rc = hid_send_cmd("DTMF发送", digits.c_str(), -1);
            EXPECT_TRUE(rc >= 0 || rc == ERR_DEVICE) << rc;
        });
        std::this_thread::sleep_for(100ms);
        hid_server_stop();
        sender.join();
        vtel::reset();
    }
}

// Where the racing starts below deliver: one event log per start, and a
// count of calls that came with another start's user pointer.
struct start_target_t {
    EventLog log;
    std::atomic<int> foreign{0};
};
start_target_t g_start_targets[2];

template <int N>
int start_target_callback(void* user, const char* text, int length)
{
    start_target_t& target = g_start_targets[N];
    if (user != &target)
        ++target.foreign;
    return EventLog::callback(&target.log, text, length);
}

// Two application threads start the library at the same moment, each with
// its own callback and user pointer. One start wins; the telephone's events
// reach the winner's callback, with the winner's pointer, and a start that
// lost has changed nothing.
TEST_F(ManagerConcurrency, RacingStartsKeepTheWinnersCallback)
{
    expect_error("already running");
    vtel::CPhone phone = vtel::plug();
    const hid_event_cb callbacks[2] = {&start_target_callback<0>, &start_target_callback<1>};
    for (int round = 0; round < 8; ++round) {
        size_t before[2];
        for (int i = 0; i < 2; ++i)
            before[i] = g_start_targets[i].log.count(is_attached);
        std::atomic<bool> go{false};
        int rc[2] = {1, 1};
        std::vector<std::thread> racers;
        for (int i = 0; i < 2; ++i) {
            racers.emplace_back([&, i] {
                while (!go)
                    std::this_thread::yield();
                rc[i] = hid_server_start(callbacks[i], &g_start_targets[i]);
            });
        }
        go = true;
        for (std::thread& t : racers)
            t.join();
        ASSERT_EQ((rc[0] == 0) + (rc[1] == 0), 1) << "round " << round;
        const int winner = rc[0] == 0 ? 0 : 1;
        EXPECT_TRUE(g_start_targets[winner].log.wait(is_attached, 5000ms, before[winner] + 1))
            << "round " << round;
        hid_server_stop();
        EXPECT_EQ(g_start_targets[1 - winner].log.count(is_attached), before[1 - winner])
            << "round " << round << ": the losing start's callback took the events";
    }
    EXPECT_EQ(g_start_targets[0].foreign + g_start_targets[1].foreign, 0);
}

// A program that ends without stopping the library: the manager is destroyed
// with the process's static objects, while its threads mount telephones
// that come and go. Under ThreadSanitizer a data race fails the exit code.
TEST_F(ManagerConcurrency, ExitWhileTelephonesComeAndGo)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            start();
            attach();
            for (int round = 0; round < 6; ++round) {
                vtel::CPhone extra = vtel::plug();
                std::this_thread::sleep_for(std::chrono::milliseconds(40 * round));
                extra.unplug();
            }
            // Plugged last, it is being mounted while the process ends.
            vtel::phone_cfg_t silent;
            silent.version = -1;
            vtel::plug(silent);
            std::this_thread::sleep_for(150ms);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
