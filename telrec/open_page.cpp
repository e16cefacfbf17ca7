#include "open_page.h"

#include <json/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "instance_lock.h"
#include "web_auth.h"

namespace telrec {

int open_page(const COptions& o)
{
    if (CInstanceLock::holder(o.data_dir + "/telrec.lock") == 0) {
        std::cerr << "telrec: telrec is not running (systemctl --user start telrec)\n";
        return 3;
    }
    std::ifstream in(o.data_dir + "/status.json");
    Json::Value status;
    if (!in || !Json::Reader().parse(in, status) || !status["web_port"].isInt()) {
        std::cerr << "telrec: telrec runs without its page (--no-web)\n";
        return 1;
    }
    std::string error;
    const std::optional<std::string> token = read_token(token_path(o.data_dir), error);
    if (!token) {
        std::cerr << "telrec: " << error << "\n";
        return 1;
    }
    const std::string page = "http://127.0.0.1:" + std::to_string(status["web_port"].asInt()) + "/";
    std::cout << "opening " << page << "\n" << std::flush;
    const std::string url = page + "login?token=" + *token;
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("xdg-open", "xdg-open", url.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        std::cerr << "telrec: xdg-open could not open " << page
                  << (WIFEXITED(st) && WEXITSTATUS(st) == 127 ? " (no xdg-open: install xdg-utils)"
                                                              : "")
                  << "\n";
        return 1;
    }
    return 0;
}

}  // namespace telrec
