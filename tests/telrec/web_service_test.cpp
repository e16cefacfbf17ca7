// The page's server beside the running service (its own threads and its own
// connection to the log, while the service's loop writes): a call in
// progress appears in /api/live and leaves it, its row and recording are
// served, and stopping the service with a client polling stops the page.
// Under ThreadSanitizer too (label concurrency).
#include <httplib.h>

#include "web_auth.h"
#include "web_service_fixture.h"

namespace {

using namespace telrec_web_test;

class TelrecWebPolling : public TelrecWebService {
protected:
    Json::Value get_json(int port, const std::string& path)
    {
        httplib::Client c("127.0.0.1", port);
        std::string error;
        const std::string token = read_token(token_path(data()), error).value_or("");
        auto r = c.Get(path.c_str(), {{"Cookie", std::string(kSessionCookie) + "=" + token}});
        Json::Value v;
        if (r && r->status == 200)
            Json::Reader().parse(r->body, v);
        return v;
    }
};

TEST_F(TelrecWebPolling, CallInProgressAppearsEndsAndItsRecordingIsServed)
{
    const int port = start_service();
    ASSERT_GT(port, 0);
    // A client polling as the page does, all through the call.
    std::atomic<bool> polling{true};
    std::atomic<int> polls{0};
    std::thread poller([&] {
        while (polling) {
            get_json(port, "/api/live");
            get_json(port, "/api/calls?limit=5");
            ++polls;
            std::this_thread::sleep_for(20ms);
        }
    });

    vtel_do("call 4711");
    vtel_do("ring");
    vtel_do("handset up");
    Json::Value live;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        live = get_json(port, "/api/live");
        if (live.size() == 1)
            break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0]["number"].asString(), "4711");
    EXPECT_EQ(live[0]["status"].asString(), "in progress");
    const int64_t id = live[0]["id"].asInt64();
    std::this_thread::sleep_for(1500ms);
    vtel_do("handset down");

    Json::Value calls;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        calls = get_json(port, "/api/calls");
        if (calls["calls"].size() == 1 && calls["calls"][0]["status"] == "recorded")
            break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(calls["calls"].size(), 1u);
    EXPECT_EQ(calls["calls"][0]["id"].asInt64(), id);
    EXPECT_EQ(calls["calls"][0]["status"].asString(), "recorded");
    EXPECT_EQ(get_json(port, "/api/live").size(), 0u);

    // The recording as the log names it, byte for byte.
    CCallLog log;
    ASSERT_TRUE(log.open(data() + "/calls.db", true));
    const std::string file = log.list({})->at(0).recording;
    httplib::Client c("127.0.0.1", port);
    std::string error;
    const std::string token = read_token(token_path(data()), error).value_or("");
    auto r = c.Get(("/api/calls/" + std::to_string(id) + "/recording").c_str(),
                   {{"Cookie", std::string(kSessionCookie) + "=" + token}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, support::read_file(file));
    EXPECT_GT(r->body.size(), 1000u);

    // Stopping the service with the client still polling: the page stops,
    // its secret goes.
    EXPECT_GT(polls.load(), 10);
    stop_ = true;
    thread_.join();
    EXPECT_EQ(exit_code_, 0);
    polling = false;
    poller.join();
    EXPECT_FALSE(fs::exists(token_path(data())));
    httplib::Client after("127.0.0.1", port);
    EXPECT_FALSE(after.Get("/api/live"));
}

}  // namespace
