// The device field of "playwave" and "recordwave" names a PCM; it must never
// define one. ALSA's file plugin writes to any path or starts a shell command
// given in the device text.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "telsnd_fixture.h"

using namespace telsnd_test;

namespace {

bool exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

bool ignores_sigpipe(int pid)
{
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("SigIgn:", 0) == 0)
            return (strtoull(line.c_str() + 7, nullptr, 16) >> (SIGPIPE - 1)) & 1;
    return false;
}

}  // namespace

TEST(TelsndDevice, DeviceTextThatDefinesOrRunsSomethingIsRefusedLikeAFailedStart)
{
    Telsnd t;
    t.expect_error("Error device [");
    write_file(t.path("a.wav"), make_wav(pattern_pcm(8000, 2), 8000, 2));
    write_file(t.path("victim.txt"), "keep");
    Client c(t.port());
    const struct {
        std::string device;
        std::string must_not_exist;  // what the device would have made
    } cases[] = {
        {"file:'|id>" + t.path("ran") + "'", t.path("ran")},
        {"file:" + t.path("victim.txt"), ""},
        {"file:relout", t.path("relout")},  // relative: into the working folder
        {"tee:vphone,teeout", t.path("teeout")},
        {"plug:{type file file plugout slave.pcm vphone", t.path("plugout")},
        {"vtap", t.path("tap.raw")},  // a configured name that is a file plugin
        {"shm:sock,vphone", ""},
        {"plug:vphone", ""},  // arguments only for the card-and-device forms
        // Node arguments only for the sound server's own plugin.
        {"pulse:DEVICE=vtap", t.path("tap.raw")},
        {"vphone ", ""},
        {"nosuchpcm", ""},
        {"hw:0/1", ""},
        {"hw:'0'", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.device);
        c.send(play_cmd(t.path("a.wav"), "once", k.device));
        EXPECT_EQ(c.next(3000ms), R"({"type":1,"error":"vexcard"})");
        if (!k.must_not_exist.empty()) {
            EXPECT_FALSE(exists(k.must_not_exist));
        }
        EXPECT_NE(t.stderr_text().find("Error device [" + k.device + "]"), std::string::npos);
    }
    EXPECT_EQ(read_file(t.path("victim.txt")), "keep");

    // The recording side, where a command that ends early raised SIGPIPE.
    for (const std::string& device :
         {std::string("file:'|true'"), "file:'|id>" + t.path("ran2") + "'", std::string("vtap")}) {
        SCOPED_TRACE(device);
        c.send(record_cmd(t.path("rec.wav"), device));
        EXPECT_EQ(c.next(3000ms), R"({"type":0,"error":"vexcard"})");
        EXPECT_FALSE(exists(t.path("rec.wav"))) << "the recording file was created";
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(exists(t.path("ran2")));
    EXPECT_FALSE(exists(t.path("tap.raw")));
    ASSERT_TRUE(t.alive());
    EXPECT_TRUE(ignores_sigpipe(t.pid()));
    EXPECT_EQ(t.played(), "");

    // The service is still usable.
    c.send(play_cmd(t.path("a.wav")));
    EXPECT_EQ(c.next(), R"({"type":1,"msg":"escaptime","time":0})");
    ASSERT_TRUE(c.wait_for("\"time\":-1"));
}

TEST(TelsndDevice, CardAndDeviceFormsAndConfiguredNamesAreOpened)
{
    Telsnd t;
    t.expect_error("cannot open device");
    // The card forms reach the open, where the virtual card has no such card.
    t.expect_error("Error snd_pcm_open [");
    write_file(t.path("a.wav"), make_wav(pattern_pcm(4000, 2), 8000, 2));
    Client c(t.port());
    // There is no sound card here: these get as far as the open, which fails.
    for (const char* device : {"plughw:1,0", "plughw:CARD=Phone,DEV=0", "hw:0"}) {
        SCOPED_TRACE(device);
        c.send(play_cmd(t.path("a.wav"), "once", device));
        EXPECT_EQ(c.next(), R"({"type":1,"error":"vexcard"})");
        const std::string err = t.stderr_text();
        EXPECT_EQ(err.find(std::string("Error device [") + device), std::string::npos);
        EXPECT_NE(err.find(std::string("Error snd_pcm_open [ ") + device + "]"), std::string::npos);
    }
    // Names of the configuration play, the user's own and the system's.
    for (const char* device : {"vother", "null"}) {
        SCOPED_TRACE(device);
        c.send(play_cmd(t.path("a.wav"), "once", device));
        EXPECT_EQ(c.next(), R"({"type":1,"msg":"escaptime","time":0})");
        ASSERT_TRUE(c.wait_for("\"time\":-1"));
    }
    c.send(record_cmd(t.path("rec.wav"), "vother"));
    EXPECT_EQ(c.next(), R"({"type":0,"msg":"escaptime","time":0})");
    c.send(R"({"cmd":"exitrecord"})");
    ASSERT_TRUE(c.wait_for("\"time\":-1"));
    EXPECT_TRUE(wait_output(t, "release_record_wav ok"));
    EXPECT_GE(file_size(t.path("other.raw")), 16000u);
}
