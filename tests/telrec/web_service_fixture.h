// The service on the virtual telephone and the virtual sound card (as in
// service_test.cpp) with its page on a free port, for the page's tests.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <thread>

#include "files.h"
#include "options.h"
#include "service.h"
#include "support/error_lines.h"
#include "vtel.h"

namespace telrec_web_test {

using namespace telrec;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TelrecWebService : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/telrec_page_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        // The card's capture: a tone of 440 Hz, 16-bit stereo at 8 kHz.
        std::string tone;
        for (int i = 0; i < 8000 * 60; ++i) {
            const auto s = int16_t(12000 * std::sin(2 * M_PI * 440 * i / 8000));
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
        setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
        std::string reply;
        ASSERT_EQ(vtel::run_command("plug sss1629 serial=A1B2", reply), 0) << reply;
    }

    void TearDown() override
    {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
            EXPECT_EQ(exit_code_, 0);
        }
        vtel::reset();
        library_log_.reset();
        const std::string err = testing::internal::GetCapturedStderr();
        std::cerr << err;
        for (const std::string& line : testlog::unexpected_lines(err, {"telrec: "}, expected_, {}))
            ADD_FAILURE() << "unexpected error line: " << line;
        fs::remove_all(home_);
    }

    std::string data() const { return home_ + "/data/telrec"; }

    static void vtel_do(const std::string& line)
    {
        std::string reply;
        ASSERT_EQ(vtel::run_command(line, reply), 0) << line << ": " << reply;
    }

    // The service on a free port; its port once the telephone is ready.
    int start_service()
    {
        std::string error;
        const auto o = parse_options({"run", "--allow-root", "--telsnd", TELSND_PATH, "--card",
                                      "A1B2=vphone", "--ring-gap", "2", "--web-port", "0"},
                                     error);
        EXPECT_TRUE(o) << error;
        if (!o)
            return 0;
        service_ = std::make_unique<CService>(*o);
        thread_ = std::thread([this] { exit_code_ = service_->run(stop_); });
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            Json::Value st;
            Json::Reader().parse(support::read_file(data() + "/status.json"), st);
            for (const Json::Value& t : st["telephones"])
                if (t["telsnd_pid"].asInt() > 0 && st["web_port"].isInt())
                    return st["web_port"].asInt();
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    }

    std::string home_;
    std::optional<testlog::ErrorLineCheck> library_log_;
    std::vector<std::string> expected_;
    std::unique_ptr<CService> service_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    int exit_code_ = -1;
};

}  // namespace telrec_web_test
