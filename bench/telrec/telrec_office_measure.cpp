// Measures the office's shared call log on a real PostgreSQL 15 server
// (tests/support/postgres_server.h):
//   - a call's end on one desk to the call, ended, on another desk's list:
//     desk a writes the row's last change into its own log and pokes its
//     sender; desk b polls the office's log (every millisecond) for it;
//   - a backlog: N calls logged while the server was away, from its start
//     again until the office has them all.
// The server runs with fsync off (as the tests run it): the figures are
// telrec's and libpq's, not a disk's.
// Usage: telrec_office_measure [--calls N] [--backlog N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "call_log.h"
#include "office_log.h"
#include "office_sync.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

namespace {

using namespace telrec;
using clock_type = std::chrono::steady_clock;

CCallRow a_call(int n)
{
    CCallRow r;
    r.desk = "desk-a";
    r.serial = "A1";
    r.product = "USB Phone";
    r.direction = "in";
    r.number = std::to_string(100000 + n);
    r.start = std::chrono::system_clock::now();
    r.status = kStatusInProgress;
    return r;
}

double ms(clock_type::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv)
{
    int calls = 100, backlog = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--calls"))
            calls = std::max(1, atoi(argv[i + 1]));
        else if (!strcmp(argv[i], "--backlog"))
            backlog = std::max(1, atoi(argv[i + 1]));
    }
    if (!support::CPostgresServer::available()) {
        std::fprintf(stderr, "PostgreSQL 15 is not installed (%s)\n", support::kPostgresBin);
        return 1;
    }
    support::CPostgresServer server;
    if (!server.create("measure-secret")) {
        std::fprintf(stderr, "server: %s\n", server.error().c_str());
        return 1;
    }
    support::TempDir dir;
    const std::string path = dir.path + "/calls.db";
    CCallLog log;
    if (!log.open(path)) {
        std::fprintf(stderr, "log: %s\n", log.error().c_str());
        return 1;
    }
    COfficeSync sync(server.url(), path, std::chrono::milliseconds(200));
    sync.start();
    COfficeLog desk_b;
    if (!desk_b.connect(server.url())) {
        std::fprintf(stderr, "office: %s\n", desk_b.error().c_str());
        return 1;
    }

    std::vector<double> latencies;
    for (int n = 0; n < calls; ++n) {
        CCallRow r = a_call(n);
        log.insert(r);
        sync.poke();
        r.end = r.start + std::chrono::seconds(30);
        r.status = kStatusRecorded;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto ended = clock_type::now();
        log.update(r);
        sync.poke();
        CListFilter f;
        f.number = r.number;
        for (;;) {
            const auto rows = desk_b.list(f);
            if (rows && rows->size() == 1 && (*rows)[0].status == kStatusRecorded)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        latencies.push_back(ms(clock_type::now() - ended));
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("call end on desk a to desk b's list, %d calls: median %.1f ms, 95%% %.1f ms, "
                "max %.1f ms\n",
                calls, latencies[latencies.size() / 2], latencies[latencies.size() * 95 / 100],
                latencies.back());

    desk_b.disconnect();
    server.stop();
    for (int n = 0; n < backlog; ++n) {
        CCallRow r = a_call(calls + n);
        r.status = kStatusMissed;
        log.insert(r);
    }
    sync.poke();
    const auto back = clock_type::now();
    server.start();
    while (log.waiting().value_or(1) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("backlog of %d calls: all in the office %.0f ms from starting the server (its "
                "start-up and the sender's next retry, at most 200 ms here, included)\n",
                backlog, ms(clock_type::now() - back));
    return 0;
}
