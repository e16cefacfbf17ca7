// Sockets of another user for tests of the owner checks: a forked child
// switches to the user with setresuid and creates the socket, so the kernel
// records that user as its owner; the test drives it from then on.
#pragma once

#include <sys/types.h>

namespace sectest {

// The unprivileged user that stands in for another account.
constexpr uid_t OTHER_UID = 65534;

// Switching users needs root (CI runs the tests as root).
bool can_switch_user();

// A TCP socket (AF_INET or AF_INET6) owned by uid, or -1.
int socket_of_user(uid_t uid, int family);

}  // namespace sectest
