/*
 * Writes and reads single attribute files: put opens, writes once and closes, and reports any
 * failure in why; get returns only the first line.
 */
#include "sysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace vtel::detail {

bool put(const std::filesystem::path& p, const std::string& value, std::string& why)
{
    int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        why = p.string() + ": " + std::strerror(errno);
        return false;
    }
    ssize_t n = write(fd, value.data(), value.size());
    // errno is saved here because close may change it.
    int e = errno;
    close(fd);
    if (n != static_cast<ssize_t>(value.size())) {
        why = p.string() + ": " + (n < 0 ? std::strerror(e) : "short write");
        return false;
    }
    return true;
}

std::string get(const std::filesystem::path& p)
{
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
}

}  // namespace vtel::detail
