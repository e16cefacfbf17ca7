/* Preloaded into telsnd by the recording-file tests: unlink() of a symbolic
 * link fails with EPERM, as it does for another user's link in a sticky
 * folder such as /tmp (tests run as root, who could remove it). With
 * STICKY_FILES set in the environment, unlink() of a regular file fails the
 * same way: another user's file in a sticky folder. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

int unlink(const char* path)
{
    struct stat st;
    if (lstat(path, &st) == 0 &&
        (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && getenv("STICKY_FILES")))) {
        errno = EPERM;
        return -1;
    }
    int (*real)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
    return real ? real(path) : -1;
}
