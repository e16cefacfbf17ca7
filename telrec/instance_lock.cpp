/*
 * Keeps one telrec service per user by holding flock on a file in the data folder, whose content
 * is the holder's pid. take locks the file, rewrites the pid and keeps the descriptor open, so the
 * lock lasts until the object is destroyed or the process ends. holder only tests the lock and
 * never keeps it.
 */
#include "instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace telrec {

namespace {

int read_pid(int fd)
{
    char buf[32] = {};
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    // atoi stops at the line break written after the pid, and an empty file reads as 0.
    return n > 0 ? atoi(buf) : 0;
}

}  // namespace

CInstanceLock::~CInstanceLock()
{
    if (fd_ >= 0)
        close(fd_);
}

bool CInstanceLock::take(const std::string& path)
{
    // O_CLOEXEC keeps the descriptor, and with it the lock, out of programs the service executes.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_ = path + ": " + strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        const int pid = read_pid(fd);
        close(fd);
        error_ = e == EWOULDBLOCK
                     ? "telrec is already running for this user (pid " + std::to_string(pid) + ")"
                     : path + ": " + strerror(e);
        return false;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    // Truncating first means a longer pid left by an earlier holder cannot leave stray trailing
    // digits.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
        error_ = path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

int CInstanceLock::holder(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int pid = 0;
    // Free to take: nobody holds it, whatever pid the file still names.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0)
        pid = read_pid(fd);
    close(fd);
    return pid;
}

}  // namespace telrec
