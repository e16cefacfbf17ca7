/*
 * Records the calls of attached telephones into a call log and into sound files. The library's
 * callback only queues event texts; run's loop drains the queue every 100 ms or when woken, feeds
 * each event to the telephone's call model, then ticks every model with an empty input, supervises
 * its telsnd child and looks for a better sound source. Each telephone is a CPhone in phones_,
 * keyed by device number, and the model's actions become call-log rows and recordings. Rows the
 * log refuses wait in unsaved_ and are retried on every pass. A finished call's row may also wait
 * in closing until telsnd reports its file closed.
 */
#include "service.h"

#include <json/json.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "event_input.h"
#include "instance_lock.h"
#include "sound_source.h"
#include "telhid.h"
#include "wav_repair.h"
#include "web_auth.h"

namespace telrec {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

// One attached telephone: what the library's device information says about it, the card it records
// from, its call model and telsnd child, and the state of its current and last recording.
struct CService::CPhone {
    // The call model is built with the ring gap from the options, and the child with the telsnd
    // program to run.
    CPhone(int d, const std::string& telsnd, std::chrono::milliseconds ring_gap)
        : dev(d), model(ring_gap), child(telsnd)
    {}
    int dev;
    std::string serial;
    std::string product;
    std::string chip;
    std::string card;  // the ALSA device to record from, "" without one
    // -1 when the library gave no card number, or when a --card mapping chose the device;
    // settle_card is only armed when this is 0 or more.
    int card_number = -1;
    // Until then the card's PipeWire source is looked for again (the sound
    // server makes it a moment after the card appears).
    steady::time_point settle_until{};
    // settle_card asks recording_device again no sooner than this, so once a second.
    steady::time_point next_settle{};
    CCallModel model;
    CTelsndChild child;
    steady::time_point next_start{};  // when a failed telsnd may be started again

