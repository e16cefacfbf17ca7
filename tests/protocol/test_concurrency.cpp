// Several reader threads decoding for different devices through one shared
// protocol object, while the application changes the language, a driver sets
// hooks and registers objects, and commands are encoded.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include <json/json.h>

#include "core/log_control.h"
#include "helpers.h"

namespace {

// Checks that decoding, encoding and protocol registration give correct results when run from
// several threads at once. In the first test, four reader threads decode the same frame stream in
// random pieces, each with its own devinfo_t: ids 1 and 3 go through prot_qm, and 2 and 4 go
// through a newly registered shared object. Meanwhile an application thread flips g_language,
// swaps the shared object's hook, encodes, lists, looks up and registers objects. Every wrong
// result adds to one atomic counter, which must end at zero. The second test encodes from four
// threads at once.
void identity_hook(te_STR_ID, Json::Value&) {}

// Frames whose texts are the same in both languages.
const bytes_t frames = {0xFF, 0x01, 0xE7, 0xFF, 0x02, 0xE0, 0x7D, 0xFF, 0x04, 0x83,
                        0x12, 0x34, 0x5F, 0xFF, 0x02, 0x81, 0x10, 0xFF, 0x01, 0x99};

// Each frame in frames gives one line. The trailing 0x99 opcode is unknown and writes nothing, and
// version byte 0x10 appears as 16.
std::string expected_for(int id)
{
    std::string d = "{\"dev\":" + std::to_string(id);
    return d + ",\"event\":\"手柄摘机\"}\n" + d + ",\"event\":\"电话按键\",\"value\":\"1\"}\n" + d +
           ",\"event\":\"厂家代码信息\",\"value\":\"12345\"}\n" + d +
           ",\"event\":\"取版本号\",\"value\":16}\n";
}

// Sets log_level to 2 for the test's lifetime, then restores the value read at construction; saved
// is initialised before the constructor body runs.
struct quiet_log {
    int saved = log_level;
    quiet_log() { __atomic_store_n(&log_level, 2, __ATOMIC_RELAXED); }
    ~quiet_log() { __atomic_store_n(&log_level, saved, __ATOMIC_RELAXED); }
};

void reader(CProtocol* p, int id, int rounds, std::atomic<int>* failures)
{
    // Seeded with the id, so each thread splits the stream the same way on every run.
    std::mt19937 rng(static_cast<unsigned>(id));
    devinfo_t dev;
    dev.id = id;
    const std::string want = expected_for(id);
    for (int r = 0; r < rounds; ++r) {
        std::string out;
        size_t pos = 0;
        while (pos < frames.size()) {
            // Pieces are 1 to 5 bytes, clipped at the end of the 20-byte stream: at pos 18 a draw
            // of 5 becomes 2.
            size_t n = 1 + rng() % 5;
            n = std::min(n, frames.size() - pos);
            p->decode(&dev, const_cast<unsigned char*>(frames.data() + pos), static_cast<int>(n),
                      out);
            pos += n;
        }
        if (out != want)
            failures->fetch_add(1);
    }
}

TEST(Concurrency, DevicesShareOneProtocolObject)
{
    quiet_log quiet;
    auto* shared = new CProtocol("test_shared");
    CProtocol::regist(shared);
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};

    std::vector<std::thread> threads;
    for (int id = 1; id <= 4; ++id)
        threads.emplace_back(reader, id % 2 ? &prot_qm : shared, id, 400, &failures);

    std::thread app([&] {
        unsigned char buf[256];
        int i = 0;
        while (!stop.load()) {
            // The language flips every pass and the hook every second pass. The frames give the
            // same text either way, so readers still expect one fixed string.
            g_language = i & 1;
            shared->regist_evt_dec_hook((i & 2) ? identity_hook : nullptr);
            // Ten digits give FF, length, opcode, a fixed 0x64 and ten digit bytes: 14.
            if (prot_qm.encode("DTMF发送", "0123456789", buf, sizeof buf) != 14)
                failures.fetch_add(1);
            std::string list;
            if (prot_qm.get_list("event", list) <= 0)
                failures.fetch_add(1);
            if (CProtocol::get_prot_by_name("test_shared") != shared)
                failures.fetch_add(1);
            {
                CProtocol other("test_other");  // leaves the registry when destroyed
                CProtocol::regist(&other);
                if (CProtocol::get_prot_by_name("test_other") != &other)
                    failures.fetch_add(1);
            }
            std::string text;
            unsigned char row = 137;
            devinfo_t dev;
            dev.id = 99;
            prot_qm.decode(&dev, &row, 0, text);
            ++i;
        }
    });

    // Readers are joined before stop is set, so the application thread runs for their whole
    // lifetime.
    for (size_t t = 0; t < threads.size(); ++t)
        threads[t].join();
    stop = true;
    app.join();
    g_language = 0;
    EXPECT_EQ(failures.load(), 0);

    // Runs only after every thread is joined; afterwards the shared name no longer resolves.
    CProtocol::freeAll();
    EXPECT_EQ(CProtocol::get_prot_by_name("test_shared"), nullptr);
}

TEST(Concurrency, EncodeFromManyThreads)
{
    quiet_log quiet;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            unsigned char buf[256];
            for (int i = 0; i < 2000; ++i) {
                // Five hex digits pack into three bytes after FF, length and opcode, 6 in all; the
                // command without a parameter takes 3.
                if (prot_qm.encode("写序列号", "12345", buf, sizeof buf) != 6)
                    failures.fetch_add(1);
                if (prot_qm.encode("VOIP_Start", nullptr, buf, sizeof buf) != 3)
                    failures.fetch_add(1);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
