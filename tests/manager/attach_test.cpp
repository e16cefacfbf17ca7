// A telephone from plug to unplug: mount, announcement, events, removal,
// re-announcement, and delivery over the callback and TCP.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "fixture.h"

using namespace mgrtest;

namespace {

class ManagerAttach : public ManagerTest, public testing::WithParamInterface<int> {};

TEST_P(ManagerAttach, AnsweringTelephoneIsAnnouncedOnce)
{
    const int language = GetParam();
    set_language(language);
    start();
    testing::internal::CaptureStdout();
    attached_phone_t p = attach();
    ASSERT_EQ(p.dev, 1);
    // Nothing but the announcement reached the application during the mount.
    std::this_thread::sleep_for(200ms);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("VER = 194\n"), std::string::npos);

    std::vector<event_t> events = log.all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, std::string("{\"dev\":1,\"event\":\"") + kAttached[language] +
                                  "\",\"value\":\"0\"}\n");
    // The telephone was asked for its version once it was open.
    EXPECT_TRUE(p.phone.wait_frame(OP_USB_ONLINE, 0ms));
    EXPECT_TRUE(p.phone.wait_frame(OP_READ_VERSION, 0ms));
}

INSTANTIATE_TEST_SUITE_P(Languages, ManagerAttach, testing::Values(0, 1));

class ManagerEvents : public ManagerTest {};

TEST_F(ManagerEvents, EventsDuringMountAreSwallowedAndDeliveredAfter)
{
    start();
    vtel::phone_cfg_t cfg;
    cfg.version = -1;  // keeps the telephone mounting until it reports
    vtel::CPhone phone = vtel::plug(cfg);
    ASSERT_TRUE(phone.wait_frame(OP_READ_VERSION, 5000ms));
    ASSERT_EQ(phone.press_key("1"), 0);
    ASSERT_EQ(phone.handset(true), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(log.all().empty());

    ASSERT_EQ(phone.report_version(201), 0);
    auto attached = wait_event(is_attached);
    ASSERT_TRUE(attached);
    ASSERT_EQ(phone.press_key("1"), 0);
    auto key = wait_event(is_key);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->text, "{\"dev\":1,\"event\":\"电话按键\",\"value\":\"1\"}\n");
    std::vector<event_t> events = log.all();
    ASSERT_EQ(events.size(), 2u) << "the keys pressed during the mount stay swallowed";
    EXPECT_TRUE(is_attached(events[0]));
}

// Once online a telephone never mounts again, so the mount's report handler
// serves it for good: a second version answer is an event like any other,
// neither announces the telephone again nor repeats the mount's queries.
TEST_F(ManagerEvents, VersionAnswerOnceOnlineIsAnEventNotANewMount)
{
    start();
    attached_phone_t p = attach();
    std::this_thread::sleep_for(200ms);  // the mount's queries are written
    const size_t frames = p.phone.frames().size();
    ASSERT_EQ(p.phone.report_version(202), 0);
    ASSERT_EQ(p.phone.press_key("2"), 0);
    ASSERT_TRUE(wait_event(is_key));
    std::this_thread::sleep_for(200ms);
    std::vector<event_t> events = log.all();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(is_attached(events[0]));
    EXPECT_EQ(events[1].text, "{\"dev\":1,\"event\":\"取版本号\",\"value\":202}\n");
    EXPECT_TRUE(is_key(events[2]));
    EXPECT_EQ(p.phone.frames().size(), frames);
}