    std::optional<CCallRow> row;  // the call in progress
    // True only from telsnd's first report ("time":0) until stop_recording, an early end report,
    // or the child's death.
    bool recording = false;
    // The path of the current or last recording; stop_recording may rename it once the final
    // number is known.
    std::string file;
    // On the steady clock, so the row's length is not thrown off by wall-clock changes.
    steady::time_point recording_since{};
    std::string failure;  // why the call's recording failed, "" while it has not
    // The row of a call that has ended while telsnd still closes its file
    // (it ends a recording at the end of its capture period): written once
    // telsnd reports the end, without holding up the other telephones.
    std::optional<CCallRow> closing;
    // A default time point means nothing is closing. stop_recording sets it when exitrecord was
    // sent, and closed() clears it.
    steady::time_point closing_until{};
};

// Keeps letters, digits, '+', '#' and '*', turns every other byte into '_', and cuts the result to
// 40 characters. "+49 (30) 123" gives "+49__30__123", and "" gives the fallback.
std::string file_name_part(const std::string& s, const char* fallback)
{
    std::string out;
    for (const char c : s)
        out +=
            (isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '#' || c == '*') ? c : '_';
    if (out.size() > 40)
        out.resize(40);
    return out.empty() ? fallback : out;
}

namespace {

// "" when the member is missing or is not a string, so a telephone with partial information still
// attaches.
std::string json_member(const Json::Value& v, const char* name)
{
    return v[name].isString() ? v[name].asString() : "";
}

void say(const std::string& text)
{
    std::cout << "telrec: " << text << std::endl;
}

void complain(const std::string& text)
{
    std::cerr << "telrec: " << text << std::endl;
}

}  // namespace

// The desk name is worked out once here and stamped on every row the service makes.
CService::CService(COptions options) : options_(std::move(options)), desk_(desk_name(options_)) {}

CService::~CService() = default;

// Registered with the library along with the service as its user pointer. It only copies the text
// under queue_mutex_ and wakes run, so all event handling happens on run's thread. It always
// returns 0.
int CService::on_event(void* user, const char* text, int length)
{
    auto* s = static_cast<CService*>(user);
    {
        std::lock_guard<std::mutex> lock(s->queue_mutex_);
        s->queue_.emplace_back(text, size_t(length));
    }
    s->queue_cv_.notify_one();
    return 0;
}

// Setup runs strictly in order, and any failure before the loop returns 1. The lock comes before
// calls.db is opened, so a second instance stops without touching the log. Interrupted rows are
// mended before new calls can arrive. The web page may fail, but the telephone library may not.
int CService::run(const std::atomic<bool>& stop)
{
    if (geteuid() == 0 && !options_.allow_root) {
        complain("refusing to run as root: telrec records the desktop user's calls into that "
                 "user's files. Run it as the user (systemctl --user start telrec), or pass "
                 "--allow-root.");
        return 1;
    }
    // Checked before any folder is created, so a refused path leaves nothing behind.
    if (options_.recordings_dir.find_first_of("\"\\") != std::string::npos) {
        complain("the recordings folder may not contain \" or \\: " + options_.recordings_dir);
        return 1;
    }
    // Recordings and the log are the user's own: files 0600, folders 0700.
    umask(077);
    std::error_code ec;
    fs::create_directories(options_.data_dir, ec);
    if (ec) {
        complain(options_.data_dir + ": " + ec.message());
        return 1;
    }
    // The lock object is local, so it lives until run returns.
    CInstanceLock lock;
    if (!lock.take(options_.data_dir + "/telrec.lock")) {
        complain(lock.error());
        return 1;
    }
    if (!log_.open(options_.data_dir + "/calls.db")) {
        complain("call log " + log_.error());
        return 1;
    }
    // nullopt means the log failed; otherwise the rows the last run left open, now closed.
    if (auto closed = log_.close_interrupted(); !closed) {
        complain("call log: " + log_.error());
        return 1;
    } else if (!closed->empty()) {
        say(std::to_string(closed->size()) + " call(s) left open by the last run closed as " +
            kStatusInterrupted);
        // telsnd writes a WAV file's sizes when it stops; one killed with
        // telrec left them unwritten. (An MP3 stream is whole as it is.)
        for (CCallRow& r : *closed) {
            // Rows without a file need no repair or size.
            if (r.recording.empty())
                continue;
            std::string why;
            // Needs at least one character before ".wav", so a bare ".wav" is not taken for a WAV
            // file.
            const bool wav = r.recording.size() > 4 &&
                             r.recording.compare(r.recording.size() - 4, 4, ".wav") == 0;
            if (wav && !repair_wav_header(r.recording, why))
                complain("recording of call " + std::to_string(r.id) + ": " + why);
            std::error_code size_ec;
            // A missing file gives size 0 rather than failing the row.
            r.size = int64_t(fs::file_size(r.recording, size_ec));
            if (size_ec)
                r.size = 0;
            if (!log_.update(r))
                complain("call log: " + log_.error());
        }
    }

    // The office sync gets the same calls.db and is poked after every successful save.
    if (!options_.database.empty()) {
        office_ = std::make_unique<COfficeSync>(options_.database, options_.data_dir + "/calls.db");
        office_->start();
    }
    start_web();
    set_language(2);
    // Without the library nothing can be recorded, so the web page and office sync are torn down
    // again before returning 1.
    if (!start_library()) {
        stop_web();
        office_.reset();
        return 1;
    }
    say("recording calls into " + options_.recordings_dir + " (" + options_.format + ")");
    write_status();

    while (!stop.load()) {
        std::deque<std::string> texts;
        {
            // Waits at most 100 ms. The queue is swapped out so handle runs without the mutex and
            // the callback can keep queuing.
            std::unique_lock<std::mutex> lk(queue_mutex_);
            queue_cv_.wait_for(lk, std::chrono::milliseconds(100),
                               [this] { return !queue_.empty(); });
            texts.swap(queue_);
        }
        for (const std::string& t : texts)
            handle(t);
        const time_point now = std::chrono::system_clock::now();
        // An empty input with the current time lets each model act on time passing alone, with no
        // event from the telephone.
        for (auto& [dev, p] : phones_) {
            for (const CCallAction& a : p->model.on_input(CCallInput{}, now))
                apply(*p, a);
            supervise(*p);
            settle_card(*p);
        }
        save_unsaved();
        keep_days();
    }

    // Shutdown order: the page goes first, then the library, so no new events arrive while calls
    // are closed.
    stop_web();
    hid_server_stop();
    // Calls still in progress at a stop are closed now, their files whole.
    for (auto& [dev, p] : phones_) {
        // A call still open at stop is finished as interrupted.
        if (p->row) {
            CCall c;
            c.end = std::chrono::system_clock::now();
            finish_call(*p, c, kStatusInterrupted);
        }
        // telsnd is stopped only after its last file is closed or its deadline has passed.
        wait_closed(*p);
        p->child.stop();
    }
    phones_.clear();
    // One last try for rows the log refused.
    save_unsaved();
    if (!unsaved_.empty())
        complain(std::to_string(unsaved_.size()) +
                 " call row(s) not written: the call log stayed locked");
    office_.reset();  // the last rows sent when the office is there
    write_status();
    return 0;
}

// On any failure web_ stays null: status.json then shows a null web_port and stop_web does
// nothing. The server is given the token stored at token_path.
void CService::start_web()
{
    if (!options_.web)
        return;
    std::string error;
    const std::string path = token_path(options_.data_dir);
    const std::optional<std::string> token = create_token(path, error);
    auto web = std::make_unique<CWebServer>();
    if (!options_.database.empty())
        web->use_office(options_.database, desk_, options_.recordings_dir);
    if (!token || !web->start(options_.data_dir + "/calls.db", options_.web_port, *token, error)) {
        complain("the page is off: " + error);
        return;
    }
    web_ = std::move(web);
    say("the call log's page is on http://127.0.0.1:" + std::to_string(web_->port()) +
        "/ (telrec open)");
}

// The token file is removed only when the page was running.
void CService::stop_web()
{
    if (!web_)
        return;
    web_.reset();
    unlink(token_path(options_.data_dir).c_str());
}

// Texts that do not parse are dropped. Events for unknown devices, or events with no call input,
// change nothing.
void CService::handle(const std::string& text)
{
    const std::optional<CEventText> e = parse_event(text);
    if (!e)
        return;
    if (e->name == "phone_attached") {
        attach(e->dev);
        write_status();
        return;
    }
    auto it = phones_.find(e->dev);
    if (it == phones_.end() || !e->input)
        return;
    CPhone& p = *it->second;
    for (const CCallAction& a : p.model.on_input(*e->input, std::chrono::system_clock::now()))
        apply(p, a);
    // The removal input goes through the model first, so its finish or missed actions are applied
    // with the removed status before the phone is dropped.
    if (e->input->kind == call_input_t::removed)
        detach(e->dev);
    write_status();
}

// Duplicate announcements are ignored, so a phone's state and telsnd survive a second
// announcement.
void CService::attach(int dev)
{
    if (phones_.count(dev))
        return;  // announced again (hid_remount_dev)
    std::string info(4096, '\0');
    int n = telhid_get_device_info(dev, info.data(), int(info.size()));
    // A return of at least the buffer size means the text did not fit. For example, n = 5000
    // retries with 5001 bytes.
    if (n >= int(info.size())) {
        info.assign(size_t(n) + 1, '\0');
        n = telhid_get_device_info(dev, info.data(), int(info.size()));
    }
    if (n < 0) {
        complain("telephone " + std::to_string(dev) + " has no device information");
        return;
    }
    info.resize(size_t(n));
    Json::Value v;
    // A parse failure leaves v without members, so serial, product and chip stay "".
    Json::Reader().parse(info, v);

    auto p = std::make_unique<CPhone>(dev, options_.telsnd, options_.ring_gap);
    p->serial = json_member(v, "serial");
    p->product = json_member(v, "product");
    p->chip = json_member(v, "chip");
    if (v["sound"].isObject()) {
        p->card = json_member(v["sound"], "device");
        p->card_number = v["sound"]["card"].isInt() ? v["sound"]["card"].asInt() : -1;
    }
    // A --card mapping for this serial wins and clears card_number, so settle_card never replaces
    // it. Otherwise, with a card number and PipeWire running, recording_device picks the device.
    // Anything that is not yet a "pipewire:" source is retried for 10 seconds.
    if (auto c = options_.cards.find(p->serial); c != options_.cards.end()) {
        p->card = c->second;
        p->card_number = -1;
    } else if (p->card_number >= 0 && pipewire_running()) {
        p->card = recording_device(p->card_number, p->card);
        if (p->card.rfind("pipewire:", 0) != 0)
            p->settle_until = steady::now() + std::chrono::seconds(10);
    }
    const std::string who = "telephone " + p->serial + " (" + p->product + ")";
    // Without a card, no telsnd is started. A failed start is retried by supervise from next_start
    // on.
    if (p->card.empty()) {
        say(who + " has no sound card: its calls are logged without recordings");
    } else if (!p->child.start()) {
        complain(who + ": telsnd did not start: " + p->child.error());
        p->next_start = steady::now() + std::chrono::seconds(1);
    } else {
        say(who + " records from " + p->card + " (telsnd on port " +
            std::to_string(p->child.port()) + ")");
    }
    // Calls made while nobody listened come back as uploaded records.
    hid_send_cmd("upload_all_records", nullptr, dev);
    phones_[dev] = std::move(p);
}

// Unknown devices are ignored. A file still closing is waited for before telsnd stops.
void CService::detach(int dev)
{
    auto it = phones_.find(dev);
    if (it == phones_.end())
        return;
    wait_closed(*it->second);
    it->second->child.stop();
    say("telephone " + it->second->serial + " removed");
    phones_.erase(it);
}

// A finish passes "" unless the phone was removed, and finish_call then picks the status itself.
void CService::apply(CPhone& p, const CCallAction& a)
{
    switch (a.kind) {
    case CCallAction::kind_t::begin: begin_call(p, a.call); break;
    case CCallAction::kind_t::update: update_call(p, a.call); break;
    case CCallAction::kind_t::finish:
        finish_call(p, a.call, a.reason == end_reason_t::removed ? kStatusRemoved : "");
        break;
    case CCallAction::kind_t::missed: log_missed(p, a.call, a.reason); break;
    case CCallAction::kind_t::uploaded: log_uploaded(p, a.call); break;
    }
}

// The fields every row shares; callers add times and status.
CCallRow CService::new_row(const CPhone& p, const CCall& c, direction_t direction) const
{
    CCallRow r;
    r.desk = desk_;
    r.serial = p.serial;
    r.product = p.product;
    r.direction = direction_name(direction);
    r.number = c.number;
    return r;
}

// p.row is set before start_recording because start_recording reads the start, direction, parallel
// flag and number from it. The row is saved at once as in progress, so a run that stops during the
// call leaves an open row that close_interrupted closes at the next start.
void CService::begin_call(CPhone& p, const CCall& c)
{
    CCallRow r = new_row(p, c, c.direction);
    r.parallel = c.parallel;
    r.start = c.start;
    r.answer = c.answer;
    r.status = kStatusInProgress;
    p.failure.clear();
    p.row = r;
    start_recording(p);
    if (p.recording) {
        p.row->recording = p.file;
        tell_phone(p, "call_record_start");
    }
    save(*p.row);
}

// Events that come with no call in progress are ignored.
void CService::update_call(CPhone& p, const CCall& c)
{
    if (!p.row)
        return;
    p.row->direction = direction_name(c.direction);
    p.row->number = c.number;
    p.row->answer = c.answer;
    save(*p.row);
}

// Status precedence: the caller's status, then the recording failure, then no card, else recorded.
// had_file is taken before stop_recording, and p.file is read after it, so the row names the
// renamed file.
void CService::finish_call(CPhone& p, const CCall& c, const std::string& status)
{
    if (!p.row)
        return;
    // Also a recording that ended before the call: its file holds what came.
    const bool had_file = !p.row->recording.empty();
    if (!c.number.empty())
        p.row->number = c.number;
    stop_recording(p);
    p.row->end = c.end ? *c.end : std::chrono::system_clock::now();
    if (!status.empty())
        p.row->status = status;
    else if (!p.failure.empty())
        p.row->status = failed_status(p.failure);
    else if (p.card.empty())
        p.row->status = kStatusNoCard;
    else
        p.row->status = kStatusRecorded;
    if (had_file) {
        p.row->recording = p.file;
        std::error_code ec;
        p.row->size = int64_t(fs::file_size(p.file, ec));
        if (ec)
            p.row->size = 0;
    }
    // A file telsnd still closes: the row is written once it is whole, so a
    // finished row always states its file's final size.
    if (had_file && p.closing_until != steady::time_point{})
        p.closing = p.row;
    else
        save(*p.row);
    // A removed telephone is not told to stop, since it is gone.
    if (had_file && status != kStatusRemoved)
        tell_phone(p, "call_record_stop");
    p.row.reset();
}

// Writes a row of its own and never touches p.row or the recording.
void CService::log_missed(CPhone& p, const CCall& c, end_reason_t why)
{
    CCallRow r = new_row(p, c, direction_t::missed);
    r.start = c.start;
    r.end = c.end;
    r.status = why == end_reason_t::removed ? kStatusRemoved : kStatusMissed;
    save(r);
}

// The telephone's time text is read relative to now. A record that cannot be read is dropped with
// a complaint.
void CService::log_uploaded(CPhone& p, const CCall& c)
{
    const std::optional<time_point> t = phone_time(c.phone_time, std::chrono::system_clock::now());
    if (!t) {
        complain("telephone " + p.serial + " uploaded a record with the time '" + c.phone_time +
                 "': left out");
        return;
    }
    // Matching on serial, number and time keeps repeated uploads from adding duplicate rows. A log
    // error skips the record.
    const std::optional<bool> known = log_.has_call(p.serial, c.number, *t);
    if (!known) {
        complain("call log: " + log_.error());
        return;
    }
    if (*known)
        return;
    CCallRow r = new_row(p, c, c.direction);
    r.start = *t;
    if (c.direction == direction_t::in)
        r.answer = *t;
    // The telephone keeps no length or recording: only that it happened.
    r.status = c.direction == direction_t::missed ? kStatusMissed : "not recorded";
    r.source = "uploaded";
    save(r);
}

// Builds recordings_dir/YYYY/MM/DD/HHMMSS-kind-number-serial.format from local_text's fixed
// layout. A start at 09:05:07 on an outgoing call gives "090507-out-…". kind is "parallel" for
// parallel calls, and an empty number becomes "unknown".
std::string CService::recording_path(const CPhone& p, const CCall& c) const
{
    const std::string local = local_text(c.start);  // YYYY-MM-DD HH:MM:SS
    const std::string kind = c.parallel ? "parallel" : direction_name(c.direction);
    return options_.recordings_dir + "/" + local.substr(0, 4) + "/" + local.substr(5, 2) + "/" +
           local.substr(8, 2) + "/" + local.substr(11, 2) + local.substr(14, 2) +
           local.substr(17, 2) + "-" + kind + "-" + file_name_part(c.number, "unknown") + "-" +
           file_name_part(p.serial, "unknown") + "." + options_.format;
}

// Each early return leaves recording false. A set failure makes finish_call mark the row failed,
// but having no card does not.
void CService::start_recording(CPhone& p)
{
    p.recording = false;
    if (p.card.empty())
        return;
    if (!p.child.alive()) {
        p.failure = "telsnd is not running";
        return;
    }
    // telsnd records one stream at a time: the last call's must be closed.
    wait_closed(p);
    if (!space_for_recording()) {
        p.failure = "less than " + std::to_string(options_.min_free_bytes >> 20) +
                    " MB free for recordings";
        return;
    }
    CCall c;
    c.start = p.row->start;
    // Any direction other than "out" is recorded as incoming.
    c.direction = direction_t(p.row->direction == "out" ? direction_t::out : direction_t::in);
    c.parallel = p.row->parallel;
    c.number = p.row->number;
    p.file = recording_path(p, c);
    std::error_code ec;
    fs::create_directories(fs::path(p.file).parent_path(), ec);
    if (ec) {
        p.failure = fs::path(p.file).parent_path().string() + ": " + ec.message();
        complain(p.failure);
        return;
    }
    auto& client = p.child.client();
    if (!client.send(support::record_cmd(p.file, p.card))) {
        p.failure = "telsnd is not answering";
        return;
    }
    // The recording's first report, or its refusal; a late end report of
    // an earlier recording is passed over.
    bool started = false;
    // This blocks the run loop for up to 3 s. A timeout, or any reply containing "error", ends the
    // wait as a failure.
    const auto deadline = steady::now() + std::chrono::seconds(3);
    while (!started && steady::now() < deadline) {
        const std::optional<std::string> reply = client.next(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()));
        if (!reply || reply->find("\"error\"") != std::string::npos)
            break;
        started = reply->find("\"time\":0") != std::string::npos;
    }
    if (!started) {
        p.failure = "telsnd could not record from " + p.card;
        complain("telephone " + p.serial + ": " + p.failure);
        return;
    }
    // The file telsnd created is set to owner-only, the same as umask(077) gives.
    chmod(p.file.c_str(), 0600);
    p.recording = true;
    p.recording_since = steady::now();
}

