// The call model of one telephone: a small state machine fed with the
// telephone's events (language 2 identifiers) and the clock, giving the
// actions the service carries out (begin a call and its recording, update
// it, end it, log a missed call or an uploaded record).
//
// It does no I/O and keeps no time of its own: every input carries `now`,
// so the same sequence always gives the same actions. The transitions are
// listed in m_transitions (call_model.cpp) and in telrec(1).
//
// Not thread-safe: the service feeds each model from its one loop thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace telrec {

using time_point = std::chrono::system_clock::time_point;

enum class call_state_t { idle, ringing, answered, dialling, connected, parallel };

// What the telephone said, reduced to what the model reacts to.
enum class call_input_t {
    ring,
    incoming_call,  // number, phone_time
    handset_up,
    handset_down,
    handsfree_on,
    handsfree_off,
    busy_tone,
    key,           // value: the key's identifier ("key_5")
    offhook_dtmf,  // value: the digit
    dial_done,
    parallel_up,
    parallel_down,
    parallel_dial,    // value: the digit
    missed_record,    // number, phone_time
    answered_record,  // number, phone_time
    dialled_record,   // number, phone_time
    removed,          // the telephone was unplugged
    tick,             // only the clock moved
};

struct CCallInput {
    call_input_t kind = call_input_t::tick;
    std::string value;
    std::string number;
    std::string phone_time;  // the telephone's own "M-D h:m"
};

enum class direction_t { in, out, missed };

const char* direction_name(direction_t d);

// One call as the model knows it; the service keeps its row and file.
struct CCall {
    direction_t direction = direction_t::in;
    bool parallel = false;
    std::string number;  // "" while unknown
    std::string phone_time;
    time_point start{};
    std::optional<time_point> answer;
    std::optional<time_point> end;
};

enum class end_reason_t { hung_up, removed };

struct CCallAction {
    enum class kind_t {
        begin,     // a call starts now: log it, start recording
        update,    // its number or answer time changed
        finish,    // it ended: stop recording, close its row
        missed,    // a call rang and was not answered: log it (no recording)
        uploaded,  // a record the telephone kept: log it unless already there
    };
    kind_t kind = kind_t::begin;
    CCall call;
    end_reason_t reason = end_reason_t::hung_up;
};

class CCallModel {
public:
    // ring_gap: how long without a ring (or caller identity) before a
    // ringing call counts as missed.
    explicit CCallModel(std::chrono::milliseconds ring_gap = std::chrono::seconds(8));

    // Applies one input at time now; returns the actions in order.
    std::vector<CCallAction> on_input(const CCallInput& in, time_point now);

    call_state_t state() const { return state_; }
    // The call in progress (also while ringing), if any.
    const std::optional<CCall>& call() const { return call_; }
    bool off_hook() const { return handset_ || handsfree_; }

private:
    struct CTransition;
    static const CTransition m_transitions[];

    void start_ringing(const CCallInput& in, time_point now);
    void begin(direction_t d, bool parallel, bool answered, time_point now,
               std::vector<CCallAction>& out);
    void finish(end_reason_t why, time_point now, std::vector<CCallAction>& out);
    void digit(const std::string& d, bool dtmf, std::vector<CCallAction>& out);

    std::chrono::milliseconds ring_gap_;
    call_state_t state_ = call_state_t::idle;
    std::optional<CCall> call_;
    time_point last_ring_{};
    bool handset_ = false;
    bool handsfree_ = false;
    // Digits of an outgoing call, by source: a telephone may report one
    // digit both as a key and as off-hook DTMF, so DTMF wins when present.
    std::string key_digits_;
    std::string dtmf_digits_;
};

// The digit a key identifier stands for ("key_5" → "5", "key_star" → "*"),
// or "" for keys that dial nothing.
std::string key_digit(const std::string& key_id);

}  // namespace telrec