TEST_F(ManagerEvents, TwoFramesInOneReportAreTwoEvents)
{
    start();
    attached_phone_t p = attach();
    // A frame of no event first, so that the chip's repetition filter
    // (which compares the fourth byte) lets the next report through.
    const uint8_t filler[] = {0x00, 0xFF, 0x01, 0x54};
    ASSERT_EQ(p.phone.inject_report(filler), 0);
    const uint8_t two[] = {0x00, 0xFF, 0x02, 0xE0, 0x7D, 0xFF, 0x02, 0xE0, 0x7C};
    ASSERT_EQ(p.phone.inject_report(two), 0);
    auto second = wait_event(is_key, 2000ms, 2);
    ASSERT_TRUE(second);
    std::vector<event_t> keys;
    for (const event_t& e : log.all())
        if (is_key(e))
            keys.push_back(e);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].json["value"].asString(), "1");
    EXPECT_EQ(keys[1].json["value"].asString(), "2");
}

TEST_F(ManagerEvents, RemovalOnlyForAnnouncedTelephones)
{
    expect_error("read failed");  // unplugged before the scan closes it
    start();
    attached_phone_t online = attach();
    vtel::phone_cfg_t cfg;
    cfg.version = -1;
    vtel::CPhone mounting = vtel::plug(cfg);
    ASSERT_TRUE(mounting.wait_frame(OP_READ_VERSION, 5000ms));

    mounting.unplug();
    ASSERT_TRUE(mounting.wait_closed(3000ms)) << "the scan closes a vanished telephone";
    online.phone.unplug();
    auto removed = wait_event(is_removed, 3000ms);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->text,
              "{\"dev\":" + std::to_string(online.dev) + ",\"event\":\"电话机拔出\"}\n");
    ASSERT_TRUE(online.phone.wait_closed(3000ms));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log.count(is_removed), 1u);
    EXPECT_EQ(hid_remount_dev(), 0);
}

// Telephones of several chips side by side.
vtel::phone_cfg_t chip(vtel::te_chip c)
{
    vtel::phone_cfg_t cfg;
    cfg.chip = c;
    return cfg;
}

