// Where the manager's event texts go: the application's callback and, when
// the application asked for it, a TCP connection (one JSON line per event).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "core/mutex.h"
#include "manager/telhid.h"

// The callback gets every event on the thread that produced it. The TCP peer
// never blocks a library thread: a peer that does not keep up loses the lines
// that do not fit (counted and logged at most once a second) but always
// receives whole lines.
//
// Threads: set_event_callback, connect_client and close_client are the
// owner's (the manager's start and stop, one at a time), called while no
// event is being delivered; shutdown_client and deliver may be called from
// any thread at any time.
class CEventChannel {
public:
    CEventChannel() = default;
    ~CEventChannel();
    CEventChannel(const CEventChannel&) = delete;
    CEventChannel& operator=(const CEventChannel&) = delete;

    // Only while no event is delivered (before the manager starts).
    void set_event_callback(hid_event_cb cb, void* user);
    hid_event_cb callback() const { return event_callback; }

    // Connects to `host`:`port` and checks that the peer may read the events
    // (event_peer.h). 0, or -1 (also for a port <= 0: no TCP channel); the
    // channel then delivers to the callback only.
    int connect_client(int port, const std::string& host);
    // Ends the peer's connection without closing the descriptor: a thread
    // that is delivering returns at once, later events go to the callback
    // only. Any thread.
    void shutdown_client();
    // Closes the connection and logs the lines dropped since the last log
    // line. Takes tcp_mutex.
    void close_client() TELHID_TSA_EXCLUDES(tcp_mutex);

    // Hands one event line to the callback and, with `to_tcp`, to the peer.
    // Any thread, several at once.
    void deliver(const char* text, size_t length, bool to_tcp) TELHID_TSA_EXCLUDES(tcp_mutex);

    // Whether the calling thread is inside the event callback.
    static bool in_callback();

private:
    void tcp_line_dropped() TELHID_TSA_REQUIRES(tcp_mutex);
    void tcp_log_rest_of_drops() TELHID_TSA_REQUIRES(tcp_mutex);

    // Set by the manager's start under its lifecycle lock while not running,
    // read by every delivering thread (which run only between start and
    // stop).
    hid_event_cb event_callback = nullptr;
    void* user_data = nullptr;

    std::atomic<int> client_sock{-1};
    // The TCP channel's state: the rest of a line the socket took only in
    // part, the lines dropped since the last log line, and the time of that
    // line. Taken by deliver, and by close_client under the manager's
    // lifecycle lock; only the log is used under it.
    CMutex tcp_mutex;
    std::string tcp_rest TELHID_TSA_GUARDED_BY(tcp_mutex);
    unsigned long long tcp_dropped TELHID_TSA_GUARDED_BY(tcp_mutex) = 0;
    std::chrono::steady_clock::time_point tcp_logged TELHID_TSA_GUARDED_BY(tcp_mutex){};
};