// The length is measured on the steady clock from the first report. If exitrecord could not be
// sent, closing_until stays unset and finish_call saves at once.
void CService::stop_recording(CPhone& p)
{
    if (!p.recording)
        return;
    p.recording = false;
    if (p.child.client().send(R"({"cmd":"exitrecord"})"))
        p.closing_until = steady::now() + std::chrono::seconds(5);
    p.row->length = std::chrono::duration<double>(steady::now() - p.recording_since).count();
    // The number may have come after the recording began.
    CCall c;
    c.start = p.row->start;
    c.direction = p.row->direction == "out" ? direction_t::out : direction_t::in;
    c.parallel = p.row->parallel;
    c.number = p.row->number;
    const std::string final_name = recording_path(p, c);
    if (final_name != p.file) {
        std::error_code ec;
        // If the rename fails, the first name stays in p.file and in the row.
        fs::rename(p.file, final_name, ec);
        if (!ec)
            p.file = final_name;
    }
}

// Always clears the deadline, and writes the deferred row, if any, with the file's size at this
// moment (0 if it is gone).
void CService::closed(CPhone& p)
{
    p.closing_until = {};
    if (!p.closing)
        return;
    std::error_code ec;
    const auto size = int64_t(fs::file_size(p.closing->recording, ec));
    p.closing->size = ec ? 0 : size;
    save(*p.closing);
    p.closing.reset();
}

