// The page with the office's call log (--database) on a real PostgreSQL 15
// server (support/postgres_server.h): two desks' calls listed newest first,
// paged, filtered and charted; this desk's recording served, another desk's
// only from the shared folder, else "on desk X"; another desk's call not
// deleted; and the desk's own log, said so, while the server is stopped.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <set>

#include "call_log.h"
#include "files.h"
#include "office_log.h"
#include "support/error_lines.h"
#include "support/postgres_server.h"
#include "web_auth.h"
#include "web_server.h"

namespace {

using namespace telrec;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test adds its calls first and only then calls start(), because the web server reads the
// office settings when it starts; SetUp leaves a PostgreSQL server with its own secret, a
// temporary folder with a recordings subfolder, a token, this desk's log in calls.db and a
// connection to the office.
class TelrecWebOffice : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here still runs TearDown, but capturing_ stays false and dir_ empty, so nothing
        // is read or removed.
        if (!support::CPostgresServer::available())
            GTEST_SKIP() << "PostgreSQL 15 is not installed: the page on the office is not tested";
        ASSERT_TRUE(pg_.create("page-secret-3")) << pg_.error();
        // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the created folder's path.
        char tmpl[] = "/tmp/telrec_web_office_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ + "/recordings");
        std::string error;
        // The same token string serves as the session cookie in get() and also as the token header
        // in post().
        const auto t = create_token(dir_ + "/web.token", error);
        ASSERT_TRUE(t) << error;
        token_ = *t;
        ASSERT_TRUE(log_.open(dir_ + "/calls.db")) << log_.error();
        ASSERT_TRUE(office_.connect(pg_.url())) << office_.error();
        // Capture begins only after setup succeeded, so TearDown checks the lines printed by the
        // tests and the server.
        testing::internal::CaptureStderr();
        capturing_ = true;
    }

    void TearDown() override
    {
        // The server is stopped before stderr is read, so its last lines are in the capture too.
        web_.stop();
        if (capturing_) {
            // Falling back is said on the page, never as an error line.
            const std::string err = testing::internal::GetCapturedStderr();
            std::cerr << err;
            // Any line reported here fails the test; in particular, the fallback to the desk's own
            // log while the office is down must print nothing that is flagged.
            for (const std::string& line : testlog::unexpected_lines(err, {"telrec: "}, {}, {}))
                ADD_FAILURE() << "unexpected error line: " << line;
        }
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    // A finished call of desk at t0 + second; logged here too when it is
    // this desk's, sent to the office either way.
    CCallRow add(const std::string& desk, int second, const std::string& recording = "")
    {
        CCallRow r;
        r.desk = desk;
        r.serial = "S-" + desk;
        r.product = "Phone";
        // Odd seconds are incoming and even ones outgoing; the number is 0301 followed by 1000 +
        // second, so second 5 gives 03011005.
        r.direction = second % 2 ? "in" : "out";
        r.number = "0301" + std::to_string(1000 + second);
        // Integer division puts seconds 0, 1 and 2 in t0_'s minute, 3 to 5 in the next, and so on,
        // so second 16 starts five minutes later; the shared start times exercise the id tie-break
        // in the listing.
        r.start = t0_ + std::chrono::seconds(second / 3 * 60);  // three to a minute
        r.end = r.start + 30s;
        r.status = kStatusRecorded;
        if (!recording.empty()) {
            r.recording = recording;
            // The body names the second, so a served recording shows which call it belongs to;
            // r.size is fixed at 12.
            support::write_file(recording, "ID3-bytes-" + std::to_string(second));
            r.size = 12;
        }
        // This desk's row gets its uuid and id from the insert into its own log; another desk's
        // row gets a fixed uuid ending in 100000000000 + second, e.g. ...-100000000004 for second
        // 4.
        if (desk == kHere)
            EXPECT_TRUE(log_.insert(r)) << log_.error();
        else
            r.uuid = "6a1f4c3e-0000-4000-8000-" + std::to_string(100000000000 + second);
        // Every row goes to the office, this desk's included, so the office lists both desks.
        EXPECT_TRUE(office_.upsert(r)) << office_.error();
        return r;
    }

    void start()
    {
        std::string error;
        // Must come before web_.start; the recordings folder is the only place from which another
        // desk's file is served.
        web_.use_office(pg_.url(), kHere, dir_ + "/recordings");
        // Port 0 lets the server pick a free port, which web_.port() then reports to the clients.
        ASSERT_TRUE(web_.start(dir_ + "/calls.db", 0, token_, error)) << error;
    }

    httplib::Result get(const std::string& path)
    {
        httplib::Client c("127.0.0.1", web_.port());
        return c.Get(path.c_str(), {{"Cookie", std::string(kSessionCookie) + "=" + token_}});
    }

    httplib::Result post(const std::string& path)
    {
        httplib::Client c("127.0.0.1", web_.port());
        return c.Post(
            path.c_str(),
            {{"Cookie", std::string(kSessionCookie) + "=" + token_}, {kTokenHeader, token_}}, "",
            "text/plain");
    }

    // A failed request or an unparsable body leaves a null value, so the checks fail on missing
    // fields instead of crashing.
    static Json::Value json(const httplib::Result& r)
    {
        Json::Value v;
        if (r)
            Json::Reader().parse(r->body, v);
        return v;
    }

    // The office's id of the call with this uuid.
    int64_t office_id(const std::string& uuid)
    {
        // psql returns text with a trailing newline, which stoll ignores; no matching row gives an
        // empty string and stoll throws.
        return std::stoll(pg_.psql("SELECT id FROM calls WHERE uuid = '" + uuid + "'"));
    }

    static constexpr const char* kHere = "desk-here";
    support::CPostgresServer pg_;
    std::string dir_;
    std::string token_;
    CCallLog log_;
    COfficeLog office_;
    CWebServer web_;
    bool capturing_ = false;
    // A fixed t0_ makes every start time, and so the listing order, the same on each run.
    const time_point t0_ = std::chrono::system_clock::from_time_t(1'765'000'000);
};

TEST_F(TelrecWebOffice, ListsPagesFiltersAndChartsBothDesks)
{
    std::vector<CCallRow> rows;
    // Seconds 0 to 16 alternate between desks: the nine even seconds go to desk-there and the
    // eight odd ones to this desk.
    for (int i = 0; i < 17; ++i)
        rows.push_back(add(i % 2 ? kHere : "desk-there", i));
    start();
    std::vector<Json::Value> seen;
    std::string next;
    // Seventeen calls in pages of three need six pages; the limit of 20 only stops a "next" that
    // never turns null.
    for (int page = 0; page < 20; ++page) {
        const Json::Value v = json(get("/api/calls?limit=3" + next));
        ASSERT_TRUE(v["office"].asBool()) << v;
        EXPECT_FALSE(v["office_down"].asBool());
        for (const Json::Value& c : v["calls"])
            seen.push_back(c);
        if (v["next"].isNull())
            break;
        // The cursor asks for calls before the last listed call's start and id, the same pair the
        // ordering uses.
        next = "&before_start=" + v["next"]["start"].asString() +
               "&before_id=" + v["next"]["id"].asString();
    }
    ASSERT_EQ(seen.size(), rows.size());
    std::set<std::string> desks;
    std::set<int64_t> ids;
    for (size_t i = 0; i < seen.size(); ++i) {
        desks.insert(seen[i]["desk"].asString());
        EXPECT_TRUE(ids.insert(seen[i]["id"].asInt64()).second) << seen[i];
        if (i > 0) {
            const std::string a = seen[i - 1]["start_utc"].asString();
            const std::string b = seen[i]["start_utc"].asString();
            // Starts must fall, or stay equal with a falling id; this relies on start_utc strings
            // sorting as their times do.
            EXPECT_TRUE(b < a || (b == a && seen[i]["id"].asInt64() < seen[i - 1]["id"].asInt64()))
                << i;
        }
    }
    EXPECT_EQ(desks, (std::set<std::string>{kHere, "desk-there"}));
    // The newest call is the last one added, second 16, alone in its minute.
    EXPECT_EQ(seen.front()["number"].asString(), rows.back().number);

    const Json::Value there = json(get("/api/calls?limit=500&telephone=S-desk-there"));
    EXPECT_EQ(there["calls"].size(), 9u);
    for (const Json::Value& c : there["calls"])
        EXPECT_EQ(c["desk"].asString(), "desk-there");
    const Json::Value out_there =
        json(get("/api/calls?limit=500&telephone=S-desk-there&direction=out&number=0301101"));
    ASSERT_EQ(out_there["calls"].size(), 4u) << out_there;  // 1010 .. 1016, even
    const Json::Value chart = json(get("/api/chart?telephone=S-desk-there"));
    int64_t total = 0;
    for (const Json::Value& n : chart["hours"])
        total += n.asInt64();
    // Each of desk-there's nine calls is counted in exactly one hour.
    EXPECT_EQ(total, 9);
    const Json::Value phones = json(get("/api/telephones"));
    ASSERT_EQ(phones.size(), 2u) << phones;
    EXPECT_EQ(phones[0]["serial"].asString(), "S-desk-here");
}

TEST_F(TelrecWebOffice, RecordingsAndDeletesOfAnotherDeskAreItsOwn)
{
    const CCallRow mine = add(kHere, 1, dir_ + "/recordings/mine.mp3");
    const CCallRow shared = add("desk-there", 2, dir_ + "/recordings/shared.mp3");
    // A file this desk can read but outside the shared folder: not served.
    const CCallRow far = add("desk-there", 3, dir_ + "/far.mp3");
    const CCallRow gone = add("desk-there", 4, dir_ + "/recordings/gone.mp3");
    fs::remove(gone.recording);
    start();
    std::map<std::string, Json::Value> by_number;
    const auto listed = get("/api/calls");
    ASSERT_TRUE(listed);
    const Json::Value list = json(listed);
    for (const Json::Value& c : list["calls"])
        by_number[c["number"].asString()] = c;
    // All four calls are listed, including the one whose file is missing.
    ASSERT_EQ(by_number.size(), 4u) << listed->body;
    EXPECT_TRUE(by_number[mine.number]["playable"].asBool());
    EXPECT_TRUE(by_number[shared.number]["playable"].asBool());
    EXPECT_FALSE(by_number[far.number]["playable"].asBool());
    EXPECT_FALSE(by_number[gone.number]["playable"].asBool());

    const struct {
        const CCallRow& call;
        int status;
        const char* says;
    } cases[] = {
        {mine, 200, "ID3-bytes-1"},
        {shared, 200, "ID3-bytes-2"},
        {far, 404, "on desk desk-there"},
        {gone, 404, "on desk desk-there"},
    };
    for (const auto& c : cases) {
        // Every case, this desk's call included, is fetched by its office id with office=1.
        const std::string id = std::to_string(office_id(c.call.uuid));
        const auto r = get("/api/calls/" + id + "/recording?office=1");
        ASSERT_TRUE(r) << c.call.number;
        EXPECT_EQ(r->status, c.status) << c.call.number;
        EXPECT_NE(r->body.find(c.says), std::string::npos) << r->body;
    }

    // Another desk's call stays, with the reason; this desk's goes, the row
    // of its own log, the file, and at once the office's row (the removal
    // sync, still told, then removes nothing).
    const auto refused =
        post("/api/calls/" + std::to_string(office_id(shared.uuid)) + "/delete?office=1");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);
    // The refusal names the desk that owns the call.
    EXPECT_NE(json(refused)["error"].asString().find("desk-there"), std::string::npos);
    EXPECT_TRUE(fs::exists(shared.recording));
    const auto deleted =
        post("/api/calls/" + std::to_string(office_id(mine.uuid)) + "/delete?office=1");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 200) << deleted->body;
    EXPECT_FALSE(log_.get(mine.id));
    EXPECT_FALSE(fs::exists(mine.recording));
    const auto removed = log_.removed();
    ASSERT_TRUE(removed) << log_.error();
    // The uuid is still queued for the removal sync even though the office row is already deleted.
    EXPECT_EQ(*removed, std::vector<std::string>{mine.uuid});
    // The page's next list has it no more; the other desk's call stays.
    EXPECT_EQ(pg_.psql("SELECT count(*) FROM calls WHERE uuid = '" + mine.uuid + "'"), "0\n");
    const Json::Value after = json(get("/api/calls"));
    ASSERT_EQ(after["calls"].size(), 3u) << after;
    for (const Json::Value& c : after["calls"])
        EXPECT_NE(c["number"].asString(), mine.number);
}

