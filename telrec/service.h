// The recorder service: owns the telephones through libtelhid (language 2),
// runs one telsnd per telephone with a card, feeds each telephone's call
// model and carries out its actions on the call log and the recordings.
//
// Threads: the library's threads only queue event texts (on_event, guarded
// by queue_mutex_); everything else (models, log, children, telsnd
// connections, hid_send_cmd) runs on the thread inside run(); with
// --database, COfficeSync's thread sends the log's rows to the office.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "call_log.h"
#include "call_model.h"
#include "office_sync.h"
#include "options.h"
#include "telsnd_child.h"
#include "web_server.h"

namespace telrec {

// A number or serial as a part of a recording's file name: what the
// telephone sent may hold anything, so only letters, digits, '+', '#' and
// '*' stay (others become '_'), at most 40 of them; fallback when empty.
// The result is also safe inside telsnd's JSON command.
std::string file_name_part(const std::string& s, const char* fallback);

class CService {
public:
    explicit CService(COptions options);
    ~CService();
    CService(const CService&) = delete;
    CService& operator=(const CService&) = delete;

    // Runs until stop becomes true. Returns the process's exit code: 0
    // after a stop, 1 when the service cannot start (the reason written to
    // standard error).
    int run(const std::atomic<bool>& stop);

private:
    struct CPhone;

    static int on_event(void* user, const char* text, int length);
    void handle(const std::string& text);
    void attach(int dev);
    void detach(int dev);
    void apply(CPhone& p, const CCallAction& a);
    // A row of telephone p for call c: desk, telephone, direction, number.
    CCallRow new_row(const CPhone& p, const CCall& c, direction_t direction) const;
    void begin_call(CPhone& p, const CCall& c);
    void update_call(CPhone& p, const CCall& c);
    void finish_call(CPhone& p, const CCall& c, const std::string& status_if_recorded);
    void log_missed(CPhone& p, const CCall& c, end_reason_t why);
    void log_uploaded(CPhone& p, const CCall& c);
    void start_recording(CPhone& p);
    void stop_recording(CPhone& p);
    void supervise(CPhone& p);
    // The closing call's file is whole: its row gets the final size.
    void closed(CPhone& p);
    // Waits (a few seconds at most) until the closing call's file is whole.
    void wait_closed(CPhone& p);
    void tell_phone(CPhone& p, const char* command);
    // Whether the recordings' file system has the free space the options
    // ask for; says so once when it has not.
    bool space_for_recording();
    // Removes the calls older than the options' days, once a day.
    void keep_days();
    // Starts the library, with events passed on when the options ask.
    bool start_library();
    // The card's PipeWire source, looked for again while the sound server
    // has not made it yet after a plug.
    void settle_card(CPhone& p);
    void write_status();
    // Writes row (a new one when it has no id); a row the log does not take
    // now (another process holding its write lock longer than the busy
    // timeout) is kept and written again at every turn of the loop.
    bool save(CCallRow& row);
    void save_unsaved();
    std::string recording_path(const CPhone& p, const CCall& c) const;
    // The page on its own threads (web_server.h); the service goes on
    // without it when its port is taken.
    void start_web();
    void stop_web();

    COptions options_;
    std::string desk_;
    CCallLog log_;
    std::map<int, std::unique_ptr<CPhone>> phones_;
    std::map<std::string, CCallRow> unsaved_;  // by uuid
    std::unique_ptr<CWebServer> web_;          // null without the page
    std::unique_ptr<COfficeSync> office_;      // null without --database
    bool low_space_said_ = false;
    std::chrono::steady_clock::time_point next_keep_{};

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<std::string> queue_;  // guarded by queue_mutex_
};

}  // namespace telrec