// Blocks for at most the time left until the deadline, then closes whether or not the end report
// came.
void CService::wait_closed(CPhone& p)
{
    if (p.closing_until == steady::time_point{})
        return;
    const auto left = p.closing_until - steady::now();
    if (left > steady::duration::zero())
        p.child.client().wait_for("\"time\":-1",
                                  std::chrono::duration_cast<std::chrono::milliseconds>(left));
    closed(p);
}

// Order matters: an expired closing deadline is settled first, phones without a card stop there,
// and a dead child ends any recording. Restarts happen no sooner than next_start, and after a
// failed restart 5 seconds later.
void CService::supervise(CPhone& p)
{
    if (p.closing_until != steady::time_point{} && steady::now() >= p.closing_until)
        closed(p);  // telsnd never said: the size as it is
    if (p.card.empty())
        return;
    if (!p.child.alive()) {
        if (p.closing_until != steady::time_point{})
            closed(p);
        if (p.recording) {
            p.recording = false;
            p.failure = "telsnd stopped during the call";
            complain("telephone " + p.serial + ": " + p.failure);
        }
        if (steady::now() < p.next_start)
            return;
        if (p.child.start()) {
            say("telephone " + p.serial + ": telsnd restarted on port " +
                std::to_string(p.child.port()));
            write_status();
        } else {
            complain("telephone " + p.serial + ": telsnd did not start: " + p.child.error());
            p.next_start = steady::now() + std::chrono::seconds(5);
        }
        return;
    }
    // Reports of the running recording: its end before the call's means
    // the card failed.
    while (auto msg = p.child.client().next(std::chrono::milliseconds(0))) {
        if (p.closing_until != steady::time_point{} &&
            msg->find("\"time\":-1") != std::string::npos) {
            closed(p);
        } else if (p.recording && msg->find("\"time\":-1") != std::string::npos) {
            p.recording = false;
            p.row->length =
                std::chrono::duration<double>(steady::now() - p.recording_since).count();
            p.failure = "the recording ended before the call (a failed sound card " + p.card +
                        " or a full disk)";
            complain("telephone " + p.serial + ": " + p.failure);
            write_status();  // the call goes on, no longer recorded
        }
    }
}

