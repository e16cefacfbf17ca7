/*
 * Before any constructor runs, copies standard output to a close-on-exec descriptor of at least 3,
 * kept for stdout_aside_fd, and points descriptor 1 at /dev/null.
 */
#include "stdout_aside.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

int g_out_fd = -1;

void take_standard_output(int, char**, char**)
{
    g_out_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Descriptor 1 is replaced only when both the copy and /dev/null opened, so output is never
    // lost.
    if (g_out_fd >= 0 && sink >= 0)
        dup2(sink, STDOUT_FILENO);
    if (sink >= 0)
        close(sink);
}

__attribute__((section(".preinit_array"),
               used)) void (*const m_take_stdout)(int, char**, char**) = take_standard_output;

}  // namespace

int stdout_aside_fd()
{
    return g_out_fd;
}
