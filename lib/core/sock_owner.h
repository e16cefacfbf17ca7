// Who owns a TCP socket of this host: the kernel's socket-diagnostics
// netlink interface (NETLINK_SOCK_DIAG, the data `ss -e` shows) looked up by
// the exact four-tuple. Local services use it to serve only their own user,
// since their text protocols carry no credentials.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

struct sock_owner_t {
    uid_t uid;
    // 0 when no process holds the socket (not yet accepted, or closed by its
    // process): older kernels then report uid 0, which does not mean root.
    unsigned long inode;
};

// The socket whose own address is `local` and whose peer is `remote`
// (AF_INET, or AF_INET6 with IPv4-mapped addresses taken as IPv4). A
// listening socket is found with an unspecified `remote` (address 0, port 0).
// 0 and *owner filled, or a negative errno: -ENOENT no such socket,
// -EAFNOSUPPORT other families, -ETIMEDOUT no answer, -EPROTO a bad answer.
int sock_owner_lookup(const sockaddr* local, const sockaddr* remote, sock_owner_t* owner);

// The socket at the other end of the connected TCP socket fd.
int sock_peer_owner(int fd, sock_owner_t* owner);

// The listening socket that takes connections to the address `to`.
int sock_listener_owner(const sockaddr* to, sock_owner_t* owner);

// Whether the socket belongs to `uid` or to root. A reported uid 0 counts
// only when a process holds the socket, also when `uid` is 0: without one a
// kernel reports uid 0 for any owner (closed or TIME_WAIT connections).
bool sock_owner_is(const sock_owner_t& owner, uid_t uid);

// 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/8.
bool sock_is_loopback(const sockaddr* addr);

// The port of an AF_INET or AF_INET6 address, 0 for other families.
unsigned sock_port(const sockaddr* addr);