TEST_F(TelrecWebOffice, AStoppedServerLeavesTheDesksOwnLogSaidSo)
{
    const CCallRow mine = add(kHere, 1, dir_ + "/recordings/mine.mp3");
    add("desk-there", 2);
    start();
    EXPECT_EQ(json(get("/api/calls"))["calls"].size(), 2u);
    const int64_t id = office_id(mine.uuid);
    office_.disconnect();
    ASSERT_TRUE(pg_.stop()) << pg_.error();
    const Json::Value v = json(get("/api/calls"));
    EXPECT_FALSE(v["office"].asBool()) << v;
    EXPECT_TRUE(v["office_down"].asBool()) << v;
    // With the office away, only this desk's own row remains, under its local id.
    ASSERT_EQ(v["calls"].size(), 1u) << v;
    EXPECT_EQ(v["calls"][0]["id"].asInt64(), mine.id);
    EXPECT_EQ(json(get("/api/telephones")).size(), 1u);
    // An office's id is never taken for the desk's own while it is away.
    const auto r = post("/api/calls/" + std::to_string(id) + "/delete?office=1");
    ASSERT_TRUE(r);
    // The office id from before the outage is refused with 503 rather than looked up in the desk's
    // own log, so the row stays.
    EXPECT_EQ(r->status, 503);
    EXPECT_TRUE(log_.get(mine.id));
    // The desk's own ids still play.
    const auto rec = get("/api/calls/" + std::to_string(mine.id) + "/recording");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->status, 200);
}

}  // namespace
