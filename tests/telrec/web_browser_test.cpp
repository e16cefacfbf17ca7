// telrec's page in a real browser: the service runs here on the virtual
// telephone and the virtual sound card (as in service_test.cpp), and
// web_browser_test.py drives headless chromium through chromedriver against
// its port. The script asks for the telephone's actions with lines
// "vtel COMMAND" on its standard output and reads "ok" or "fail REPLY".
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "web_auth.h"
#include "web_service_fixture.h"

namespace {

using namespace telrec_web_test;

class TelrecWebBrowser : public TelrecWebService {
protected:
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
    // The script's refused requests (each logged once).
    for (const char* e : {"refused: no session", "refused: Host 'evil.example:",
                          "refused: POST without", "uid 65534 refused: not the service's user"})
        expected_.push_back(e);
    EXPECT_EQ(run_script(port, login), 0);
}

}  // namespace
