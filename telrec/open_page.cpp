/*
 * Opens the running service's page in a browser. It checks the instance lock, reads the page's
 * port from status.json in the data dir, and confirms that the loopback listener on that port
 * belongs to this user. Only then does it read the secret token and run xdg-open on the login URL
 * carrying it. Each failure prints a reason and returns a non-zero exit code before the token
 * leaves this process.
 */
#include "open_page.h"

#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <iostream>

#include "core/sock_owner.h"
#include "instance_lock.h"
#include "web_auth.h"

namespace telrec {

bool page_is_ours(int port, std::string& error)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(port));
    sock_owner_t owner{};
    const int rc = sock_listener_owner(reinterpret_cast<sockaddr*>(&to), &owner);
    // sock_listener_owner returning -ENOENT is read as no listener on the port; any other non-zero
    // code is reported with its strerror text.
    if (rc == -ENOENT) {
        error = "nothing listens on 127.0.0.1:" + std::to_string(port);
        return false;
    }
    if (rc != 0) {
        error =
            "who listens on 127.0.0.1:" + std::to_string(port) + " is unknown: " + strerror(-rc);
        return false;
    }
    // The token is handed over only when the listener's owner matches the effective uid, so a port
    // held by another user's program gets nothing.
    if (!sock_owner_is(owner, geteuid())) {
        error = "127.0.0.1:" + std::to_string(port) + " is held by uid " +
                std::to_string(owner.uid) + ", not by telrec";
        return false;
    }
    return true;
}

int open_page(const COptions& o)
{
    if (CInstanceLock::holder(o.data_dir + "/telrec.lock") == 0) {
        std::cerr << "telrec: telrec is not running (systemctl --user start telrec)\n";
        return 3;
    }
    std::ifstream in(o.data_dir + "/status.json");
    Json::Value status;
    // A missing or unparsable status.json, or one without an integer web_port, is taken as a
    // service started with --no-web.
    if (!in || !Json::Reader().parse(in, status) || !status["web_port"].isInt()) {
        std::cerr << "telrec: telrec runs without its page (--no-web)\n";
        return 1;
    }
    const int port = status["web_port"].asInt();
    std::string error;
    if (!page_is_ours(port, error)) {
        std::cerr << "telrec: " << error << ": the page's secret stays here\n";
        return 1;
    }
    const std::optional<std::string> token = read_token(token_path(o.data_dir), error);
    if (!token) {
        std::cerr << "telrec: " << error << "\n";
        return 1;
    }
    const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::cout << "opening " << page << "\n" << std::flush;
    const std::string url = page + "login?token=" + *token;
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("xdg-open", "xdg-open", url.c_str(), static_cast<char*>(nullptr));
        // Reached only when execlp failed; the parent looks for exit code 127 to suggest
        // installing xdg-utils.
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
