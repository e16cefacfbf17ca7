#include "device/claim.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/mutex.h"

namespace {

// The descriptors of the claims this process holds, for the fork handler.
// The prepare handler takes the lock, so the child finds it free and the
// list whole. A leaf: nothing else is locked while it is held. Both are
// constant-initialised, so that a claim made during static initialisation
// finds them ready.
constinit CMutex claims_lock;
constinit std::vector<int> m_claims TELHID_TSA_GUARDED_BY(claims_lock);

void before_fork() TELHID_TSA_ACQUIRE(claims_lock)
{
    claims_lock.lock();
}

void after_fork_parent() TELHID_TSA_RELEASE(claims_lock)
{
    claims_lock.unlock();
}

// A child shares each descriptor's open file, and with it the lock: it
// drops its copies (closing only, which leaves the parent's lock alone).
void after_fork_child() TELHID_TSA_RELEASE(claims_lock)
{
    for (int fd : m_claims)
        close(fd);
    m_claims.clear();
    claims_lock.unlock();
}

void register_fork_handlers()
{
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
}

}  // namespace

claim_t claim_node(const char* node)
{
    claim_t out;
    register_fork_handlers();
    // Held while the fork handlers cannot run: a fork between the open and
    // the registration would leave the child a copy it does not know of.
    CMutexLock g(claims_lock);
    const int fd = open(node, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        out.error = errno;
        out.status = out.error == EACCES ? claim_status::denied : claim_status::unavailable;
        return out;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        out.error = errno;
        close(fd);
        if (out.error == EWOULDBLOCK) {
            out.status = claim_status::held;
            out.holder = claim_holder(node);
        }
        return out;
    }
    m_claims.push_back(fd);
    out.status = claim_status::claimed;
    out.fd = fd;
    return out;
}

void release_claim(int fd)
{
    if (fd < 0)
        return;
    CMutexLock g(claims_lock);
    m_claims.erase(std::remove(m_claims.begin(), m_claims.end(), fd), m_claims.end());
    // Unlocked first: a copy that a child may still hold (one forked before
    // the fork handler was registered) keeps no lock then.
    flock(fd, LOCK_UN);
    close(fd);
}

pid_t claim_holder(const char* node)
{
    struct stat st;
    if (stat(node, &st) != 0)
        return 0;
    FILE* f = fopen("/proc/locks", "re");
    if (!f)
        return 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:678 0 EOF"; blocked waiters
    // ("1: -> FLOCK ...") are not holders.
    char line[256];
    pid_t holder = 0;
    while (!holder && fgets(line, sizeof(line), f)) {
        char kind[16], mode[16], access[16];
        long pid = 0;
        unsigned maj = 0, min = 0;
        unsigned long long ino = 0;
        if (sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &maj, &min,
                   &ino) != 7)
            continue;
        if (maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino && pid > 0)
            holder = static_cast<pid_t>(pid);
    }
    fclose(f);
    return holder;
}
