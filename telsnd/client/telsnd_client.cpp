/*
 * Connects to telsnd on the loopback address, refuses a listener of another user, sends commands
 * and cuts the replies into JSON objects with a CDeadlineReader. connect resets the descriptor,
 * the buffer and the error first; next maps the reader's results onto optional and closes on end
 * of input; wait_for calls next with the time still left.
 */
#include "telsnd_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/sock_owner.h"

namespace support {

using clock_type = std::chrono::steady_clock;

CTelsndClient::~CTelsndClient()
{
    close();
}

void CTelsndClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

namespace {

// "" when the listener that accepted fd belongs to this user or to root,
// else why not.
std::string listener_refusal(int fd, int port)
{
    sockaddr_storage to{};
    socklen_t len = sizeof to;
    sock_owner_t owner{};
    // rc holds a negated errno on failure, which the message turns back with strerror(-rc).
    int rc = getpeername(fd, reinterpret_cast<sockaddr*>(&to), &len) == 0 ? 0 : -errno;
    if (rc == 0)
        rc = sock_listener_owner(reinterpret_cast<sockaddr*>(&to), &owner);
    if (rc != 0)
        return "telsnd port " + std::to_string(port) + ": owner of its listener unknown (" +
               strerror(-rc) + ")";
    if (!sock_owner_is(owner, geteuid()))
        return "telsnd port " + std::to_string(port) + " is listened on by uid " +
               std::to_string(owner.uid) + ", not by uid " + std::to_string(geteuid());
    return "";
}

}  // namespace

bool CTelsndClient::connect(int port, std::chrono::milliseconds timeout)
{
    close();
    reader_.clear();
    error_.clear();
    const auto deadline = clock_type::now() + timeout;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    for (;;) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A failed socket or connect is retried every 50 ms; the deadline is checked after an
        // attempt, so a zero timeout still makes one.
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            error_ = listener_refusal(fd, port);
            if (!error_.empty()) {
                ::close(fd);
                // errno then tells the caller the failure is a refusal, not a connection error.
                errno = EACCES;
                return false;
            }
            fd_ = fd;
            return true;
        }
        // errno is read here, before close can change it.
        error_ = "telsnd port " + std::to_string(port) + ": " + strerror(errno);
        if (fd >= 0)
            ::close(fd);
        if (clock_type::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool CTelsndClient::send(const std::string& text)
{
    size_t sent = 0;
    while (fd_ >= 0 && sent < text.size()) {
        // MSG_NOSIGNAL makes a vanished peer fail the call instead of raising SIGPIPE.
        const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A send of 0 bytes counts as failure, so the loop cannot spin without progress.
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return fd_ >= 0;
}

std::optional<std::string> CTelsndClient::next(std::chrono::milliseconds timeout)
{
    std::string piece;
    switch (reader_.next(fd_, clock_type::now() + timeout, split_json_object, piece)) {
    // The piece may start with bytes before its "{", such as a line end, which are cut off here.
    case CDeadlineReader::result_t::piece: return piece.substr(piece.find('{'));
    // After close, fd_ is -1 and later calls still get pieces already buffered before ending.
    case CDeadlineReader::result_t::closed: close(); return std::nullopt;
    case CDeadlineReader::result_t::timeout: break;
    }
    return std::nullopt;
}

std::optional<std::string> CTelsndClient::wait_for(const std::string& needle,
                                                   std::chrono::milliseconds timeout)
{
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        // The time left is worked out again each round, so messages passed over do not lengthen
        // the total wait.
        if (left.count() <= 0)
            return std::nullopt;
        auto msg = next(left);
        if (!msg || msg->find(needle) != std::string::npos)
            return msg;
    }
}

std::string play_cmd(const std::string& file, const std::string& playback,
                     const std::string& device)
{
    // Written in the compact form, "cmd" first and no blanks, which telsnd reads as it is.
    return R"({"cmd":"playwave","filename":")" + file + R"(","device":")" + device +
           R"(","playback":")" + playback + R"("})";
}

std::string record_cmd(const std::string& file, const std::string& device)
{
    return R"({"cmd":"recordwave","filename":")" + file + R"(","device":")" + device + R"("})";
}

}  // namespace support
