// Measures the socket owner lookup as telsnd and the library use it, on
// loopback connections of this process:
//   - a connection's peer (telsnd, once per accepted connection);
//   - a port's listener plus the connection's other end (the library, once
//     per start);
// against the connect + accept + close the check is added to.
// Usage: sock_owner_measure [--connections N] (default 2000).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/sock_owner.h"

namespace {

using Clock = std::chrono::steady_clock;

// Microseconds from t0 to now on the steady clock, with fractions kept.
double us_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

struct figures_t {
    std::vector<double> samples;
    // Sorts in place, then reads the median at index n/2 and p99 at index n*99/100. With 2000
    // samples those are elements 1000 and 1980. It needs at least one sample, which main
    // guarantees.
    void print(const char* what)
    {
        std::sort(samples.begin(), samples.end());
        double sum = 0;
        for (double s : samples)
            sum += s;
        const size_t n = samples.size();
        printf("%-34s mean %7.1f us  median %7.1f us  p99 %7.1f us  max %8.1f us\n", what,
               sum / double(n), samples[n / 2], samples[n * 99 / 100], samples.back());
    }
};

}  // namespace

int main(int argc, char** argv)
{
    int connections = 2000;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--connections") && i + 1 < argc) {
            connections = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--connections N]\n", argv[0]);
            return 2;
        }
    }
    // Zero, negative or non-numeric counts (atoi reads text as 0) become one, so print never gets
    // an empty list.
    if (connections < 1)
        connections = 1;

    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 in the zeroed address lets the kernel pick a free loopback port. getsockname then
    // writes that port back into addr for connect and for the listener lookup.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(l, 64) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        perror("listen");
        return 1;
    }

    figures_t base, peer, library;
    int failures = 0;
    for (int i = 0; i < connections; ++i) {
        auto t0 = Clock::now();
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            perror("connect");
            return 1;
        }
        const int a = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        // This sample covers connect and accept; the closes are added to it further down, so the
        // lookups timed in between are not part of it.
        base.samples.push_back(us_since(t0));

        sock_owner_t owner{};
        t0 = Clock::now();
        // Each failed lookup adds one. With three lookups per connection, failures can reach three
        // times connections, and any failure makes the exit status 1.
        failures += sock_peer_owner(a, &owner) != 0;
        peer.samples.push_back(us_since(t0));

        t0 = Clock::now();
        // The same owner struct is passed to both lookups, and nothing reads it afterwards; only
        // the return codes and the time are kept.
        failures += sock_listener_owner(reinterpret_cast<sockaddr*>(&addr), &owner) != 0;
        failures += sock_peer_owner(c, &owner) != 0;
        library.samples.push_back(us_since(t0));

        t0 = Clock::now();
        close(a);
        close(c);
        base.samples.back() += us_since(t0);
    }
    close(l);

    printf("%d loopback connections, %d failed lookups\n", connections, failures);
    base.print("connect+accept+close (no check)");
    peer.print("peer owner (telsnd, per connection)");
    library.print("listener+peer owner (library)");
    return failures ? 1 : 0;
}
