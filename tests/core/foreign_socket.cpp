/*
 * Creates a stream socket owned by another user: a forked child switches to that uid, opens the
 * socket and hands its descriptor back over a SEQPACKET socket pair as SCM_RIGHTS data. The parent
 * receives the descriptor, reaps the child, and keeps the descriptor only if the child exited with
 * status 0. fd_message_t is the one-byte message both sides use. can_switch_user checks only for
 * effective uid 0.
 */
#include "foreign_socket.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace sectest {

bool can_switch_user()
{
    return geteuid() == 0;
}

namespace {

// A one-byte message with room for one descriptor (SCM_RIGHTS), set up in
// place: the message points into itself.
struct fd_message_t {
    // The single data byte is the message's payload; both sides require a transfer of exactly 1
    // byte.
    char byte = 0;
    iovec iov{&byte, 1};
    // Aligned for cmsghdr so CMSG_FIRSTHDR can place a header at its start;
    // CMSG_SPACE(sizeof(int)) leaves room for one descriptor plus padding.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};

    fd_message_t()
    {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    // Copies are deleted because iov and msg point into the object itself, so a copy would still
    // point into the original.
    fd_message_t(const fd_message_t&) = delete;
    fd_message_t& operator=(const fd_message_t&) = delete;
};

// Child side: only system calls between fork and _exit, since the test
// process has other threads.
[[noreturn]] void create_and_send(int channel, uid_t uid, int family)
{
    // Sets real, effective and saved uid, so the socket is created under uid. Exit codes 1, 2 and
    // 3 name the failing step; the parent treats any nonzero code as failure.
    if (setresuid(uid, uid, uid) != 0)
        _exit(1);
    const int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        _exit(2);
    fd_message_t m;
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    // memcpy, since CMSG_DATA need not be aligned for int.
    memcpy(CMSG_DATA(c), &s, sizeof s);
    _exit(sendmsg(channel, &m.msg, 0) == 1 ? 0 : 3);
}

int receive_socket(int channel)
{
    fd_message_t m;
    // MSG_CMSG_CLOEXEC sets close-on-exec on the received descriptor.
    if (recvmsg(channel, &m.msg, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    if (!c || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int)))
        return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

}  // namespace

int socket_of_user(uid_t uid, int family)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    const pid_t pid = fork();
    // A failed fork (-1) falls through: the parent closes both ends and returns -1.
    if (pid == 0)
        create_and_send(pair[1], uid, family);
    // The parent drops its copy of the child's end. If the child exits without sending, recvmsg
    // then sees end of file instead of blocking.
    close(pair[1]);
    int fd = -1;
    if (pid > 0) {
        fd = receive_socket(pair[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // A descriptor from a child that then reported failure is closed, not returned.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }
    close(pair[0]);
    return fd;
}

}  // namespace sectest