TEST_F(ManagerEvents, FirstTelephoneAnswersTheVersionQueryOfTheSecond)
{
    start();
    attached_phone_t first = attach();
    attached_phone_t second = attach(chip(vtel::te_chip::ht82r83x));
    EXPECT_EQ(second.dev, first.dev + 1);
    auto answer = wait_event(
        [&](const event_t& e) { return e.name() == "取版本号" && e.dev() == first.dev; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->json["value"].asInt(), 194);
}

// SSS1629 telephones answering at the same moment with the same reports: the
// repetition check of one telephone must not drop another's report.
TEST_F(ManagerEvents, SeveralSss1629TelephonesAnswerAtOnce)
{
    start();
    std::vector<attached_phone_t> phones;
    for (int i = 0; i < 3; ++i)
        phones.push_back(attach(chip(vtel::te_chip::sss1629)));
    // The same key twice: each telephone's second report repeats its first.
    const struct {
        const char* key;
        size_t per_phone;  // events of that key from each telephone so far
    } rounds[] = {{"5", 1}, {"5", 2}, {"9", 1}};
    for (const auto& r : rounds) {
        SCOPED_TRACE(std::string("key ") + r.key + ", round of " + std::to_string(r.per_phone));
        const size_t before = log.count(is_key);
        std::vector<std::thread> pressers;
        for (attached_phone_t& p : phones)
            pressers.emplace_back([&p, &r] { EXPECT_EQ(p.phone.press_key(r.key), 0); });
        for (std::thread& t : pressers)
            t.join();
        ASSERT_TRUE(wait_event(is_key, 3000ms, before + phones.size()));
        for (attached_phone_t& p : phones) {
            const std::string key = r.key;
            EXPECT_EQ(log.count([&](const event_t& e) {
                return is_key(e) && e.dev() == p.dev && e.json["value"].asString() == key;
            }),
                      r.per_phone)
                << "telephone " << p.dev;
        }
    }
}

TEST_F(ManagerEvents, RemountAnnouncesOnTheCallingThread)
{
    start();
    EXPECT_EQ(hid_remount_dev(), 0);
    attached_phone_t a = attach();
    attached_phone_t b = attach(chip(vtel::te_chip::tl8258));
    const size_t before = log.all().size();
    EXPECT_EQ(hid_remount_dev(), 2);
    std::vector<event_t> events = log.all();
    ASSERT_EQ(events.size(), before + 2) << "delivered before hid_remount_dev returned";
    for (size_t i = before; i < events.size(); ++i) {
        EXPECT_EQ(events[i].thread, std::this_thread::get_id());
        EXPECT_TRUE(is_attached(events[i]));
        EXPECT_FALSE(events[i].json.isMember("value"));
    }
    EXPECT_EQ(events[before].text,
              "{\"dev\":" + std::to_string(a.dev) + ",\"event\":\"电话机插入 \"}\n");
    EXPECT_EQ(events[before + 1].dev(), b.dev);
}

TEST_F(ManagerEvents, TcpOnlyGetsOneLinePerEventButNoMountAnnouncement)
{
    TcpPeer peer;
    ASSERT_EQ(hid_server_start_tcp(peer.port(), nullptr), 0);
    ASSERT_TRUE(peer.accept_client(2000ms));
    vtel::CPhone phone = vtel::plug();
    // The mount's announcement is not sent over TCP; a re-announcement is,
    // once the telephone is online.
    EXPECT_FALSE(peer.read_line(300ms));
    std::optional<std::string> line;
    for (int i = 0; i < 50 && !line; ++i) {
        EXPECT_EQ(hid_remount_dev(), 1);
        line = peer.read_line(100ms);
    }
    EXPECT_EQ(line, "{\"dev\":1,\"event\":\"电话机插入 \"}\n");
    ASSERT_EQ(phone.press_key("1"), 0);
    ASSERT_EQ(phone.press_key("2"), 0);
    EXPECT_EQ(peer.read_line(2000ms), "{\"dev\":1,\"event\":\"电话按键\",\"value\":\"1\"}\n");
    EXPECT_EQ(peer.read_line(2000ms), "{\"dev\":1,\"event\":\"电话按键\",\"value\":\"2\"}\n");
    EXPECT_FALSE(peer.read_line(200ms));
}

TEST_F(ManagerEvents, BothChannelsCarryTheSameText)
{
    // The callback set by one start stays for the next.
    start();
    hid_server_stop();
    TcpPeer peer;
    ASSERT_EQ(hid_server_start_tcp(peer.port(), "127.0.0.1"), 0);
    ASSERT_TRUE(peer.accept_client(2000ms));
    attached_phone_t p = attach();
    ASSERT_EQ(p.phone.press_key("#"), 0);
    auto key = wait_event(is_key);
    ASSERT_TRUE(key);
    EXPECT_EQ(peer.read_line(2000ms), key->text) << "the announcement went to the callback only";
}

// Counts the events handed to the callback, without keeping them.
struct event_counter_t {
    std::atomic<size_t> keys{0};
    std::atomic<size_t> attached{0};

    static int callback(void* user, const char* text, int length)
    {
        auto* self = static_cast<event_counter_t*>(user);
        const std::string_view t(text, static_cast<size_t>(length));
        if (t.find("\"电话按键\"") != std::string_view::npos)
            ++self->keys;
        else if (t.find(kAttached[0]) != std::string_view::npos)
            ++self->attached;
        return 0;
    }
    // Waits until `count` keys arrived; false when none came for `stall`.
    bool wait_keys(size_t count, std::chrono::milliseconds stall) const
    {
        size_t seen = keys;
        auto last_progress = clock::now();
        while (keys < count) {
            std::this_thread::sleep_for(1ms);
            if (keys != seen) {
                seen = keys;
                last_progress = clock::now();
            } else if (clock::now() - last_progress > stall) {
                return false;
            }
        }
        return true;
    }
};

// The sum of the counts in the library's "... event lines dropped" lines.
size_t dropped_in(const std::string& out, size_t* log_lines)
{
    const std::string mark = " event lines dropped";
    size_t sum = 0;
    *log_lines = 0;
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
        size_t begin = out.find_last_not_of("0123456789", at - 1) + 1;
        sum += std::stoul(out.substr(begin, at - begin));
        ++*log_lines;
    }
    return sum;
}

