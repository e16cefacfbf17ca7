// A desk of the call recorder in this test's process: a folder standing in
// for the user's home, the virtual sound card in its .asoundrc (its capture
// a tone of kToneHz, 16-bit stereo at kRate), the virtual telephone A1B2
// plugged in (linked in), and the service on its own thread with telsnd as
// its child. TearDown fails the test on an error line of telrec's (or of
// the library's) that the test did not declare in expected_, and on a
// declared one that never came.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "options.h"
#include "service.h"
#include "support/error_lines.h"
#include "vtel.h"

namespace telrec_test {

using namespace std::chrono_literals;

constexpr int kToneHz = 440;
constexpr int kRate = 8000;

inline void vtel_do(const std::string& line)
{
    std::string reply;
    ASSERT_EQ(vtel::run_command(line, reply), 0) << line << ": " << reply;
}

// Generous: a machine running many tests at once may be slow; a test that
// passes never waits the whole time.
inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

class TelrecDesk : public ::testing::Test {
protected:
    // The home in a new folder /tmp/<prefix>XXXXXX, the service's data
    // below <home>/<data_home> (XDG_DATA_HOME), a capture of tone_seconds.
    void set_up_desk(const char* prefix, const std::string& data_home, int tone_seconds)
    {
        std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        home_ = tmpl;
        std::string tone;
        for (int i = 0; i < kRate * tone_seconds; ++i) {
            const auto s = int16_t(12000 * std::sin(2 * M_PI * kToneHz * i / kRate));
            for (int ch = 0; ch < 2; ++ch)
                tone.append(reinterpret_cast<const char*>(&s), 2);
        }
        support::write_file(home_ + "/tone.raw", tone);
        support::write_file(home_ + "/.asoundrc", "pcm_type.vsnd { lib \"" VSND_PLUGIN "\" }\n"
                                                  "pcm.vphone { type vsnd playback_file \"" +
                                                      home_ + "/played.raw\" capture_file \"" +
                                                      home_ + "/tone.raw\" }\n");
        library_log_.emplace();
        testing::internal::CaptureStderr();
        setenv("HOME", home_.c_str(), 1);
        data_home_ = home_ + "/" + data_home;
        setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
        vtel_do("plug sss1629 serial=A1B2");
    }

    void TearDown() override
    {
        stop_service();
        vtel::reset();
        library_log_.reset();
        if (home_.empty())  // skipped before the desk was made
            return;
        // telrec's own failures (and telsnd's, from its children) on
        // standard error.
        const std::string err = testing::internal::GetCapturedStderr();
        std::cerr << err;
        for (const std::string& line : testlog::unexpected_lines(err, {"telrec: "}, expected_, {}))
            ADD_FAILURE() << "unexpected error line: " << line;
        for (const std::string& e : expected_)
            EXPECT_NE(err.find(e), std::string::npos) << "no error line with: " << e;
        std::filesystem::remove_all(home_);
    }

    // The service with these words of the command line; true once the
    // telephone A1B2 is announced and its telsnd answers.
    bool start_service(const std::vector<std::string>& args)
    {
        std::string error;
        const auto o = telrec::parse_options(args, error);
        EXPECT_TRUE(o) << error;
        if (!o)
            return false;
        options_ = *o;
        service_ = std::make_unique<telrec::CService>(*o);
        thread_ = std::thread([this] { exit_code_ = service_->run(stop_); });
        return wait_until([&] {
            const Json::Value st = status();
            for (const Json::Value& t : st["telephones"])
                if (t["serial"].asString() == "A1B2" && t["telsnd_pid"].asInt() > 0)
                    return true;
            return false;
        });
    }

    void stop_service()
    {
        if (!thread_.joinable())
            return;
        stop_ = true;
        thread_.join();
        EXPECT_EQ(exit_code_, 0);
    }

    // The service's data folder, and the status it writes there.
    std::string data() const { return data_home_ + "/telrec"; }
    Json::Value status() const
    {
        Json::Value st;
        Json::Reader().parse(support::read_file(data() + "/status.json"), st);
        return st;
    }

    std::string home_;
    std::string data_home_;
    std::optional<testlog::ErrorLineCheck> library_log_;
    std::vector<std::string> expected_;  // error lines the test causes
    telrec::COptions options_;
    std::unique_ptr<telrec::CService> service_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    int exit_code_ = -1;
};

}  // namespace telrec_test
