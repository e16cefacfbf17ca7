/*
 * Installs a seccomp filter on every thread of the process. The filter makes socket(AF_NETLINK,
 * any type, NETLINK_SOCK_DIAG) fail with EACCES and lets every other call through. The classic-BPF
 * program loads seccomp_data fields in turn: architecture, call number, then the first and third
 * arguments. It allows the call at the first field that does not match. PR_SET_NO_NEW_PRIVS is set
 * first because the kernel refuses such a filter from a process without CAP_SYS_ADMIN unless that
 * flag is set.
 */
#include "owner_lookup_denied.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace sectest {

namespace {

#if defined(__x86_64__)
// Calls made under another architecture's numbering are allowed rather than matched against this
// one's call numbers.
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "add this architecture's AUDIT_ARCH_ value"
#endif

// The low half of a system call argument (little-endian).
constexpr unsigned arg_low(int n)
{
    // Each argument is 64 bits wide, so argument n starts 8·n bytes into args. On little-endian
    // the low 32 bits come first, so arg_low(2) = offsetof(args) + 16 reads an int argument.
    return static_cast<unsigned>(offsetof(seccomp_data, args) + size_t(n) * sizeof(__u64));
}

}  // namespace

int deny_owner_lookups()
{
    // Each BPF_JUMP(..., 1, 0) skips the following ALLOW on equality and falls into it otherwise,
    // so only a match on all four checks reaches the final ERRNO return.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(0)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(2)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NETLINK_SOCK_DIAG, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
    };
    // 13 instructions.
    sock_fprog prog{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    // Every thread of the process, those already running included.
    if (syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) != 0)
        return -1;
    return 0;
}

}  // namespace sectest