// A TCP peer that accepts and never reads blocks no thread of the
// library. Every event reaches the callback; the TCP channel drops the lines
// that do not fit (logged at most once a second), keeps its lines whole and
// goes on once the peer reads; stop returns at once.
TEST_F(ManagerEvents, TcpPeerThatNeverReadsBlocksNothing)
{
    expect_error("TCP event peer does not read");
    event_counter_t counter;
    ASSERT_EQ(hid_server_start(&event_counter_t::callback, &counter), 0);
    hid_server_stop();  // the callback stays for the TCP start
    TcpPeer peer(64 * 1024);
    ASSERT_EQ(hid_server_start_tcp(peer.port(), nullptr), 0);
    ASSERT_TRUE(peer.accept_client(2000ms));
    vtel::phone_cfg_t cfg;
    cfg.chip = vtel::te_chip::tl8258;  // 8 frame bytes per input report: two key frames
    vtel::CPhone phone = vtel::plug(cfg);
    for (int i = 0; i < 500 && counter.attached == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(counter.attached, 1u);

    // 100,000 key events of 45 bytes: more than the two sockets' buffers
    // hold (about 4 MB on loopback: the sender's at most, tcp_wmem, and the
    // peer's 64 kB).
    constexpr size_t total = 100000;
    constexpr size_t batch = 500;  // 250 reports: within a handle's queue
    const uint8_t codes[] = {0xEC, 0x7D, 0x7C, 0x7B, 0xBD, 0xBC, 0xBB, 0xDD, 0xDC, 0xDB};
    std::string out;
    size_t log_lines = 0;
    {
        StdoutCapture tap;  // the library's log lines
        const auto t0 = clock::now();
        for (size_t sent = 0; sent < total; sent += batch) {
            // Whole frames, two to a report: none waits in the decoder for
            // its rest (which it drops after 500 ms).
            std::vector<uint8_t> bytes;
            for (size_t i = 0; i < batch; ++i)
                bytes.insert(bytes.end(), {0xFF, 0x02, 0xE0, codes[(sent + i) % 10]});
            ASSERT_EQ(phone.send_bytes(bytes), 0);
            if (!counter.wait_keys(sent + batch, 5000ms)) {
                peer.close_client();  // lets a blocked library go on, so that the test ends
                std::fprintf(stderr, "stalled after %zu events\n", counter.keys.load());
                FAIL() << "the callback stalled after " << counter.keys << " events";
            }
        }
        const auto flood = clock::now() - t0;
        EXPECT_EQ(counter.keys, total);
        std::fprintf(stderr, "measured: %zu events in %lld ms\n", total,
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(flood).count()));

        // The peer reads at last: whole lines, every one a key.
        size_t lines = 0;
        while (std::optional<std::string> line = peer.read_line(500ms)) {
            ASSERT_EQ(parse_json(*line)["event"].asString(), "电话按键") << *line;
            ++lines;
        }
        EXPECT_GT(lines, 0u);
        EXPECT_LT(lines, total) << "the peer did not read: lines were dropped";
        // The channel goes on: the next event arrives whole, after the rest
        // of a line that the socket had taken only in part.
        ASSERT_EQ(phone.press_key("5"), 0);
        std::optional<std::string> last;
        while (std::optional<std::string> line = peer.read_line(1000ms)) {
            last = line;
            ++lines;
        }
        ASSERT_TRUE(last);
        EXPECT_EQ(*last, "{\"dev\":1,\"event\":\"电话按键\",\"value\":\"5\"}\n");
        EXPECT_EQ(counter.keys, total + 1);

        const auto before_stop = clock::now();
        hid_server_stop();
        const auto took = clock::now() - before_stop;
        EXPECT_LT(took, 1000ms);
        out = tap.text();
        const size_t dropped = dropped_in(out, &log_lines);
        EXPECT_EQ(lines + dropped, total + 1) << "every line either reached the peer or is counted";
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(clock::now() - t0).count();
        EXPECT_LE(log_lines, static_cast<size_t>(seconds) + 2) << "at most one log line a second";
        std::fprintf(stderr,
                     "measured: stop took %lld ms; %zu lines reached the peer, %zu were dropped, "
                     "reported in %zu log lines over %lld s\n",
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                     lines, dropped, log_lines, static_cast<long long>(seconds));
    }
    EXPECT_GE(log_lines, 1u);
}

