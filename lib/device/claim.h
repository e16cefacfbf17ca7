// The claim of a telephone: one process drives a telephone at a time.
//
// A claim is an exclusive flock() on a descriptor of the telephone's node,
// held while the telephone is open. The descriptor is opened close-on-exec,
// so a program that the application starts does not inherit it; a child
// forked without exec closes its copies at once (a pthread_atfork handler),
// and a release unlocks before it closes. So the claim never outlives the
// application's own use of the telephone, whatever children it started.
#pragma once

#include <sys/types.h>

enum class claim_status {
    claimed,      // `fd` holds the claim
    held,         // another process holds it; `holder` is its pid (0: unknown)
    denied,       // the user may not open the node (EACCES)
    unavailable,  // no claim possible (no such file yet, no lock support):
                  // opening is left to the driver
};

struct claim_t {
    claim_status status = claim_status::unavailable;
    int fd = -1;
    pid_t holder = 0;
    int error = 0;  // errno of an unavailable claim
};

// Opens `node` for reading and writing (what the driver needs as well) and
// takes the exclusive lock without waiting.
claim_t claim_node(const char* node);
// Unlocks and closes a descriptor from claim_node (-1 is ignored).
void release_claim(int fd);
// The process that holds a lock on `node`, as /proc/locks tells; 0 when it
// does not tell.
pid_t claim_holder(const char* node);