void CService::tell_phone(CPhone& p, const char* command)
{
    // A standard telephony device has no such command and says so as an
    // error: only the chip telephones are told.
    if (p.chip == "hid-telephony" || p.chip.empty())
        return;
    hid_send_cmd(command, nullptr, p.dev);
}

// An id of 0 means an insert, anything else an update. A refused row is kept under its uuid,
// replacing any older copy, and the complaint is made only once per uuid.
bool CService::save(CCallRow& row)
{
    const bool ok = row.id ? log_.update(row) : log_.insert(row);
    if (ok) {
        unsaved_.erase(row.uuid);
        if (office_)
            office_->poke();
        return true;
    }
    if (!unsaved_.count(row.uuid))
        complain("call log: " + log_.error() + " (the call's row is kept and written later)");
    unsaved_[row.uuid] = row;
    return false;
}

// Copies the rows first, since save erases entries from unsaved_. It stops at the first refusal,
// because the log is still locked.
void CService::save_unsaved()
{
    std::vector<CCallRow> rows;
    for (const auto& [uuid, row] : unsaved_)
        rows.push_back(row);
    for (CCallRow& row : rows) {
        if (!save(row))
            return;  // still locked: the others wait too
        say("call log: the row of call " + row.uuid + " is written");
        // A call still in progress continues with its row's number.
        for (auto& [dev, p] : phones_)
            if (p->row && p->row->uuid == row.uuid)
                p->row->id = row.id;
    }
}