// A callback that answers each announcement, key and removal with a state
// query: to the telephone concerned, or for a removal to every telephone.
struct answering_t {
    EventLog log;
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};

    static int callback(void* user, const char* text, int length)
    {
        auto* self = static_cast<answering_t*>(user);
        event_t e;
        e.json = parse_json(std::string(text, static_cast<size_t>(length)));
        if (is_attached(e) || is_key(e) || is_removed(e)) {
            const int rc = hid_send_cmd("电话状态查询", nullptr, is_removed(e) ? -1 : e.dev());
            ++(rc == 3 ? self->answered : self->failed);
        }
        return EventLog::callback(&self->log, text, length);
    }
};

// hid_send_cmd from inside the callback is allowed on every thread the
// callback runs on: a reader thread (keys), the timer or a reader thread
// (announcements), the scan thread (removals).
TEST_F(ManagerEvents, CallbackMayAnswerAnEventWithACommand)
{
    expect_error("read failed");
    constexpr uint8_t OP_STATE_QUERY = 0x21;
    answering_t a;
    ASSERT_EQ(hid_server_start(&answering_t::callback, &a), 0);
    vtel::CPhone first = vtel::plug();
    ASSERT_TRUE(a.log.wait(is_attached, 5000ms));
    EXPECT_TRUE(first.wait_frame(OP_STATE_QUERY, 3000ms)) << "answer to the announcement";
    vtel::phone_cfg_t cfg;
    cfg.chip = vtel::te_chip::ht82r83x;
    vtel::CPhone second = vtel::plug(cfg);
    ASSERT_TRUE(a.log.wait(is_attached, 5000ms, 2));
    EXPECT_TRUE(second.wait_frame(OP_STATE_QUERY, 3000ms)) << "answer to the announcement";
    for (const char* k : {"1", "2", "3"}) {
        ASSERT_EQ(second.press_key(k), 0);
        EXPECT_TRUE(second.wait_frame(OP_STATE_QUERY, 3000ms)) << "answer to key " << k;
    }
    first.unplug();
    ASSERT_TRUE(a.log.wait(is_removed, 5000ms));
    EXPECT_TRUE(second.wait_frame(OP_STATE_QUERY, 3000ms)) << "answer to the removal";
    // Every answer's state reply is an event of its own, not answered again.
    EXPECT_EQ(a.answered, 6);
    EXPECT_EQ(a.failed, 0);
    hid_server_stop();
}

TEST_F(ManagerEvents, DeadTcpPeerDoesNotStopTheCallback)
{
    start();
    hid_server_stop();
    TcpPeer peer;
    ASSERT_EQ(hid_server_start_tcp(peer.port(), nullptr), 0);
    ASSERT_TRUE(peer.accept_client(2000ms));
    attached_phone_t p = attach();
    peer.close_client();
    peer.close_listener();
    // The first write after the close draws a reset, the later ones EPIPE:
    // the process must survive all of them and the callback see every event.
    const char* keys[] = {"1", "2", "3", "4", "5", "6"};
    for (const char* k : keys) {
        ASSERT_EQ(p.phone.press_key(k), 0);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(wait_event(is_key, 3000ms, std::size(keys)));
}

}  // namespace
