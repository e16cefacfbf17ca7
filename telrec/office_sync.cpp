#include "office_sync.h"

#include <iostream>

#include "call_log.h"
#include "office_log.h"

namespace telrec {

namespace {

constexpr int kBatch = 100;

void say(const std::string& text)
{
    std::cout << "telrec: " << text << std::endl;
}

void complain(const std::string& text)
{
    std::cerr << "telrec: " << text << std::endl;
}

}  // namespace

COfficeSync::COfficeSync(std::string url, std::string log_path, std::chrono::milliseconds retry)
    : url_(std::move(url)), log_path_(std::move(log_path)), retry_(retry)
{}

COfficeSync::~COfficeSync()
{
    stop();
}

void COfficeSync::start()
{
    thread_ = std::thread([this] { run(); });
}

void COfficeSync::poke()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        poked_ = true;
    }
    cv_.notify_one();
}

void COfficeSync::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

bool COfficeSync::turn(COfficeLog& office, CCallLog& log, std::set<std::string>& refused)
{
    if (!office.connected() && !office.connect(url_))
        return false;
    for (;;) {
        const std::optional<std::vector<COutboxRow>> rows = log.outbox(kBatch);
        if (!rows) {
            complain("call log: " + log.error());
            return false;
        }
        bool sent_any = false;
        for (const COutboxRow& r : *rows) {
            if (!office.upsert(r.row)) {
                if (!office.connected())
                    return false;
                // The office refused this row (a rule of its own, say): it
                // stays waiting and is tried again; the others go on.
                if (refused.insert(r.row.uuid).second)
                    complain("office call log refused call " + r.row.uuid + " (" + office.error() +
                             "); it waits in this desk's log");
                continue;
            }
            refused.erase(r.row.uuid);
            // Taken by the office: a failure to clear the mark only sends
            // the same change again, which the upsert by uuid absorbs.
            if (!log.sent(r.row.id, r.change)) {
                complain("call log: " + log.error());
                return false;
            }
            sent_any = true;
        }
        if (!sent_any || rows->size() < size_t(kBatch))
            break;
    }
    // Calls removed here: a removed call is never sent again, so its
    // removal may follow its rows at any time.
    const std::optional<std::vector<std::string>> gone = log.removed();
    if (!gone) {
        complain("call log: " + log.error());
        return false;
    }
    for (const std::string& uuid : *gone) {
        if (!office.remove(uuid)) {
            if (!office.connected())
                return false;
            if (refused.insert(uuid).second)
                complain("office call log refused to remove call " + uuid + " (" + office.error() +
                         "); it waits in this desk's log");
            continue;
        }
        if (!log.removal_sent(uuid)) {
            complain("call log: " + log.error());
            return false;
        }
    }
    return true;
}

void COfficeSync::run()
{
    CCallLog log;
    if (!log.open(log_path_)) {
        complain("office call log: the desk's log: " + log.error());
        return;
    }
    COfficeLog office;
    std::set<std::string> refused;  // uuids, said once each
    bool reachable = true;          // as far as anyone was told
    for (;;) {
        const bool ok = turn(office, log, refused);
        if (!ok && reachable) {
            const std::optional<int64_t> n = log.waiting();
            complain("office call log unreachable (" + office.error() + "); " +
                     (n ? std::to_string(*n) : std::string("the")) +
                     " call(s) wait in this desk's log and are sent when it is back");
            reachable = false;
        } else if (ok && !reachable) {
            say("office call log reachable again: the waiting calls are sent");
            reachable = true;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, ok ? std::chrono::milliseconds(std::chrono::seconds(10)) : retry_,
                     // A poke while the office is away waits for the retry.
                     [this, ok] { return stop_ || (ok && poked_); });
        if (stop_) {
            lock.unlock();
            // The last changes before the service ends (also those made
            // during the turn above); what the office does not take now is
            // sent after the next start.
            if (ok)
                turn(office, log, refused);
            return;
        }
        poked_ = false;
    }
}

}  // namespace telrec