// Written to a ".new" file and renamed over status.json, so a reader sees either the old or the
// new file whole. Write errors are ignored.
void CService::write_status()
{
    Json::Value root(Json::objectValue);
    root["pid"] = int(getpid());
    root["web_port"] = web_ ? Json::Value(web_->port()) : Json::Value(Json::nullValue);
    root["office"] = office_ != nullptr;  // rows go to an office call log
    root["telephones"] = Json::Value(Json::arrayValue);
    for (const auto& [dev, p] : phones_) {
        Json::Value t(Json::objectValue);
        t["dev"] = dev;
        t["serial"] = p->serial;
        t["product"] = p->product;
        t["card"] = p->card.empty() ? Json::Value(Json::nullValue) : Json::Value(p->card);
        t["telsnd_port"] = p->child.port();
        t["telsnd_pid"] = int(p->child.pid());
        if (p->row) {
            Json::Value c(Json::objectValue);
            c["direction"] = p->row->direction;
            c["number"] = p->row->number;
            c["since"] = local_text(p->row->start);
            c["recording"] = p->recording ? Json::Value(p->file) : Json::Value(Json::nullValue);
            t["call"] = c;
        }
        root["telephones"].append(t);
    }
    const std::string path = options_.data_dir + "/status.json";
    {
        std::ofstream out(path + ".new", std::ios::trunc);
        out << Json::StyledWriter().write(root);
    }
    std::error_code ec;
    fs::rename(path + ".new", path, ec);
}

