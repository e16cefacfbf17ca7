// A client of telsnd's TCP commands, as an application would write one.
//
// telsnd listens on 127.0.0.1 at the port it was started with. A command is
// a JSON-like text ending in "}"; replies (device lists) and reports (elapsed
// seconds, the end of a playback or recording, errors) come back as JSON
// objects written back to back with no separator, so they are told apart by
// counting braces outside strings (split_json_object). Reports of a playback
// or recording go to the connection that started it.
//
// Not thread-safe: one thread uses a client at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "deadline_reader.h"

namespace support {

class CTelsndClient {
public:
    CTelsndClient() = default;
    ~CTelsndClient();
    CTelsndClient(const CTelsndClient&) = delete;
    CTelsndClient& operator=(const CTelsndClient&) = delete;

    // Connects to 127.0.0.1:port, retrying every 50 ms until the timeout
    // while the service starts (a zero timeout: one attempt). The listener
    // must belong to this process's user or to root: commands carry file
    // names, and another user who took the port first must not get them.
    // false when it cannot connect or the listener is another's (error()
    // says which, naming the listener's uid).
    bool connect(int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
    // Sends all of text; false when the connection is closed or fails.
    bool send(const std::string& text);
    // The next complete message, or nullopt after the timeout or when the
    // connection has ended (closed() tells which).
    std::optional<std::string> next(std::chrono::milliseconds timeout);
    // The next message that contains `needle`, passing over others.
    std::optional<std::string> wait_for(const std::string& needle,
                                        std::chrono::milliseconds timeout);
    void close();
    bool closed() const { return fd_ < 0; }
    int fd() const { return fd_; }
    // Why the last connect failed.
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::string error_;
    CDeadlineReader reader_;
};

// The commands that take a file.
std::string play_cmd(const std::string& file, const std::string& playback = "once",
                     const std::string& device = "vphone");
std::string record_cmd(const std::string& file, const std::string& device = "vphone");

}  // namespace support
