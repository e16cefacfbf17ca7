/*
 * Decides whether a connected event socket may be written to. A peer that is not on loopback
 * passes unchecked. For a loopback peer the owner of the listening socket is looked up first, then
 * the owner of the connecting end. The answer is no unless the listener passes sock_owner_is for
 * the effective user and the other end is held by that user or by root. A failed lookup also means
 * no, and each refusal is logged.
 */
#include "manager/event_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/sock_owner.h"

bool event_peer_trusted(int sock)
{
    sockaddr_storage to{};
    socklen_t len = sizeof to;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&to), &len) != 0) {
        LOGD(3, "event connection lost at once (%s)\n", strerror(errno));
        return false;
    }
    const auto* peer = reinterpret_cast<const sockaddr*>(&to);
    if (!sock_is_loopback(peer))
        return true;
    const unsigned port = sock_port(peer);
    const uid_t me = geteuid();

    // The listener first: a connection it has not accepted yet shows no
    // process, and older kernels then report it as root's.
    sock_owner_t listener{}, other_end{};
    int rc = sock_listener_owner(peer, &listener);
    if (rc == 0)
        rc = sock_peer_owner(sock, &other_end);
    if (rc != 0) {
        LOGD(3, "event port %u refused: its owner cannot be found (%s)\n", port, strerror(-rc));
        return false;
    }
    if (!sock_owner_is(listener, me)) {
        LOGD(3, "event port %u refused: listened on by uid %u, not by uid %u\n", port,
             unsigned(listener.uid), unsigned(me));
        return false;
    }
    // Root is let through here because, before the listener accepts, a connection shows no process
    // and can be reported as root's.
    if (other_end.uid != me && other_end.uid != 0) {
        LOGD(3, "event port %u refused: connection held by uid %u, not by uid %u\n", port,
             unsigned(other_end.uid), unsigned(me));
        return false;
    }
    return true;
}