// With an event port, the library is started again in TCP mode, and texts queued by the first
// start are dropped.
bool CService::start_library()
{
    if (hid_server_start(&CService::on_event, this) != 0) {
        complain("the telephone library did not start");
        return false;
    }
    if (!options_.pass_events_port)
        return true;
    // The library passes events to a TCP listener when started with one;
    // the callback stays registered across the stop.
    hid_server_stop();
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        queue_.clear();  // announcements of telephone numbers now given up
    }
    if (hid_server_start_tcp(options_.pass_events_port, "127.0.0.1") != 0) {
        complain("the telephone library did not start");
        return false;
    }
    say("events passed on to 127.0.0.1:" + std::to_string(options_.pass_events_port));
    return true;
}

// Walks up from the recordings folder to the nearest folder that exists. With the default 200 <<
// 20 = 209715200 bytes, the message says "200 MB". Low space is reported once, and its end once.
bool CService::space_for_recording()
{
    // The recordings' folder, or the nearest folder above it that is there.
    fs::path dir = options_.recordings_dir;
    struct statvfs st {};
    while (statvfs(dir.c_str(), &st) != 0 && dir.has_relative_path())
        dir = dir.parent_path();
    const auto free_bytes = int64_t(st.f_bavail) * int64_t(st.f_frsize);
    if (free_bytes >= options_.min_free_bytes) {
        if (low_space_said_)
            say("free space for recordings is back: recording again");
        low_space_said_ = false;
        return true;
    }
    if (!low_space_said_)
        complain("less than " + std::to_string(options_.min_free_bytes >> 20) + " MB free in " +
                 dir.string() + ": calls are logged without recordings until there is");
    low_space_said_ = true;
    return false;
}

