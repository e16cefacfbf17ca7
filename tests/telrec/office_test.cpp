// The office's shared call log on a real PostgreSQL 15 server
// (postgres_server.h): password authentication, the schema made once by
// desks starting together, the upsert by uuid.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "call_log.h"
#include "office_log.h"
#include "postgres_server.h"
#include "support/temp_dir.h"

namespace {

using namespace telrec;
using std::chrono::seconds;
namespace fs = std::filesystem;

constexpr const char* kPassword = "desk-secret-7";

class TelrecOffice : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!support::CPostgresServer::available())
            GTEST_SKIP() << "PostgreSQL 15 is not installed (" << support::kPostgresBin
                         << "/initdb): the office call log is not tested";
        ASSERT_TRUE(server_.create(kPassword)) << server_.error();
    }

    CCallRow row(const std::string& desk, const std::string& number, int second)
    {
        CCallRow r;
        r.desk = desk;
        r.serial = "S-" + desk;
        r.product = "USB Phone";
        r.direction = "in";
        r.number = number;
        r.start = t0_ + seconds(second);
        r.status = kStatusInProgress;
        return r;
    }

    support::CPostgresServer server_;
    const time_point t0_ = std::chrono::system_clock::from_time_t(1'765'000'000);
};

// Only the right password gets in: the loopback port trusts nobody.
TEST_F(TelrecOffice, AWrongOrMissingPasswordIsRefused)
{
    struct {
        const char* password;
        const char* says;
    } const cases[] = {
        {"wrong", "password authentication failed"},
        {"", "no password supplied"},
    };
    // No ~/.pgpass of the user running the test may help.
    setenv("PGPASSFILE", "/dev/null", 1);
    for (const auto& c : cases) {
        COfficeLog office;
        EXPECT_FALSE(office.connect(server_.url_with(c.password, "postgres")))
            << "password '" << c.password << "'";
        EXPECT_NE(office.error().find(c.says), std::string::npos) << office.error();
        EXPECT_FALSE(office.connected());
    }
    COfficeLog office;
    EXPECT_TRUE(office.connect(server_.url())) << office.error();
    unsetenv("PGPASSFILE");
}

// Desks starting at once make the schema once, under the advisory lock; it
// is the desk log's, in PostgreSQL's words.
TEST_F(TelrecOffice, DesksStartingTogetherMakeTheSchemaOnce)
{
    std::atomic<int> connected{0};
    std::vector<std::string> errors(6);
    std::vector<std::thread> desks;
    for (size_t i = 0; i < errors.size(); ++i)
        desks.emplace_back([&, i] {
            COfficeLog office;
            if (office.connect(server_.url()))
                ++connected;
            else
                errors[i] = office.error();
        });
    for (std::thread& t : desks)
        t.join();
    for (const std::string& e : errors)
        EXPECT_EQ(e, "");
    EXPECT_EQ(connected.load(), 6);
    EXPECT_EQ(server_.psql("SELECT version FROM schema_version"),
              std::to_string(CCallLog::kSchemaVersion) + "\n");
    EXPECT_EQ(server_.psql("SELECT data_type FROM information_schema.columns WHERE "
                           "table_name = 'calls' AND column_name IN ('id', 'size', 'length') "
                           "ORDER BY column_name"),
              "bigint\ndouble precision\nbigint\n");
    // The desk's outbox is not the office's.
    EXPECT_EQ(server_.psql("SELECT count(*) FROM information_schema.columns WHERE "
                           "table_name = 'calls' AND column_name = 'outbox'"),
              "0\n");
}

// A change sent twice (its answer lost) is one row with that change; the
// office reads back what the desk wrote.
TEST_F(TelrecOffice, AnUpsertByUuidKeepsOneRowWithTheLatestState)
{
    COfficeLog office;
    ASSERT_TRUE(office.connect(server_.url())) << office.error();
    CCallRow r = row("desk-a", "0301234", 0);
    // A row without its identity would be merged with any other such row.
    EXPECT_FALSE(office.upsert(r));
    EXPECT_NE(office.error().find("uuid"), std::string::npos) << office.error();
    r.uuid = "6a1f4c3e-0000-4000-8000-000000000001";
    ASSERT_TRUE(office.upsert(r)) << office.error();
    ASSERT_TRUE(office.upsert(r)) << office.error();
    r.answer = r.start + seconds(3);
    r.end = r.start + seconds(65);
    r.recording = "/srv/calls/a.mp3";
    r.size = int64_t(5) << 32;  // beyond 32 bits
    r.length = 62.5;
    r.status = kStatusRecorded;
    ASSERT_TRUE(office.upsert(r)) << office.error();
    ASSERT_TRUE(office.upsert(r)) << office.error();
    CCallRow other = row("desk-b", "0409999", 10);
    other.uuid = "6a1f4c3e-0000-4000-8000-000000000002";
    other.direction = "missed";
    other.status = kStatusMissed;
    ASSERT_TRUE(office.upsert(other)) << office.error();

    std::optional<std::vector<CCallRow>> rows = office.list({});
    ASSERT_TRUE(rows) << office.error();
    ASSERT_EQ(rows->size(), 2u);
    const CCallRow& back = (*rows)[0];
    EXPECT_EQ(back.uuid, r.uuid);
    EXPECT_EQ(back.desk, "desk-a");
    EXPECT_EQ(back.start, r.start);
    EXPECT_EQ(back.answer, r.answer);
    EXPECT_EQ(back.end, r.end);
    EXPECT_EQ(back.recording, r.recording);
    EXPECT_EQ(back.size, r.size);
    EXPECT_DOUBLE_EQ(back.length, 62.5);
    EXPECT_EQ(back.status, kStatusRecorded);
    EXPECT_EQ((*rows)[1].desk, "desk-b");

    CListFilter f;
    f.number = "0409";
    rows = office.list(f);
    ASSERT_TRUE(rows) << office.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].uuid, other.uuid);
    f = {};
    f.since = r.start + seconds(5);
    EXPECT_EQ(office.list(f)->size(), 1u);
    f = {};
    f.direction = "missed";
    EXPECT_EQ(office.list(f)->size(), 1u);

    const std::optional<CCallRow> got = office.get((*rows)[0].id);
    ASSERT_TRUE(got) << office.error();
    EXPECT_EQ(got->uuid, other.uuid);
    EXPECT_FALSE(office.get(999999));
    EXPECT_EQ(office.error(), "no call 999999");
}

}  // namespace
