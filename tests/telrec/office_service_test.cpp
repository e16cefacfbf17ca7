// Two desks sharing the office's call log on a real PostgreSQL 15 server
// (support/postgres_server.h): desk a is the service on the virtual telephone (in
// this process), desk b the telrec program as a child with calls already
// in its own log. The server stops during a call on desk a and starts
// again: every call reaches the office once, in its final state, and
// telrec status shows what waits meanwhile.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>

#include "call_log.h"
#include "files.h"
#include "office_log.h"
#include "options.h"
#include "service.h"
#include "desk_fixture.h"
#include "run_telrec.h"
#include "support/postgres_server.h"

namespace {

using namespace telrec;
using namespace telrec_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPassword = "office-secret-3";

class TelrecOfficeService : public TelrecDesk {
protected:
    void SetUp() override
    {
        if (!support::CPostgresServer::available())
            GTEST_SKIP() << "PostgreSQL 15 is not installed (" << support::kPostgresBin
                         << "/initdb): the office call log is not tested";
        ASSERT_TRUE(server_.create(kPassword)) << server_.error();
        set_up_desk("telrec_office_", "a", 30);
    }

    void TearDown() override
    {
        if (desk_b_ > 0) {
            kill(desk_b_, SIGTERM);
            waitpid(desk_b_, nullptr, 0);
        }
        // Desk b's own output, shown after the check of this process's.
        const std::string desk_b = home_.empty() ? "" : support::read_file(home_ + "/b.log");
        TelrecDesk::TearDown();
        std::cerr << "desk b:\n" << desk_b;
    }

    void start_desk_a()
    {
        ASSERT_TRUE(start_service({"run", "--allow-root", "--telsnd", TELSND_PATH, "--card",
                                   "A1B2=vphone", "--ring-gap", "2", "--no-web", "--desk", "desk-a",
                                   "--database", server_.url()}));
    }

