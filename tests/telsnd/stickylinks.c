/* Preloaded into telsnd by the recording-file tests: unlink() of a symbolic
 * link fails with EPERM, as it does for another user's link in a sticky
 * folder such as /tmp (tests run as root, who could remove it). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

int unlink(const char* path)
{
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        errno = EPERM;
        return -1;
    }
    int (*real)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
    return real ? real(path) : -1;
}
