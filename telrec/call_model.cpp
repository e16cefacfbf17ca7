/*
 * Runs the call model. on_input first updates the hook flags, then turns the telephone's own call
 * records straight into uploaded actions. Otherwise it runs the action of the first m_transitions
 * row that matches the current state and input. Inputs that no row matches fall through to shared
 * handling of going on hook, busy tone and removal during a call. The helpers start_ringing,
 * begin, finish and digit keep call_ and state_ in step. Each pushed action carries a copy of the
 * call as it is at that moment, and call_ is set in every state except idle.
 */
#include "call_model.h"

namespace telrec {

namespace {

using actions_t = std::vector<CCallAction>;

// These three inputs report a call the telephone kept in its own list, not a live event, so
// on_input handles them in any state without touching the current call.
bool is_record(call_input_t k)
{
    return k == call_input_t::missed_record || k == call_input_t::answered_record ||
           k == call_input_t::dialled_record;
}

}  // namespace

const char* direction_name(direction_t d)
{
    switch (d) {
    case direction_t::in: return "in";
    case direction_t::out: return "out";
    case direction_t::missed: return "missed";
    }
    // Reached only for a value outside the enum, since every named direction returns above.
    return "?";
}

std::string key_digit(const std::string& key_id)
{
    // Only "key_" followed by exactly one decimal digit passes: "key_5" gives "5", while "key_55"
    // and "key_x" fail the size or range check and fall through to "".
    if (key_id.size() == 5 && key_id.compare(0, 4, "key_") == 0 && key_id[4] >= '0' &&
        key_id[4] <= '9')
        return key_id.substr(4);
    if (key_id == "key_star")
        return "*";
    if (key_id == "key_hash")
        return "#";
    return "";
}

// One row of the machine: in state `from`, input `in` runs `act`, which
// sets the next state itself (most rows stay where they are unless the
// action moves on).
struct CCallModel::CTransition {
    call_state_t from;
    call_input_t in;
    void (*act)(CCallModel& m, const CCallInput& in, time_point now, actions_t& out);
};

// clang-format off
const CCallModel::CTransition CCallModel::m_transitions[] = {
    // Incoming: the line rings, perhaps with the caller's number first.
    {call_state_t::idle, call_input_t::ring,
     [](CCallModel& m, const CCallInput& in, time_point now, actions_t&) { m.start_ringing(in, now); }},
    {call_state_t::idle, call_input_t::incoming_call,
     [](CCallModel& m, const CCallInput& in, time_point now, actions_t&) { m.start_ringing(in, now); }},
    {call_state_t::ringing, call_input_t::ring,
     [](CCallModel& m, const CCallInput&, time_point now, actions_t&) { m.last_ring_ = now; }},
    {call_state_t::ringing, call_input_t::incoming_call,
     [](CCallModel& m, const CCallInput& in, time_point now, actions_t&) {
         // Caller identity renews last_ring_ just as a ring does, so the missed-call timer
         // restarts. Its number and phone time replace whatever start_ringing took from the first
         // input.
         m.last_ring_ = now;
         m.call_->number = in.number;
         m.call_->phone_time = in.phone_time;
     }},
    {call_state_t::ringing, call_input_t::handset_up,
     [](CCallModel& m, const CCallInput&, time_point now, actions_t& out) {
         // begin keeps the call_ made by start_ringing, so start stays the first ring's time while
         // answer becomes now.
         m.begin(direction_t::in, false, true, now, out);
         m.state_ = call_state_t::answered;
     }},
    {call_state_t::ringing, call_input_t::handsfree_on,
     [](CCallModel& m, const CCallInput&, time_point now, actions_t& out) {
         m.begin(direction_t::in, false, true, now, out);
         m.state_ = call_state_t::answered;
     }},
    // A parallel set on the line took the ringing call.
    {call_state_t::ringing, call_input_t::parallel_up,
     [](CCallModel& m, const CCallInput&, time_point now, actions_t& out) {
         // The parallel set's answer counts as answered. The state becomes parallel, so this
         // telephone going on hook later does not end the call.
         m.begin(direction_t::in, true, true, now, out);
         m.state_ = call_state_t::parallel;
     }},
    {call_state_t::ringing, call_input_t::tick,
     [](CCallModel& m, const CCallInput&, time_point now, actions_t& out) {
         // With ring_gap 8 s and the last ring at 10:00:00, a tick at 10:00:05 returns here, while
         // a tick at 10:00:08 logs the call as missed. Its end is the tick's time, not the last
         // ring's.
         if (now - m.last_ring_ < m.ring_gap_)
             return;
         m.call_->direction = direction_t::missed;
         m.call_->end = now;
         // The action takes a copy of the call, so resetting call_ right after is fine.
         out.push_back({CCallAction::kind_t::missed, *m.call_, end_reason_t::hung_up});
         m.call_.reset();
         m.state_ = call_state_t::idle;
     }},
    {call_state_t::ringing, call_input_t::removed,
     [](CCallModel& m, const CCallInput&, time_point now, actions_t& out) {
         // Unplugged while ringing: logged as missed at once, with reason removed, without waiting
         // for the ring gap.
         m.call_->direction = direction_t::missed;
         m.call_->end = now;
         out.push_back({CCallAction::kind_t::missed, *m.call_, end_reason_t::removed});
         m.call_.reset();
         m.state_ = call_state_t::idle;
     }},

    // Answered: the number may still arrive; rings after the answer are the
    // line's last cadence and mean nothing.
    {call_state_t::answered, call_input_t::incoming_call,
     [](CCallModel& m, const CCallInput& in, time_point, actions_t& out) {
         // An empty or unchanged number produces no update, so repeated caller identity after the
         // answer gives no action.
         if (in.number.empty() || in.number == m.call_->number)
             return;
         m.call_->number = in.number;
         m.call_->phone_time = in.phone_time;
         out.push_back({CCallAction::kind_t::update, *m.call_, end_reason_t::hung_up});
     }},

    // Outgoing: off hook without ringing; the recording runs from the start.
    {call_state_t::idle, call_input_t::handset_up,
     [](CCallModel& m, const CCallInput&, time_point now, actions_t& out) {
         // An outgoing call begins unanswered and with an empty number; digit fills the number in
         // as keys or DTMF arrive.
         m.begin(direction_t::out, false, false, now, out);
         m.state_ = call_state_t::dialling;
     }},
    {call_state_t::idle, call_input_t::handsfree_on,
     [](CCallModel& m, const CCallInput&, time_point now, actions_t& out) {
         m.begin(direction_t::out, false, false, now, out);
         m.state_ = call_state_t::dialling;
     }},
    {call_state_t::dialling, call_input_t::key,
     [](CCallModel& m, const CCallInput& in, time_point, actions_t& out) {
         // A key that dials nothing gives "", which digit ignores.
         m.digit(key_digit(in.value), false, out);
     }},
    {call_state_t::dialling, call_input_t::offhook_dtmf,
     [](CCallModel& m, const CCallInput& in, time_point, actions_t& out) {
         m.digit(in.value, true, out);
     }},
    {call_state_t::dialling, call_input_t::dial_done,
     [](CCallModel& m, const CCallInput&, time_point, actions_t&) {
         // From connected no row takes key or DTMF input, so the number is fixed once dialling is
         // done.
         m.state_ = call_state_t::connected;
     }},
    // Lifted before the first ring came through, then the caller's number:
    // it was an incoming call after all (nothing dialled yet).
    {call_state_t::dialling, call_input_t::incoming_call,
     [](CCallModel& m, const CCallInput& in, time_point, actions_t& out) {
         // Once any digit was recorded, the call stays outgoing and caller identity is ignored.
         if (!m.key_digits_.empty() || !m.dtmf_digits_.empty())
             return;
         m.call_->direction = direction_t::in;
         m.call_->number = in.number;
         m.call_->phone_time = in.phone_time;
         // The telephone was off hook from the start, so the answer time is set to the start time.
         m.call_->answer = m.call_->start;
         m.state_ = call_state_t::answered;
         out.push_back({CCallAction::kind_t::update, *m.call_, end_reason_t::hung_up});
     }},

    // A parallel telephone on the line: a call too, marked as such.
    {call_state_t::idle, call_input_t::parallel_up,
     [](CCallModel& m, const CCallInput&, time_point now, actions_t& out) {
         m.begin(direction_t::out, true, false, now, out);
         m.state_ = call_state_t::parallel;
     }},
    {call_state_t::parallel, call_input_t::parallel_dial,
     [](CCallModel& m, const CCallInput& in, time_point, actions_t& out) {
         // Only a call the parallel set began itself collects its dialled digits; a ringing call
         // it took has direction in and keeps the caller's number.
         if (m.call_->direction == direction_t::out)
             m.digit(in.value, true, out);
     }},
    {call_state_t::parallel, call_input_t::incoming_call,
     [](CCallModel& m, const CCallInput& in, time_point, actions_t& out) {
         // Only the first known number is taken: an outgoing number or an earlier caller identity
         // is never overwritten.
         if (!m.call_->number.empty() || in.number.empty())
             return;
         m.call_->number = in.number;
         m.call_->phone_time = in.phone_time;
         out.push_back({CCallAction::kind_t::update, *m.call_, end_reason_t::hung_up});
     }},
    // The parallel set hung up; if this telephone is off hook the call goes
    // on here.
    {call_state_t::parallel, call_input_t::parallel_down,
     [](CCallModel& m, const CCallInput&, time_point now, actions_t& out) {
         // The call keeps its row and its parallel flag and continues as connected on this
         // telephone.
         if (m.off_hook())
             m.state_ = call_state_t::connected;
         else
             m.finish(end_reason_t::hung_up, now, out);
     }},
    {call_state_t::parallel, call_input_t::busy_tone,
     [](CCallModel& m, const CCallInput&, time_point now, actions_t& out) {
         m.finish(end_reason_t::hung_up, now, out);
     }},
};
// clang-format on

CCallModel::CCallModel(std::chrono::milliseconds ring_gap) : ring_gap_(ring_gap) {}

void CCallModel::start_ringing(const CCallInput& in, time_point now)
{
    // Only reached from idle, where call_ is empty, so no call is lost by this replacement.
    call_ = CCall{};
    call_->direction = direction_t::in;
    call_->number = in.number;
    call_->phone_time = in.phone_time;
    call_->start = now;
    last_ring_ = now;
    state_ = call_state_t::ringing;
}

void CCallModel::begin(direction_t d, bool parallel, bool answered, time_point now, actions_t& out)
{
    // A call_ already made while ringing is reused, so its start time and number survive the
    // answer.
    if (!call_) {
        call_ = CCall{};
        call_->start = now;
    }
    call_->direction = d;
    call_->parallel = parallel;
    if (answered)
        call_->answer = now;
    // Clearing both digit buffers keeps the previous call's digits out of this one.
    key_digits_.clear();
    dtmf_digits_.clear();
    out.push_back({CCallAction::kind_t::begin, *call_, end_reason_t::hung_up});
}

void CCallModel::finish(end_reason_t why, time_point now, actions_t& out)
{
    // Callers reach this only from states where call_ is set.
    call_->end = now;
    out.push_back({CCallAction::kind_t::finish, *call_, why});
    call_.reset();
    state_ = call_state_t::idle;
}

void CCallModel::digit(const std::string& d, bool dtmf, actions_t& out)
{
    // Anything other than one character 0–9, * or # is ignored, including the "" from key_digit.
    if (d.size() != 1 || !((d[0] >= '0' && d[0] <= '9') || d[0] == '*' || d[0] == '#'))
        return;
    (dtmf ? dtmf_digits_ : key_digits_) += d;
    // DTMF wins once it has any digit. Keys "1" then DTMF "1" give "1" with no second update; key
    // "2" makes key_digits_ "12" but the number stays "1"; DTMF "2" makes it "12" and updates.
    const std::string& number = dtmf_digits_.empty() ? key_digits_ : dtmf_digits_;
    if (number == call_->number)
        return;
    call_->number = number;
    out.push_back({CCallAction::kind_t::update, *call_, end_reason_t::hung_up});
}

std::vector<CCallAction> CCallModel::on_input(const CCallInput& in, time_point now)
{
    actions_t out;
    switch (in.kind) {
    // The flags change before the table lookup, so off_hook() inside any action already reflects
    // this input.
    case call_input_t::handset_up: handset_ = true; break;
    case call_input_t::handset_down: handset_ = false; break;
    case call_input_t::handsfree_on: handsfree_ = true; break;
    case call_input_t::handsfree_off: handsfree_ = false; break;
    default: break;
    }

    // The action's call has no times set; the service decides whether it is already logged.
    if (is_record(in.kind)) {
        CCall c;
        c.direction = in.kind == call_input_t::missed_record     ? direction_t::missed
                      : in.kind == call_input_t::answered_record ? direction_t::in
                                                                 : direction_t::out;
        c.number = in.number;
        c.phone_time = in.phone_time;
        out.push_back({CCallAction::kind_t::uploaded, c, end_reason_t::hung_up});
        return out;
    }

    // The first row matching state and input wins, and its action alone decides the next state.
    for (const CTransition& t : m_transitions) {
        if (t.from == state_ && t.in == in.kind) {
            t.act(*this, in, now, out);
            return out;
        }
    }

    // Rows shared by every state with a call in progress (not ringing).
    const bool in_call = state_ == call_state_t::answered || state_ == call_state_t::dialling ||
                         state_ == call_state_t::connected || state_ == call_state_t::parallel;
    // Idle and ringing are not in_call, so hanging up or a busy tone there does nothing. A call in
    // the parallel state ends only through the parallel set's rows or removal.
    switch (in.kind) {
    case call_input_t::handset_down:
    case call_input_t::handsfree_off:
        // On hook ends the call unless the other way of talking is still on
        // (a parallel set's call goes on without this telephone).
        if (in_call && state_ != call_state_t::parallel && !off_hook())
            finish(end_reason_t::hung_up, now, out);
        break;
    case call_input_t::busy_tone:
        if (in_call)
            finish(end_reason_t::hung_up, now, out);
        break;
    case call_input_t::removed:
        if (in_call)
            finish(end_reason_t::removed, now, out);
        // The flags are cleared whenever removal reaches this point, so off_hook() is false
        // afterwards.
        handset_ = handsfree_ = false;
        break;
    default: break;
    }
    return out;
}

}  // namespace telrec
