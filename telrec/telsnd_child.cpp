#include "telsnd_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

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
    // The exec's failure comes back through a close-on-exec pipe.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + strerror(errno);
        return false;
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // telrec killed outright must not leave telsnd recording for ever:
        // SIGTERM makes it close the file whole (its header written).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        execvp(argv[0], argv);
        const int e = errno;
        (void)!write(report[1], &e, sizeof e);
        _exit(127);
    }
    close(report[1]);
    int exec_error = 0;
    const ssize_t got = pid_ > 0 ? read(report[0], &exec_error, sizeof exec_error) : 0;
    close(report[0]);
    if (pid_ < 0 || got == ssize_t(sizeof exec_error)) {
        error_ = program_ + ": " + strerror(pid_ < 0 ? errno : exec_error);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
        pid_ = -1;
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