// Runs at most once a day on the steady clock. With keep_days 30, calls that finished more than
// 720 hours ago are removed. Each recording is deleted before its row; a file already gone counts
// as deleted, and any other error keeps the row.
void CService::keep_days()
{
    if (!options_.keep_days || steady::now() < next_keep_)
        return;
    next_keep_ = steady::now() + std::chrono::hours(24);
    const time_point before =
        std::chrono::system_clock::now() - std::chrono::hours(24) * options_.keep_days;
    const std::optional<std::vector<int64_t>> ids = log_.finished_before(before);
    if (!ids) {
        complain("call log: " + log_.error());
        return;
    }
    int removed = 0;
    for (const int64_t id : *ids) {
        const bool ok = log_.remove(id, [](const CCallRow& r, std::string& why) {
            if (r.recording.empty() || unlink(r.recording.c_str()) == 0 || errno == ENOENT)
                return true;
            why = r.recording + ": " + strerror(errno);
            return false;
        });
        if (ok)
            ++removed;
        else
            complain("call log: keeping call " + std::to_string(id) + ": " + log_.error());
    }
    if (removed && office_)
        office_->poke();  // from the office's log too
    if (removed)
        say("removed " + std::to_string(removed) + " call(s) older than " +
            std::to_string(options_.keep_days) + " days, with their recordings");
}

// Skipped during a call so the device never changes under a recording. It asks once a second until
// settle_until, then stays with the card chosen at attach.
void CService::settle_card(CPhone& p)
{
    if (p.settle_until == steady::time_point{} || p.row)
        return;
    const auto now = steady::now();
    if (now >= p.settle_until) {
        p.settle_until = {};
        say("telephone " + p.serial + ": the sound server has no source of card " +
            std::to_string(p.card_number) + ": recording from " + p.card);
        return;
    }
    if (now < p.next_settle)
        return;
    p.next_settle = now + std::chrono::seconds(1);
    const std::string device = recording_device(p.card_number, p.card);
    if (device == p.card)
        return;
    p.card = device;
    p.settle_until = {};
    say("telephone " + p.serial + " records from " + p.card + " (the sound server's source)");
    write_status();
}

}  // namespace telrec
