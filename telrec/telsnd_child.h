// One telsnd per telephone with a card, run as telrec's own child on a free
// loopback port (telsnd records one stream at a time), and the connection
// telrec speaks telsnd's protocol on.
//
// Not thread-safe: used from the service's loop only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "telsnd_client.h"

namespace telrec {

class CTelsndChild {
public:
    explicit CTelsndChild(std::string program) : program_(std::move(program)) {}
    ~CTelsndChild();
    CTelsndChild(const CTelsndChild&) = delete;
    CTelsndChild& operator=(const CTelsndChild&) = delete;

    // Starts telsnd on a free port and connects to it; false with error()
    // set when it cannot be started or does not answer within a few
    // seconds (the child is stopped then).
    bool start();
    // Stops the child (SIGTERM, then SIGKILL after 2 s) and reaps it.
    void stop();
    // Whether the child is still running; reaps it when it has ended.
    bool alive();

    support::CTelsndClient& client() { return client_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }

private:
    std::string program_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string error_;
    support::CTelsndClient client_;
};

// A port on 127.0.0.1 that was free a moment ago, or 0.
int free_loopback_port();

}  // namespace telrec
