// Makes every owner lookup of this process and of the programs it starts
// from now on fail: the kernel refuses the socket-diagnostics netlink socket
// (NETLINK_SOCK_DIAG) with EACCES, as a confined service would see it. There
// is no way back: only for a test that runs in a process of its own (CTest
// starts one per test case).
#pragma once

namespace sectest {

// 0, or -1 when the filter could not be installed (the reason in errno).
int deny_owner_lookups();

}  // namespace sectest
