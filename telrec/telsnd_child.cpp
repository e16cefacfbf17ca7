#include "telsnd_child.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace telrec {

int free_loopback_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

CTelsndChild::~CTelsndChild()
{
    stop();
}

bool CTelsndChild::start()
{
    stop();
    port_ = free_loopback_port();
    if (port_ == 0) {
        error_ = std::string("no free port: ") + strerror(errno);
        return false;
    }
    const std::string port = std::to_string(port_);
    char* argv[] = {const_cast<char*>(program_.c_str()), const_cast<char*>(port.c_str()), nullptr};
    const int rc = posix_spawnp(&pid_, program_.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) {
        pid_ = -1;
        error_ = program_ + ": " + strerror(rc);
        return false;
    }
    // Another program may take the port between our probe and telsnd's
    // bind: telsnd then ends at once, and connect() would reach the other
    // program, whose owner check below refuses it unless it is our own.
    if (!client_.connect(port_, std::chrono::seconds(5)) || !alive()) {
        error_ = client_.error().empty() ? "telsnd ended at start" : client_.error();
        stop();
        return false;
    }
    return true;
}

bool CTelsndChild::alive()
{
    if (pid_ < 0)
        return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0)
        return true;
    pid_ = -1;
    client_.close();
    return false;
}

void CTelsndChild::stop()
{
    client_.close();
    if (pid_ < 0)
        return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace telrec
