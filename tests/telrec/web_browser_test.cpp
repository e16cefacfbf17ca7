// telrec's page in a real browser: the service runs here on the virtual
// telephone and the virtual sound card (as in service_test.cpp), and
// web_browser_test.py drives headless chromium through chromedriver against
// its port. The script asks for the telephone's actions with lines
// "vtel COMMAND" on its standard output and reads "ok" or "fail REPLY".
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "files.h"
#include "options.h"
#include "service.h"
#include "support/error_lines.h"
#include "vtel.h"
#include "web_auth.h"

namespace {

using namespace telrec;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TelrecWebBrowser : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/telrec_browser_XXXXXX";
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

    // What `telrec open` hands xdg-open (a stand-in on PATH that writes down
    // its argument), and the command's exit code.
    std::string telrec_open(int& code)
    {
        const std::string bin = home_ + "/bin";
        fs::create_directories(bin);
        support::write_file(bin + "/xdg-open", "#!/bin/sh\nprintf %s \"$1\" > \"$HOME/opened\"\n");
        fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
        fs::remove(home_ + "/opened");
        const std::string cmd = "PATH='" + bin + "':\"$PATH\" '" TELREC_PATH "' open 2>&1";
        FILE* f = popen(cmd.c_str(), "r");
        char out[512] = {};
        const size_t n = f ? fread(out, 1, sizeof out - 1, f) : 0;
        const int status = f ? pclose(f) : -1;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::cout << "telrec open: " << std::string(out, n);
        return fs::exists(home_ + "/opened") ? support::read_file(home_ + "/opened") : "";
    }

    // Runs the script to its end, serving its "vtel" lines; its exit code.
    int run_script(int port, const std::string& login)
    {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0)
            return -1;
        std::string error;
        const std::string token = read_token(token_path(data()), error).value_or("");
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            close(to_child[1]);
            close(from_child[0]);
            setenv("TELREC_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
            setenv("TELREC_TOKEN", token.c_str(), 1);
            setenv("TELREC_LOGIN", login.c_str(), 1);
            setenv("TELREC_DATA", data().c_str(), 1);
            setenv("TELREC_ARTIFACTS", ARTIFACTS_DIR, 1);
            execl(PYTHON3, PYTHON3, "-u", BROWSER_SCRIPT, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        FILE* in = fdopen(from_child[0], "r");
        FILE* out = fdopen(to_child[1], "w");
        char line[4096];
        while (fgets(line, sizeof line, in)) {
            std::string l(line);
            if (!l.empty() && l.back() == '\n')
                l.pop_back();
            if (l.rfind("vtel ", 0) != 0) {
                std::cout << "browser test: " << l << std::endl;
                continue;
            }
            std::string reply;
            const int rc = vtel::run_command(l.substr(5), reply);
            fprintf(out, "%s\n", rc == 0 ? "ok" : ("fail " + reply).c_str());
            fflush(out);
        }
        fclose(in);
        fclose(out);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string home_;
    std::optional<testlog::ErrorLineCheck> library_log_;
    std::vector<std::string> expected_;
    std::unique_ptr<CService> service_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    int exit_code_ = -1;
};

TEST_F(TelrecWebBrowser, PageShowsSearchesPlaysAndDeletesTheVirtualTelephonesCalls)
{
    int code = -1;
    EXPECT_EQ(telrec_open(code), "");
    EXPECT_EQ(code, 3);  // no service yet
    const int port = start_service();
    ASSERT_GT(port, 0);
    // The browser comes in through the address `telrec open` gives.
    std::string error;
    const std::string login = telrec_open(code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(login, "http://127.0.0.1:" + std::to_string(port) +
                         "/login?token=" + read_token(token_path(data()), error).value_or("?"));
    // The script's refused requests, each logged once.
    for (const char* e : {"refused: no session", "refused: Host 'evil.example:",
                          "refused: POST without", "uid 65534 refused: not the service's user"})
        expected_.push_back(e);
    EXPECT_EQ(run_script(port, login), 0);
}

}  // namespace