    // Desk b: the program with calls its log has from before.
    void start_desk_b(int calls)
    {
        const std::string data = home_ + "/b/telrec";
        fs::create_directories(data);
        CCallLog log;
        ASSERT_TRUE(log.open(data + "/calls.db")) << log.error();
        for (int i = 0; i < calls; ++i) {
            CCallRow r;
            r.desk = "desk-b";
            r.serial = "B9";
            r.product = "USB Phone";
            r.direction = "in";
            r.number = "4900" + std::to_string(i);
            r.start = std::chrono::system_clock::now() - std::chrono::hours(1 + i);
            r.end = r.start + 40s;
            r.recording = "/home/b/calls/" + std::to_string(i) + ".mp3";
            r.size = 4000;
            r.length = 40;
            r.status = kStatusRecorded;
            ASSERT_TRUE(log.insert(r)) << log.error();
        }
        // Everything the child needs is made before the fork: this process
        // has threads, so the child only redirects and runs the program.
        std::vector<std::string> env = {"XDG_DATA_HOME=" + home_ + "/b"};
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "XDG_DATA_HOME=", 14) != 0)
                env.push_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // Its own telephones: none here (no virtual one in the program).
        std::vector<std::string> args = {TELREC_PATH, "run",    "--allow-root", "--no-web",
                                         "--desk",    "desk-b", "--database",   server_.url()};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int out = open((home_ + "/b.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(out, 0);
        desk_b_ = fork();
        ASSERT_GE(desk_b_, 0);
        if (desk_b_ == 0) {
            dup2(out, 1);
            dup2(out, 2);
            execve(TELREC_PATH, argv.data(), envp.data());
            _exit(127);
        }
        close(out);
    }

    std::vector<CCallRow> office_rows()
    {
        COfficeLog office;
        if (!office.connect(server_.url()))
            return {};
        return office.list({}).value_or(std::vector<CCallRow>{});
    }

    std::vector<CCallRow> local_rows()
    {
        CCallLog log;
        if (!log.open(data() + "/calls.db", true))
            return {};
        return log.list({}).value_or(std::vector<CCallRow>{});
    }

    static size_t finished(const std::vector<CCallRow>& rows, const std::string& desk)
    {
        size_t n = 0;
        for (const CCallRow& r : rows)
            n += r.desk == desk && r.status != kStatusInProgress;
        return n;
    }

    support::CPostgresServer server_;
    pid_t desk_b_ = -1;
};

TEST_F(TelrecOfficeService, TwoDesksShareTheLogAndAServerStopLosesNothing)
{
    expected_ = {"office call log unreachable"};
    start_desk_b(3);
    start_desk_a();

    // A call on desk a reaches the office.
    vtel_do("call 88123456");
    vtel_do("ring");
    std::this_thread::sleep_for(300ms);
    vtel_do("handset up");
    std::this_thread::sleep_for(1s);
    vtel_do("handset down");
    ASSERT_TRUE(wait_until([&] { return finished(local_rows(), "desk-a") == 1; }));
    ASSERT_TRUE(wait_until([&] { return finished(office_rows(), "desk-a") == 1; }));
    ASSERT_TRUE(wait_until([&] { return finished(office_rows(), "desk-b") == 3; }));

    // The server goes away during the next call.
    vtel_do("call 5550001");
    vtel_do("ring");
    std::this_thread::sleep_for(300ms);
    vtel_do("handset up");
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(server_.stop()) << server_.error();
    std::this_thread::sleep_for(1s);
    vtel_do("handset down");
    // And a missed call while it is away.
    vtel_do("call 5550002");
    vtel_do("ring");
    ASSERT_TRUE(wait_until([&] { return finished(local_rows(), "desk-a") == 3; }));
    int code = -1;
    const std::string env = "XDG_DATA_HOME='" + data_home_ + "' ";
    std::string out;
    ASSERT_TRUE(wait_until(
        [&] {
            out = run_telrec(env, "status", code);
            return out.find("office call log: 2 call(s) wait to be sent") != std::string::npos;
        },
        30s))
        << out;

    ASSERT_TRUE(server_.start()) << server_.error();
    ASSERT_TRUE(wait_until([&] { return finished(office_rows(), "desk-a") == 3; }))
        << [&] { return std::to_string(office_rows().size()); }();
    ASSERT_TRUE(wait_until([&] {
        return run_telrec(env, "status", code).find("0 call(s) wait") != std::string::npos;
    }));

    // Nothing twice, nothing lost, each in its final state as on its desk.
    const std::vector<CCallRow> office = office_rows();
    EXPECT_EQ(office.size(), 6u);
    std::set<std::string> uuids;
    for (const CCallRow& r : office)
        EXPECT_TRUE(uuids.insert(r.uuid).second) << "twice: " << r.uuid;
    for (const CCallRow& mine : local_rows()) {
        const auto it = std::find_if(office.begin(), office.end(),
                                     [&](const CCallRow& r) { return r.uuid == mine.uuid; });
        ASSERT_NE(it, office.end()) << mine.number;
        EXPECT_EQ(it->status, mine.status) << mine.number;
        EXPECT_EQ(it->end, mine.end) << mine.number;
        EXPECT_EQ(it->recording, mine.recording) << mine.number;
        EXPECT_EQ(it->desk, "desk-a");
    }

    // Desk a's list: desk b's calls, their recordings on desk b; its own
    // recordings playable here.
    out = run_telrec(env, "list --desk desk-a --database '" + server_.url() + "'", code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("49000"), std::string::npos) << out;
    EXPECT_NE(out.find("recorded, on desk desk-b"), std::string::npos) << out;
    const size_t own = out.find("88123456");
    ASSERT_NE(own, std::string::npos) << out;
    EXPECT_EQ(out.substr(own, out.find('\n', own) - own).find("on desk"), std::string::npos) << out;
}

}  // namespace
