// The events the library delivers to an application's callback, collected
// for tests: each with its time, text, parsed JSON and delivering thread,
// and waits for the one a test is after.
#pragma once

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace support {

struct event_t {
    std::chrono::steady_clock::time_point time;
    std::string text;
    Json::Value json;
    std::thread::id thread;

    std::string name() const { return json.get("event", "").asString(); }
    int dev() const { return json.get("dev", -1).asInt(); }
};

// A JSON text parsed; null when it is not one.
Json::Value parse_json(const std::string& text);

// A match for events whose text holds `part`.
std::function<bool(const event_t&)> text_has(const std::string& part);

class EventLog {
public:
    // The callback for hid_server_start, with the log as its user pointer.
    static int callback(void* user, const char* text, int length);

    std::vector<event_t> all() const;
    // The number of events so far: a later wait_from() starts there.
    size_t size() const;
    // The events from index `from` on.
    std::vector<event_t> since(size_t from) const;
    size_t count(const std::function<bool(const event_t&)>& match) const;
    // The n-th (from 1) event that matches, waiting up to `timeout`.
    std::optional<event_t> wait(const std::function<bool(const event_t&)>& match,
                                std::chrono::milliseconds timeout, size_t nth = 1) const;
    // The first event at index `from` or later that matches, waiting up to
    // `timeout`; its index in *at when given.
    std::optional<event_t> wait_from(size_t from, const std::function<bool(const event_t&)>& match,
                                     std::chrono::milliseconds timeout, size_t* at = nullptr) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    std::vector<event_t> events_;
};

}  // namespace support
