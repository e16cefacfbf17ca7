/*
 * Admits a connection only when sock_owner_is accepts the owner that the kernel records for the
 * peer socket, compared with this process's effective user. Every refusal logs one line that gives
 * the peer port.
 */
#include "snd_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/sock_owner.h"

bool telsnd::peer_allowed(int fd)
{
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // The port is used only in the log lines, and it is 0 when getpeername fails.
    const unsigned port = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0
                              ? sock_port(reinterpret_cast<sockaddr*>(&peer))
                              : 0;
    sock_owner_t owner{};
    const int rc = sock_peer_owner(fd, &owner);
    if (rc != 0) {
        // Never serve a peer whose user is not known.
        fprintf(stderr, "connection from port %u refused: uid unknown (%s)\n", port, strerror(-rc));
        return false;
    }
    if (sock_owner_is(owner, geteuid()))
        return true;
    // Here an owner uid of 0 is reported as a socket that no process holds.
    if (owner.uid == 0)
        fprintf(stderr,
                "connection from port %u refused: uid unknown (socket held by no process)\n", port);
    else
        fprintf(stderr, "connection from port %u refused: uid %u is not the service's user\n", port,
                unsigned(owner.uid));
    return false;
}
