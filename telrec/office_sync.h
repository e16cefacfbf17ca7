// Sends the desk's calls to the office's call log: a thread of its own that
// reads the outbox of the desk's log (its own connection to the SQLite
// file) and upserts each waiting row into PostgreSQL in the order of its
// changes, clearing a mark only after the office took that change. An
// office that cannot be reached holds nothing up: the rows stay marked,
// the thread tries again every few seconds, and says so once when it loses
// the office and once when it has it back. A row the office refuses stays
// waiting without holding up the rows after it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace telrec {

class COfficeSync {
public:
    // url: the office's database; log_path: the desk's SQLite log (open and
    // up to date already); retry: the pause after a failure.
    COfficeSync(std::string url, std::string log_path,
                std::chrono::milliseconds retry = std::chrono::seconds(3));
    ~COfficeSync();  // stops
    COfficeSync(const COfficeSync&) = delete;
    COfficeSync& operator=(const COfficeSync&) = delete;

    void start();
    // A row changed: send it soon. Any thread; takes mutex_.
    void poke();
    // Sends what waits, if the office can be reached, and ends the thread.
    void stop();

private:
    void run();
    // One turn: connects when needed, sends all that waits (but the rows
    // the office refuses: their uuids in refused, said once). false when
    // the office could not be reached or the desk's log failed.
    bool turn(class COfficeLog& office, class CCallLog& log, std::set<std::string>& refused);

    const std::string url_;
    const std::string log_path_;
    const std::chrono::milliseconds retry_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;   // guarded by mutex_
    bool poked_ = false;  // guarded by mutex_
};

}  // namespace telrec
