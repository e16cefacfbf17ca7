/*
 * Runs a program as a child process: its standard input and output are pipes, and its standard
 * error goes to a temporary file. A test can feed it input, read output lines against deadlines,
 * send signals and collect its exit status. The constructor merges the environment and forks.
 * read_line keeps every line it reads in lines_, and wait_line calls read_line until a line holds
 * the needle or the one overall timeout runs out. The destructor closes input, kills a program
 * still running and removes the error file. run_shell is a separate helper that runs a shell
 * command line through popen.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace insttest {

CChild::CChild(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    // A program that ends early must not take the test down with it.
    ::signal(SIGPIPE, SIG_IGN);
    // mkstemp needs a writable array ending in XXXXXX. If this step or a pipe fails, pid_ stays
    // -1, so started() reports false.
    char err_path[] = "/tmp/telhid-child-err-XXXXXX";
    int err_fd = mkstemp(err_path);
    if (err_fd < 0)
        return;
    err_path_ = err_path;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) < 0)
        return;
    if (pipe2(out, O_CLOEXEC) < 0)
        return;

    std::vector<std::string> envs;
    // Inherited entries whose name an `env` entry also sets are dropped, so the given value wins.
    // For example, env {"HOME=/x"} removes the inherited HOME.
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& x : env)
            replaced |= x.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            envs.push_back(entry);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> cargv, cenv;
    for (const std::string& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const std::string& e : envs)
        cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    // In the child, the pipe ends become descriptors 0 and 1 and the error file becomes 2.
    // O_CLOEXEC closes the original pipe descriptors at execve. Exit code 127 marks an execve that
    // failed.
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        execve(cargv[0], cargv.data(), cenv.data());
        std::fprintf(stderr, "exec %s: %s\n", cargv[0], std::strerror(errno));
        _exit(127);
    }
    // The parent closes the ends it does not use. If out[1] stayed open here, reading would never
    // reach end of output.
    close(in[0]);
    close(out[1]);
    close(err_fd);
    in_fd_ = in[1];
    out_fd_ = out[0];
}

CChild::~CChild()
{
    close_input();
    // A zero timeout only polls. A program still running is killed and then reaped for up to 5 s.
    if (pid_ > 0 && wait_exit(0ms) < 0) {
        kill(pid_, SIGKILL);
        wait_exit(5000ms);
    }
    if (out_fd_ >= 0)
        close(out_fd_);
    if (!err_path_.empty())
        unlink(err_path_.c_str());
}

void CChild::write_input(const std::string& text)
{
    if (in_fd_ < 0)
        return;
    const char* p = text.data();
    size_t left = text.size();
    // Loops over short writes and retries on EINTR. Any other failure drops the rest of the text;
    // because SIGPIPE is ignored, writing to an ended program returns an error instead of killing
    // the test.
    while (left > 0) {
        ssize_t n = write(in_fd_, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void CChild::close_input()
{
    if (in_fd_ >= 0) {
        close(in_fd_);
        in_fd_ = -1;
    }
}

std::optional<std::string> CChild::read_line(std::chrono::milliseconds timeout)
{
    using support::CDeadlineReader;
    std::string line;
    switch (reader_.next(out_fd_, std::chrono::steady_clock::now() + timeout, support::split_line,
                         line)) {
    case CDeadlineReader::result_t::piece:
        line.pop_back();  // the line feed
        lines_.push_back(line);
        return line;
    // At end of output the descriptor is closed once and set to -1, so the destructor does not
    // close it again.
    case CDeadlineReader::result_t::closed:
        if (out_fd_ >= 0)
            close(out_fd_);
        out_fd_ = -1;
        return std::nullopt;
    case CDeadlineReader::result_t::timeout: break;
    }
    return std::nullopt;
}

std::optional<std::string> CChild::wait_line(const std::string& needle,
                                             std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remaining time is recomputed on each pass, so lines that don't match use up the one
        // overall timeout instead of restarting it.
        if (left.count() < 0)
            return std::nullopt;
        auto line = read_line(left);
        if (!line)
            return std::nullopt;
        if (line->find(needle) != std::string::npos)
            return line;
    }
}

std::string CChild::stderr_text() const
{
    return read_file(err_path_);
}

void CChild::signal(int sig)
{
    // status_ >= 0 means the program has already been reaped, and its pid may then belong to
    // another process, so no signal is sent.
    if (pid_ > 0 && status_ < 0)
        kill(pid_, sig);
}

int CChild::wait_exit(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (status_ < 0) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // For example, a program killed by SIGKILL (9) gives 137. The status is cached, so
            // later calls return it without calling waitpid.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(10ms);
    }
    return status_;
}

int run_shell(const std::string& command, std::string& output)
{
    output.clear();
    // Appending 2>&1 joins standard error to the output. The result is -1 when popen fails or the
    // shell does not exit normally.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        output.append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace insttest
