#include "usbip.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace vtel::detail {
namespace {

using namespace std::chrono_literals;

std::mutex g_mu;
pid_t g_usbipd = -1;  // guarded by g_mu

// Starts argv; with `out`, collects its standard output and error and waits
// for it (the exit status, or -1), otherwise returns its pid.
int spawn(const std::vector<std::string>& args, std::string* out)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipefd[2] = {-1, -1};
    if (out && pipe2(pipefd, O_CLOEXEC) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (out) {
            dup2(pipefd[1], 1);
            dup2(pipefd[1], 2);
        }
        // The signals vtel-gadget waits for are blocked in it; not here.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (!out)
        return pid;
    close(pipefd[1]);
    if (pid < 0) {
        close(pipefd[0]);
        return -1;
    }
    char buf[1024];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        out->append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string last_line(std::string s)
{
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    size_t nl = s.rfind('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
}

// The vhci port ("00") that carries the device of `udc`, from "usbip port":
//   Port 00: <Port in Use> at High Speed(480Mbps)
//          ...
//          1-1 -> usbip://127.0.0.1:3240/usbip-vudc.0
std::string port_of(const std::string& udc)
{
    std::string text;
    spawn({"usbip", "port"}, &text);
    std::istringstream in(text);
    std::string port;
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("Port ", 0) == 0)
            port = l.substr(5, l.find(':') - 5);
        else if (l.size() > udc.size() &&
                 l.compare(l.size() - udc.size() - 1, std::string::npos, "/" + udc) == 0)
            return port;
    }
    return {};
}

}  // namespace

int usbip_import(const std::string& udc, std::string& why)
{
    std::lock_guard lock(g_mu);
    if (g_usbipd < 0) {
        g_usbipd = spawn({"usbipd", "--device"}, nullptr);
        if (g_usbipd < 0) {
            why = std::string("cannot start usbipd: ") + std::strerror(errno);
            return -1;
        }
    }
    // The daemon needs a moment before it listens; it exits at once when it
    // cannot run (no usbip-vudc, or the port is taken).
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        int status = 0;
        if (waitpid(g_usbipd, &status, WNOHANG) == g_usbipd) {
            g_usbipd = -1;
            why = "usbipd ended (is the usbip package installed, usbip-vudc loaded?)";
            return -1;
        }
        out.clear();
        if (spawn({"usbip", "attach", "-r", "127.0.0.1", "-d", udc}, &out) == 0)
            return 0;
        if (std::chrono::steady_clock::now() > deadline) {
            why = "usbip attach " + udc + " failed: " + last_line(out);
            return -1;
        }
        std::this_thread::sleep_for(100ms);
    }
}

void usbip_release(const std::string& udc)
{
    std::lock_guard lock(g_mu);
    std::string port = port_of(udc), ignored;
    if (!port.empty())
        spawn({"usbip", "detach", "-p", port}, &ignored);
}

bool usbip_imported(const std::string& udc)
{
    std::lock_guard lock(g_mu);
    return !port_of(udc).empty();
}

void usbip_stop()
{
    std::lock_guard lock(g_mu);
    if (g_usbipd < 0)
        return;
    kill(g_usbipd, SIGTERM);
    while (waitpid(g_usbipd, nullptr, 0) < 0 && errno == EINTR) {}
    g_usbipd = -1;
}

}  // namespace vtel::detail
