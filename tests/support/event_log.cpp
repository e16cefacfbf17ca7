/*
 * Collects the texts the library hands to the application callback and lets tests read them or
 * wait for them. callback runs on the delivering thread: it stamps the time and thread, parses the
 * text as JSON, appends the event under the mutex and then wakes every waiter on the condition
 * variable. All readers take the same mutex, and wait() and wait_from() rescan the vector each
 * time they are woken. Events are only ever appended, so an index taken from size() before an
 * action stays a valid starting point for wait_from().
 */
#include "event_log.h"

#include <memory>

namespace support {

Json::Value parse_json(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    // The parse result and the error text are both discarded. Callers see only the value the
    // reader left in v.
    reader->parse(text.data(), text.data() + text.size(), &v, &errors);
    return v;
}

std::function<bool(const event_t&)> text_has(const std::string& part)
{
    return [part](const event_t& e) { return e.text.find(part) != std::string::npos; };
}

int EventLog::callback(void* user, const char* text, int length)
{
    auto* self = static_cast<EventLog*>(user);
    event_t e;
    e.time = std::chrono::steady_clock::now();
    // The length is used rather than a terminating NUL, so the text may hold embedded zeros or
    // lack a terminator.
    e.text.assign(text, static_cast<size_t>(length));
    // Parsing happens before the lock is taken, which keeps the critical section down to the
    // push_back.
    e.json = parse_json(e.text);
    e.thread = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->events_.push_back(std::move(e));
    }
    // The notify comes after the lock is released, so woken waiters do not block on it at once.
    // All waiters are woken because each has its own match.
    self->cond_.notify_all();
    return 0;
}

std::vector<event_t> EventLog::all() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, so the caller can walk it while events keep arriving.
    return events_;
}

size_t EventLog::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}

std::vector<event_t> EventLog::since(size_t from) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A start at or past the end, such as size() taken just now, gives an empty vector instead of
    // an invalid range.
    if (from >= events_.size())
        return {};
    return {events_.begin() + static_cast<std::ptrdiff_t>(from), events_.end()};
}

size_t EventLog::count(const std::function<bool(const event_t&)>& match) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const event_t& e : events_)
        n += match(e) ? 1 : 0;
    return n;
}

std::optional<event_t> EventLog::wait(const std::function<bool(const event_t&)>& match,
                                      std::chrono::milliseconds timeout, size_t nth) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<event_t> found;
    // wait_for tests the predicate before sleeping, so an event already logged returns at once.
    // The count restarts from zero on each evaluation. With nth 2, the second matching event in
    // the whole log is returned, not the second one after the call. Because ++n is at least 1, nth
    // 0 never matches.
    cond_.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const event_t& e : events_) {
            if (match(e) && ++n == nth) {
                found = e;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<event_t> EventLog::wait_from(size_t from,
                                           const std::function<bool(const event_t&)>& match,
                                           std::chrono::milliseconds timeout, size_t* at) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<event_t> found;
    cond_.wait_for(lock, timeout, [&] {
        // Only indices from `from` on are scanned, so events that were logged before the caller's
        // action are never taken. A `from` beyond the end scans nothing until enough events
        // arrive. *at is written only on a match.
        for (size_t i = from; i < events_.size(); ++i)
            if (match(events_[i])) {
                found = events_[i];
                if (at)
                    *at = i;
                return true;
            }
        return false;
    });
    return found;
}

}  // namespace support
