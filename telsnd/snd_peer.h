// Who may drive the service: the protocol carries no credentials, so the
// kernel's record of who owns the peer's socket decides.
#pragma once

namespace telsnd {

// Whether the connection fd comes from a socket of the service's effective
// user or of root. Otherwise, and when the owner cannot be found, prints one
// line on standard error naming the uid and the peer port: the caller closes
// the connection without reading from it.
bool peer_allowed(int fd);

}  // namespace telsnd
